// The writer of the log files: `tavrine.log` in the logs folder, rotated
// into `tavrine.1.log` … `tavrine.4.log` before a line would take it past
// 2 MiB, so the log never holds more than five files. Each write is one
// whole line straight to the file (nothing is buffered); a line longer than
// a whole file is dropped. Logging never fails its caller and never
// retries: once no usable file is left, every later line is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/files.hpp"

namespace diagnostics {

inline constexpr std::uint64_t kFileLimit = 2'097'152;
inline constexpr std::uint64_t kFileCount = 5;
// The most the log files hold together.
inline constexpr std::uint64_t kLogBytesMax = kFileLimit * kFileCount;

// "tavrine.log" for 0, "tavrine.<n>.log" for the numbered copies.
std::filesystem::path log_file_path(const std::filesystem::path& folder, std::uint64_t number);

class RotatingLogFile {
  public:
    // Opens (or creates) `tavrine.log` in `folder` to append to it; its
    // length is the starting size (0 when it cannot be read).
    static platform::FileResult<std::shared_ptr<RotatingLogFile>> open(
        std::filesystem::path folder, std::uint64_t limit = kFileLimit,
        std::uint64_t files = kFileCount);

    // Takes the whole line; answers its length whatever happened to it.
    std::size_t write(std::string_view bytes) noexcept;
    // Waits until a write in progress has ended (nothing is buffered).
    void flush() noexcept;

    bool disabled() const;
    std::uint64_t size() const;

    RotatingLogFile(std::filesystem::path folder, platform::File file, std::uint64_t size,
                    std::uint64_t limit, std::uint64_t files);

  private:
    // Under mutex_: moves the files along and opens a fresh one.
    void rotate_locked();
    // Under mutex_, after a failed write: whether it left part of its line.
    void note_cut_line_locked();
    // Whether the calling thread already holds mutex_ (it failed fatally
    // while writing and is now reporting that): the lock counts as poisoned.
    bool held_here();

    mutable std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    std::filesystem::path folder_;
    platform::File file_;  // under mutex_; closed once disabled
    std::uint64_t size_;
    const std::uint64_t limit_;
    const std::uint64_t files_;
    bool disabled_ = false;
    bool poisoned_ = false;
    bool cut_line_ = false;  // the file ends inside a line a failed write began
};

}  // namespace diagnostics
