// A JSON value as it was written: members in document order with repeated
// keys kept, and integers apart from numbers written with a fraction or an
// exponent. The request readers refuse on these distinctions, which a
// parsed document tree would erase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace contract {

struct Member;

struct Value {
    enum class Kind : std::uint8_t {
        Null,
        Boolean,
        Signed,    // an integer below 0
        Unsigned,  // an integer from 0 to 2^64 - 1
        Number,    // a fraction, an exponent, or an integer beyond 64 bits
        String,
        Array,
        Object,
    };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t signed_value = 0;
    std::uint64_t unsigned_value = 0;
    std::string text;  // String: the text; Number: the number as written
    std::vector<Value> items;
    std::vector<Member> members;

    bool is_null() const { return kind == Kind::Null; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_string() const { return kind == Kind::String; }

    // The first member with `key`, or nullptr.
    const Value* find(std::string_view key) const;
};

struct Member {
    std::string key;
    Value value;
};

// Nesting deeper than this is refused: nothing the interface sends comes
// near it, and a bound keeps every walk over a value shallow.
inline constexpr std::size_t kMaxJsonDepth = 64;

// One complete JSON text (UTF-8, nothing after it but white space); the
// error is the parser's reason.
std::expected<Value, std::string> parse_json(std::string_view text);

// "an object", "a string", ...: for refusal reasons.
std::string_view describe(const Value& value);

}  // namespace contract
