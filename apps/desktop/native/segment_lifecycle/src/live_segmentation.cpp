/*
 * Keeps one mutex-guarded map from a download to the live view of its running attempt, and ties
 * each entry to a move-only guard. Registering stores the shared view and hands back the guard; a
 * lookup copies the view's atomics; releasing the guard takes the entry out again, provided the
 * map still holds that same view. The free functions forward to a single process-wide registry.
 */
#include "segment_lifecycle/live_segmentation.hpp"

#include "segment_lifecycle/segmented_attempt.hpp"

namespace segment_lifecycle {

// The source is left with a null registry, which turns its later release into a no-op, so one
// registration is undone once.
LiveGuard::LiveGuard(LiveGuard&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      id_(other.id_),
      view_(std::move(other.view_)) {}

LiveGuard& LiveGuard::operator=(LiveGuard&& other) noexcept {
    if (this != &other) {
        // Drops this guard's own entry first; otherwise the overwritten registration would stay in
        // the map with no guard left to remove it.
        release();
        registry_ = std::exchange(other.registry_, nullptr);
        id_ = other.id_;
        view_ = std::move(other.view_);
    }
    return *this;
}

void LiveGuard::release() {
    if (registry_ == nullptr) return;
    // Clearing registry_ makes a second call, or the destructor, return early. view_ is reset only
    // afterwards because its address is what identifies the entry.
    std::exchange(registry_, nullptr)->unregister_live(id_, view_.get());
    view_.reset();
}

LiveGuard LiveRegistry::register_live(const DownloadId& id,
                                      std::shared_ptr<LiveSegmentation> view) {
    std::shared_ptr<LiveSegmentation> replaced;
    {
        std::lock_guard lock(mutex_);
        // A new download gets an empty slot here. The view must not be null, since lookup_live
        // dereferences it unchecked.
        auto& slot = entries_[id];
        replaced = std::exchange(slot, view);
    }
    // The replaced view is released outside the lock.
    return LiveGuard(this, id, std::move(view));
}

std::optional<LiveValues> LiveRegistry::lookup_live(const DownloadId& id) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end()) return std::nullopt;
    const LiveSegmentation& view = *found->second;
    return LiveValues{view.active_segments.load(std::memory_order_relaxed),
                      view.adaptive_target.load(std::memory_order_relaxed),
                      view.adaptive.load(std::memory_order_relaxed)};
}

std::size_t LiveRegistry::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void LiveRegistry::unregister_live(const DownloadId& id, const LiveSegmentation* view) {
    // Declared before the lock so that it is destroyed after it: a view whose last reference this
    // is gets freed with the mutex already unlocked.
    std::shared_ptr<LiveSegmentation> removed;
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    // Identity, not value: an entry a later attempt registered stays.
    if (found == entries_.end() || found->second.get() != view) return;
    removed = std::move(found->second);
    entries_.erase(found);
}

LiveRegistry& live_segmentations() {
    // The language makes this initialisation thread-safe, so concurrent first callers share one
    // registry.
    static LiveRegistry registry;
    return registry;
}

LiveGuard register_live(const DownloadId& id, std::shared_ptr<LiveSegmentation> view) {
    return live_segmentations().register_live(id, std::move(view));
}

std::optional<LiveValues> lookup_live(const DownloadId& id) {
    return live_segmentations().lookup_live(id);
}

std::optional<std::uint64_t> slot_value(std::optional<std::int64_t> slot) {
    // The sign is tested before the cast: -5 gives 0, where a bare cast would give
    // 18446744073709551611.
    if (!slot) return std::nullopt;
    return *slot < 0 ? 0 : static_cast<std::uint64_t>(*slot);
}

}  // namespace segment_lifecycle
