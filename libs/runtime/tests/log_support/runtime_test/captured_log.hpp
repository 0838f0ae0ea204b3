// Captures every structured log event while it lives: the default logger is
// replaced by one at trace level whose one sink keeps the lines; the former
// logger comes back afterwards.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runtime_test {

struct LogLine {
    std::string target;
    spdlog::level::level_enum level = spdlog::level::info;
    std::string message;                                      // the text before the fields
    std::vector<std::pair<std::string, std::string>> fields;  // in order, quotes removed
    std::string text;                                         // all of it

    // Returns the first match if a key occurs twice. nullopt means the key is absent, while a
    // field written as `k=""` gives an empty string.
    std::optional<std::string> field(std::string_view key) const {
        for (const auto& [k, v] : fields)
            if (k == key) return v;
        return std::nullopt;
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& f : fields) out.push_back(f.first);
        return out;
    }
};

// Splits "message k=v k=\"a b\"": the message runs up to the first " key=".
inline LogLine parse_log_line(std::string target, spdlog::level::level_enum level,
                              std::string text) {
    LogLine line{std::move(target), level, {}, {}, text};
    // True when one or more letters, digits or underscores starting at `at` run straight into '='.
    // In "started download=0b0e" it fails at "started", which ends at a space, and holds at
    // "download".
    auto is_key_start = [&](std::size_t at) {
        std::size_t i = at;
        while (i < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_'))
            ++i;
        return i > at && i < text.size() && text[i] == '=';
    };
    std::size_t pos = 0;
    for (;;) {
        const auto space = text.find(' ', pos);
        // No space is left that could precede a key, so the whole text is the message; "a=1" alone
        // therefore has no fields.
        if (space == std::string::npos) {
            line.message = text;
            return line;
        }
        if (is_key_start(space + 1)) {
            line.message = text.substr(0, space);
            pos = space + 1;
            break;
        }
        pos = space + 1;
    }
    while (pos < text.size()) {
        const auto eq = text.find('=', pos);
        std::string key = text.substr(pos, eq - pos);
        std::string value;
        std::size_t i = eq + 1;
        if (i < text.size() && text[i] == '"') {
            ++i;
            while (i < text.size() && text[i] != '"') {
                // Steps over the backslash so that the next character is taken literally: `\"`
                // adds a quote without ending the value.
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                value += text[i++];
            }
            ++i;  // the closing quote
        } else {
            while (i < text.size() && text[i] != ' ') value += text[i++];
        }
        line.fields.emplace_back(std::move(key), std::move(value));
        // `i` is on the separating space or at the end of the text; in the second case the step
        // past the end stops the loop.
        pos = i + 1;
    }
    return line;
}

class CapturedLog {
  public:
    // Both members are initialised before this body runs, so the former logger is saved and the
    // sink exists before the swap.
    CapturedLog() : previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("captured", sink_);
        // spdlog loggers start at info, which would drop debug and trace events before the sink
        // sees them.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(std::move(logger));
    }
    ~CapturedLog() { spdlog::set_default_logger(previous_); }
    // A copy would put the former logger back when it died, while the original was still
    // capturing.
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<LogLine> lines() const { return sink_->lines(); }
    // The lines whose message is exactly `message`.
    std::vector<LogLine> with(std::string_view message) const {
        std::vector<LogLine> out;
        for (auto& l : sink_->lines())
            if (l.message == message) out.push_back(l);
        return out;
    }

  private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
      public:
        std::vector<LogLine> lines() {
            // The same mutex that base_sink holds around sink_it_, so the copy cannot overlap a
            // push from another thread.
            std::lock_guard lock(this->mutex_);
            return lines_;
        }

      protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            // Name and payload are views that last only for this call, hence the copies into
            // strings.
            lines_.push_back(
                parse_log_line(std::string(msg.logger_name.data(), msg.logger_name.size()),
                               msg.level, std::string(msg.payload.data(), msg.payload.size())));
        }
        void flush_() override {}

      private:
        std::vector<LogLine> lines_;
    };

    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace runtime_test
