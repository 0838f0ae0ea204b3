/*
 * Starts the process's logging, turns each logged event into one line of text, and records panics.
 * init prepares the folder and the file, claims the single start, then installs a spdlog logger
 * whose sink passes every message through format_line to the rotating writer. The same writer is
 * kept in a mutex-guarded cell, so that log_panic can reach it without going through spdlog. The
 * panic hook and the terminate handler both end in log_panic, and both then hand over to whatever
 * was installed before them.
 */
#include "diagnostics/diagnostics.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "log_sink.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace diagnostics {

namespace fs = std::filesystem;
using runtime::log::Level;

namespace {

constexpr std::string_view kPanicTarget = "qel_desktop_lib::diagnostics";

// Set by the first init that gets its file open and never cleared, so a later init fails even with
// another folder.
std::atomic<bool> started{false};

struct WriterCell {
    std::mutex mutex;
    std::shared_ptr<RotatingLogFile> writer;
};

WriterCell& cell() {
    // Never destroyed: the panic hook may reach it while statics go.
    static auto* c = new WriterCell;
    return *c;
}

// Levels above warn, such as spdlog's critical, fall into the default branch and are written as
// ERROR.
Level ours(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return Level::Trace;
        case spdlog::level::debug:
            return Level::Debug;
        case spdlog::level::info:
            return Level::Info;
        case spdlog::level::warn:
            return Level::Warn;
        default:
            return Level::Error;
    }
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    return "INFO";
}

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void on_terminate() noexcept {
    log_panic(runtime::PanicInfo{{}, 0, std::current_exception()});
    if (previous_terminate != nullptr) previous_terminate();
    std::abort();
}

}  // namespace

std::string DiagnosticsError::text() const {
    switch (kind) {
        case DiagnosticsErrorKind::LogFolder:
            return "the log directory could not be created (" + io_kind + ")";
        case DiagnosticsErrorKind::LogFile:
            return "the log file could not be opened (" + io_kind + ")";
        case DiagnosticsErrorKind::AlreadyStarted:
            return "diagnostics were already initialized";
    }
    return "diagnostics could not start";
}

Level level_from(const std::optional<std::string>& value) {
    if (!value) return Level::Info;
    if (*value == "trace") return Level::Trace;
    if (*value == "debug") return Level::Debug;
    if (*value == "warn") return Level::Warn;
    if (*value == "error") return Level::Error;
    return Level::Info;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message) {
    using namespace std::chrono;
    const auto seconds = time_point_cast<std::chrono::seconds>(time);
    // What is left after whole seconds are taken off: 7.000890 s leaves 890, which the six-digit
    // padding writes as "000890".
    const auto micros = duration_cast<microseconds>(time - seconds).count();
    std::tm utc{};
    const std::time_t t = system_clock::to_time_t(seconds);
    ::gmtime_r(&t, &utc);
    // The level is right-aligned to five characters so that targets line up: "WARN" gets a leading
    // space, "ERROR" none.
    std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z {:>5} {}: ", utc, micros,
                                   level_name(level), target);
    // Room for the message and its line feed; each escaped break needs one byte more, and the
    // string then grows by itself.
    line.reserve(line.size() + message.size() + 1);
    // One event is one line, whatever a message carries.
    for (const char c : message) {
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else {
            line += c;
        }
    }
    line += '\n';
    return line;
}

// The logger's name is what appears as the line's target. The views borrow from msg, which is
// enough because format_line copies their text before returning.
void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    const std::string line = format_line(
        msg.time, ours(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
        std::string_view(msg.payload.data(), msg.payload.size()));
    writer_->write(line);
}

std::expected<fs::path, DiagnosticsError> init(const fs::path& data_dir,
                                               const std::optional<std::string>& level_text) {
    const fs::path folder = data_dir / "logs";
    if (auto made = platform::make_private_dirs(folder); !made)
        return std::unexpected(DiagnosticsError{DiagnosticsErrorKind::LogFolder,
                                                std::string(made.error().kind_text())});
    auto writer = RotatingLogFile::open(folder);
    if (!writer)
        return std::unexpected(DiagnosticsError{DiagnosticsErrorKind::LogFile,
                                                std::string(writer.error().kind_text())});
    const Level level = level_from(level_text);
    // Claimed only after the folder and file succeeded, so a failure there leaves init free to be
    // tried again. The exchange is atomic: of two racing calls one sees false and goes on, while
    // the other returns and drops the writer it opened.
    if (started.exchange(true))
        return std::unexpected(DiagnosticsError{DiagnosticsErrorKind::AlreadyStarted, {}});
    auto sink = std::make_shared<LogFileSink>(*writer);
    // The sink itself filters nothing; the chosen level is applied through runtime::log::set_level
    // below.
    sink->set_level(spdlog::level::trace);
    auto logger = std::make_shared<spdlog::logger>("qel_desktop_lib", std::move(sink));
    // No message triggers a flush by its level, as the writer buffers nothing.
    logger->flush_on(spdlog::level::off);
    spdlog::set_default_logger(std::move(logger));
    runtime::log::set_level(level);
    {
        std::lock_guard lock(cell().mutex);
        if (!cell().writer) cell().writer = *writer;
    }
    return folder;
}

std::expected<fs::path, DiagnosticsError> init(const fs::path& data_dir) {
    return init(data_dir, platform::environment_variable("TAVRINE_LOG"));
}

std::shared_ptr<RotatingLogFile> writer() {
    std::lock_guard lock(cell().mutex);
    return cell().writer;
}

// The order of the two cuts matters for mixed paths: "/a\b/c\d.cpp" becomes "c\d.cpp", then
// "d.cpp". The result is a view into the argument and must not outlive it.
std::string_view file_name_of(std::string_view path) {
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    if (const auto back = path.rfind('\\'); back != std::string_view::npos)
        path.remove_prefix(back + 1);
    return path;
}

// Rethrowing is how the type is found, as an exception_ptr can't be inspected directly. Null is
// answered first because rethrowing it is undefined.
std::string_view payload_kind(const std::exception_ptr& payload) {
    if (!payload) return "other";
    try {
        std::rethrow_exception(payload);
    } catch (const char*) {
        return "str";
    } catch (const std::string&) {
        return "string";
    } catch (const std::exception&) {
        return "string";
    } catch (...) {
    }
    return "other";
}

void log_panic(const runtime::PanicInfo& info) {
    const std::string_view source = info.file.empty() ? "unknown" : file_name_of(info.file);
    runtime::log::Event(kPanicTarget, Level::Error, "the application panicked")
        .field("source", source)
        .field("line", info.line)
        .field("payload_kind", payload_kind(info.payload))
        .emit();
    // Waits for a line another thread may be writing; before a successful init there is no writer
    // and nothing to wait for.
    if (auto w = writer()) w->flush();
}

// The once_flag keeps a repeated call from chaining the hook to itself, which would log each panic
// twice.
void install_panic_hook() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Installing an empty hook is the way to get the current one back, so that the lambda can
        // hold it.
        auto previous = runtime::set_panic_hook({});
        runtime::set_panic_hook([previous](const runtime::PanicInfo& info) {
            log_panic(info);
            if (previous) previous(info);
        });
        previous_terminate = std::set_terminate(on_terminate);
    });
}

}  // namespace diagnostics
