// Structured log events: a fixed lower-case message followed by named
// fields ("download attempt started download=… source=…"), written under a
// target (the logger name the sinks show) to the sinks of the default
// logger. Values are written bare unless they need quotes.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace runtime::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// Whether an event of `level` would be written at all.
bool enabled(Level level);

// Sets the level of the default logger: events below it are not written.
void set_level(Level level);

// A value as an event writes it: bare, or in double quotes when it is empty
// or holds a space, a quote, a backslash, "=" or a control character. Inside
// the quotes a quote and a backslash get a backslash before them and a
// control character becomes \xNN.
std::string field_value(std::string_view value);

class Event {
  public:
    Event(std::string_view target, Level level, std::string_view message);

    Event& field(std::string_view key, std::string_view value);
    Event& field(std::string_view key, const char* value) {
        return field(key, std::string_view(value));
    }
    Event& field(std::string_view key, const std::string& value) {
        return field(key, std::string_view(value));
    }
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Event& field(std::string_view key,
                                                                            T value) {
        if (on_) append(key, std::to_string(value));
        return *this;
    }

    // Writes the event once; later calls do nothing.
    void emit();

  private:
    void append(std::string_view key, std::string_view written);

    std::string target_;
    Level level_;
    bool on_;
    std::string text_;
};

}  // namespace runtime::log
