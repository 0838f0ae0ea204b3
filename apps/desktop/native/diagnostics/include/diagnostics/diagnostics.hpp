// Diagnostics: the process-wide logger that writes every event of the
// chosen level as one line to the rotating log files, and the panic hook
// that records a panic's place and payload kind, never its text.
//
// A line: the UTC time (RFC 3339, microseconds), the level in capitals,
// the target and a colon, the message with its fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/rotating_log_file.hpp"
#include "runtime/log.hpp"
#include "runtime/panic.hpp"

namespace diagnostics {

enum class DiagnosticsErrorKind : std::uint8_t { LogFolder = 0, LogFile = 1, AlreadyStarted = 2 };

struct DiagnosticsError {
    DiagnosticsErrorKind kind = DiagnosticsErrorKind::LogFolder;
    std::string io_kind;  // the I/O failure's short kind ("permission denied")

    // "the log directory could not be created (permission denied)", …
    std::string text() const;
};

// TAVRINE_LOG: exactly "trace", "debug", "warn" or "error" chooses that
// level; anything else, and no value, chooses info.
runtime::log::Level level_from(const std::optional<std::string>& value);

// One log line, ended by a line feed.
std::string format_line(std::chrono::system_clock::time_point time, runtime::log::Level level,
                        std::string_view target, std::string_view message);

// Creates `logs` in the data directory, opens `tavrine.log`, reads the
// level from `level_text` (the value of TAVRINE_LOG) and makes the logger
// named "qel_desktop_lib" that writes there the process's default one.
// Answers the logs folder. A second start fails with AlreadyStarted.
std::expected<std::filesystem::path, DiagnosticsError> init(
    const std::filesystem::path& data_dir, const std::optional<std::string>& level_text);
// The same with the level from the process's TAVRINE_LOG.
std::expected<std::filesystem::path, DiagnosticsError> init(const std::filesystem::path& data_dir);

// The writer diagnostics started, if they did.
std::shared_ptr<RotatingLogFile> writer();

// The text after the last "/" and then after the last "\" of a path.
std::string_view file_name_of(std::string_view path);
// "str" for a thrown C string, "string" for a thrown std::string or an
// exception (whose message it owns), "other" for anything else or nothing.
std::string_view payload_kind(const std::exception_ptr& payload);

// Logs "the application panicked" with `source`, `line` and
// `payload_kind` under qel_desktop_lib::diagnostics and flushes the writer.
void log_panic(const runtime::PanicInfo& info);

// Puts the panic hook in front of the one installed (which still runs
// after it and writes the panic's message to standard error), and the same
// in front of the std::terminate handler.
void install_panic_hook();

}  // namespace diagnostics
