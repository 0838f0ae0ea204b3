// One JSON payload read through nlohmann's SAX parser into a tree that
// keeps what a document type would lose: every member of an object in
// order (repeated keys included), and integers apart from numbers written
// with a fraction or an exponent (or too large for 64 bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace browser_native_host::json_tree {

// Arrays and objects nest at most this deep, the outermost counted.
inline constexpr std::size_t kMaxDepth = 127;

struct Node {
    enum class Kind : std::uint8_t {
        Null,
        Boolean,
        Signed,
        Unsigned,
        Float,
        String,
        Array,
        Object
    };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t signed_value = 0;                      // negative integers
    std::uint64_t unsigned_value = 0;                   // the others
    std::string text;                                   // a string
    std::vector<Node> items;                            // an array
    std::vector<std::pair<std::string, Node>> members;  // an object, in order
};

// Exactly one JSON value (RFC 8259, UTF-8), with only space, tab, line
// feed or carriage return after it; otherwise why not.
std::expected<Node, std::string> parse(std::string_view payload);

}  // namespace browser_native_host::json_tree
