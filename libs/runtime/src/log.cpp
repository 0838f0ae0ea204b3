#include "runtime/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace runtime::log {

namespace {

spdlog::level::level_enum spd(Level level) {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
    }
    return spdlog::level::info;
}

bool needs_quotes(std::string_view value) {
    if (value.empty()) return true;
    for (unsigned char c : value)
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '=') return true;
    return false;
}

// A target with a logger of its own (and so a level of its own, e.g. debug
// events that are off unless asked for) goes there; any other target to
// the default logger.
std::shared_ptr<spdlog::logger> logger_for(const std::string& target) {
    if (auto own = spdlog::get(target)) return own;
    return spdlog::default_logger();
}

}  // namespace

void set_level(Level level) {
    if (auto* logger = spdlog::default_logger_raw()) logger->set_level(spd(level));
}

bool enabled(Level level) {
    auto logger = spdlog::default_logger();
    return logger && logger->should_log(spd(level));
}

std::string field_value(std::string_view value) {
    if (!needs_quotes(value)) return std::string(value);
    std::string out = "\"";
    constexpr char hex[] = "0123456789abcdef";
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

Event::Event(std::string_view target, Level level, std::string_view message)
    : target_(target), level_(level) {
    auto logger = logger_for(target_);
    on_ = logger && logger->should_log(spd(level));
    if (on_) text_ = std::string(message);
}

Event& Event::field(std::string_view key, std::string_view value) {
    if (on_) append(key, field_value(value));
    return *this;
}

void Event::append(std::string_view key, std::string_view written) {
    text_ += ' ';
    text_ += key;
    text_ += '=';
    text_ += written;
}

void Event::emit() {
    if (!on_) return;
    on_ = false;
    auto logger = logger_for(target_);
    if (!logger) return;
    const auto level = spd(level_);
    // The logger's own sinks, under the event's target as the name.
    const spdlog::details::log_msg msg(spdlog::source_loc{}, target_, level, text_);
    for (const auto& sink : logger->sinks()) {
        if (!sink->should_log(level)) continue;
        try {
            sink->log(msg);
            if (logger->flush_level() <= level) sink->flush();
        } catch (...) {
            // A sink that fails must not end the caller's work.
        }
    }
}

}  // namespace runtime::log
