// The live view of each running segmented attempt: how many segments are
// transferring, what the adaptive controller aims at, and whether the
// attempt is adaptive at all. The engine writes a view while the attempt
// runs; progress updates read it through the process-wide registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "download_core/ids.hpp"
#include "segmented/executor.hpp"

namespace segment_lifecycle {

using download_core::DownloadId;

// The engine's view (it writes it): each value is atomic on its own, so a
// copy may mix values from slightly different moments.
using LiveSegmentation = segmented::LiveSegmentation;

// A plain copy of one view.
struct LiveValues {
    std::uint64_t active_segments = 0;
    std::uint64_t adaptive_target = 0;
    bool adaptive = false;

    friend bool operator==(const LiveValues&, const LiveValues&) = default;
};

class LiveRegistry;

// Unregisters on drop, but only the view it registered: a later attempt's
// entry for the same download is left alone.
class LiveGuard {
  public:
    LiveGuard(LiveGuard&& other) noexcept;
    LiveGuard& operator=(LiveGuard&& other) noexcept;
    LiveGuard(const LiveGuard&) = delete;
    LiveGuard& operator=(const LiveGuard&) = delete;
    ~LiveGuard() { release(); }

    const DownloadId& id() const { return id_; }
    const std::shared_ptr<LiveSegmentation>& view() const { return view_; }

    void release();

  private:
    friend class LiveRegistry;
    LiveGuard(LiveRegistry* registry, DownloadId id, std::shared_ptr<LiveSegmentation> view)
        : registry_(registry), id_(id), view_(std::move(view)) {}

    LiveRegistry* registry_;  // outlives every guard (process-wide, or the test's)
    DownloadId id_;
    std::shared_ptr<LiveSegmentation> view_;
};

// One map behind one short-held lock; never persisted.
class LiveRegistry {
  public:
    // Replaces (and releases) any entry the download already had.
    LiveGuard register_live(const DownloadId& id, std::shared_ptr<LiveSegmentation> view);
    std::optional<LiveValues> lookup_live(const DownloadId& id) const;
    std::size_t size() const;

  private:
    friend class LiveGuard;
    void unregister_live(const DownloadId& id, const LiveSegmentation* view);

    mutable std::mutex mutex_;
    std::unordered_map<DownloadId, std::shared_ptr<LiveSegmentation>> entries_;
};

// LIVE_SEGMENTATIONS: created on first use, lives as long as the process.
LiveRegistry& live_segmentations();

// The process-wide registry's operations.
LiveGuard register_live(const DownloadId& id, std::shared_ptr<LiveSegmentation> view);
std::optional<LiveValues> lookup_live(const DownloadId& id);

}  // namespace segment_lifecycle
