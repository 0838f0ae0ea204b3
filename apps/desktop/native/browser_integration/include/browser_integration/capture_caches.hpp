// Two small in-memory maps a browser capture fills for its download: the
// capture's cookies (served for one hour) and the file name the browser
// proposed (no age limit). Cookies are credentials: never written to disk.
// Each map holds at most 64 entries; the one remembered earliest goes first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "download_core/captured_name.hpp"
#include "download_core/cookies.hpp"
#include "download_core/ids.hpp"

namespace browser_integration {

using download_core::DownloadId;

inline constexpr std::size_t kMaxEntries = 64;
inline constexpr std::chrono::seconds kContextLifetime{3600};

class CaptureContextCache {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit CaptureContextCache(Clock clock = [] { return std::chrono::steady_clock::now(); })
        : clock_(std::move(clock)) {}

    void remember(const DownloadId& id, download_core::CaptureCredentials credentials);
    // A copy while younger than an hour; a stale entry is removed.
    std::optional<download_core::CaptureCredentials> if_fresh(const DownloadId& id);
    std::size_t purge();
    void forget(const DownloadId& id);
    // Whether an entry (fresh or stale) is kept for the download.
    bool holds(const DownloadId& id);

  private:
    struct Entry {
        download_core::CaptureCredentials credentials;
        std::chrono::steady_clock::time_point captured_at;
        std::uint64_t sequence;
    };
    bool stale(const Entry& entry, std::chrono::steady_clock::time_point now) const;

    Clock clock_;
    std::mutex mutex_;
    std::uint64_t sequence_ = 0;                     // under mutex_
    std::unordered_map<DownloadId, Entry> entries_;  // under mutex_
};

class CapturedNameCache {
  public:
    void insert(const DownloadId& id, download_core::CapturedName name);
    std::optional<download_core::CapturedName> get(const DownloadId& id);
    void remove(const DownloadId& id);
    bool holds(const DownloadId& id);

  private:
    struct Entry {
        download_core::CapturedName name;
        std::uint64_t sequence;
    };
    std::mutex mutex_;
    std::uint64_t sequence_ = 0;                     // under mutex_
    std::unordered_map<DownloadId, Entry> entries_;  // under mutex_
};

// The run task's calls.
std::optional<download_core::CaptureCredentials> capture_context_if_fresh(
    CaptureContextCache& cache, const DownloadId& id);
void forget_capture_context(CaptureContextCache& cache, const DownloadId& id);

}  // namespace browser_integration
