// Compact JSON written straight into one growing text, members in the
// order the caller writes them. Texts that are not valid UTF-8 are written
// with U+FFFD in place of each bad sequence, so writing cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace contract {

class JsonWriter {
  public:
    JsonWriter() { out_.reserve(128); }

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void string(std::string_view text);
    void integer(std::int64_t value);
    void unsigned_integer(std::uint64_t value);
    void boolean(bool value);
    void null();

    // A member: its name, then its value (null when absent).
    void member(std::string_view name, std::string_view text) { key(name), string(text); }
    void member(std::string_view name, const char* text) { key(name), string(text); }
    void member(std::string_view name, const std::string& text) { key(name), string(text); }
    void member(std::string_view name, std::int64_t value) { key(name), integer(value); }
    void member(std::string_view name, std::uint64_t value) { key(name), unsigned_integer(value); }
    void member(std::string_view name, std::uint32_t value) { key(name), unsigned_integer(value); }
    void member(std::string_view name, std::uint16_t value) { key(name), unsigned_integer(value); }
    void member(std::string_view name, bool value) { key(name), boolean(value); }
    template <class T>
    void member(std::string_view name, const std::optional<T>& value) {
        if (value) {
            member(name, *value);
        } else {
            key(name);
            null();
        }
    }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void before_value();

    std::string out_;
    bool comma_ = false;  // a value precedes at this level
};

// A JSON string literal of `text`, quotes included.
std::string quoted(std::string_view text);

}  // namespace contract
