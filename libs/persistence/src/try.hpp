// Early return for std::expected results inside the store's sources.
#pragma once

#include <expected>
#include <utility>

// Declares `var` from the value of `expr`, or returns its error.
#define TRY_ASSIGN(var, expr)                                                   \
    auto var##_result = (expr);                                                 \
    if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
    auto var = std::move(*var##_result)

// Returns the error of `expr`, if any.
#define TRY(expr)                                                                 \
    do {                                                                          \
        auto try_result_ = (expr);                                                \
        if (!try_result_) return std::unexpected(std::move(try_result_.error())); \
    } while (false)
