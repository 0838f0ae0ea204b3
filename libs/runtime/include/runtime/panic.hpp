// Panics: an exception that ends a task of the runtime (or escapes one of
// its handlers), and std::terminate. One process-wide hook hears of each,
// with where it surfaced and what was thrown; the application's
// diagnostics put their own hook in front of the default one.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace runtime {

struct PanicInfo {
    std::string_view file;  // the source file's path as compiled; empty when unknown
    std::uint32_t line = 0;
    std::exception_ptr payload;  // null when nothing was thrown
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Installs `hook` for the whole process and answers the one it replaces.
PanicHook set_panic_hook(PanicHook hook);

// Hands a panic at `where` to the hook. Never throws.
void report_panic(std::exception_ptr payload,
                  std::source_location where = std::source_location::current()) noexcept;

// The hook in place until another is installed: one line on standard
// error with the place and the payload's text.
void default_panic_hook(const PanicInfo& info);

// The payload's text: a thrown text, an exception's what(), else empty.
std::string panic_text(const std::exception_ptr& payload);

}  // namespace runtime
