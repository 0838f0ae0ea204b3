/*
 * Keeps two mutex-guarded maps from download id to what a browser capture supplied. Both maps make
 * room the same way: a write takes the next sequence number, and a new id arriving at a full map
 * pushes out the lowest number. Credentials also carry a capture time, so writes sweep out expired
 * ones and reads refuse them, while names stay until removed or pushed out. Readers get copies, so
 * nothing they hold depends on the lock afterwards.
 */
#include "browser_integration/capture_caches.hpp"

#include <algorithm>

namespace browser_integration {

namespace {

// Drops the entry remembered earliest when the map is full and `id` would
// be a new entry.
template <class Map>
void make_room(Map& entries, const DownloadId& id) {
    // Replacing an id already present does not grow the map, so nothing is evicted for it.
    if (entries.size() < kMaxEntries || entries.contains(id)) return;
    auto oldest = std::min_element(
        entries.begin(), entries.end(),
        [](const auto& a, const auto& b) { return a.second.sequence < b.second.sequence; });
    entries.erase(oldest);
}

}  // namespace

bool CaptureContextCache::stale(const Entry& entry,
                                std::chrono::steady_clock::time_point now) const {
    // Callers read the clock before taking the mutex, so another thread may have stored a later
    // time; such an entry counts as age zero.
    const auto age = now > entry.captured_at ? now - entry.captured_at
                                             : std::chrono::steady_clock::duration::zero();
    // Whole seconds are compared: 3599.9 s truncates to 3599 and is fresh, 3600 s is stale.
    return std::chrono::duration_cast<std::chrono::seconds>(age) >= kContextLifetime;
}

void CaptureContextCache::remember(const DownloadId& id,
                                   download_core::CaptureCredentials credentials) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    const std::uint64_t sequence = ++sequence_;
    // Stale entries go before room is made, so a fresh one is not evicted while expired ones fill
    // the map.
    std::erase_if(entries_, [&](const auto& item) { return stale(item.second, now); });
    make_room(entries_, id);
    entries_.insert_or_assign(id, Entry{std::move(credentials), now, sequence});
}

std::optional<download_core::CaptureCredentials> CaptureContextCache::if_fresh(
    const DownloadId& id) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end()) return std::nullopt;
    if (stale(found->second, now)) {
        entries_.erase(found);
        return std::nullopt;
    }
    return found->second.credentials;
}

std::size_t CaptureContextCache::purge() {
    std::lock_guard lock(mutex_);
    // Counts stale entries too.
    const std::size_t count = entries_.size();
    entries_.clear();
    return count;
}

void CaptureContextCache::forget(const DownloadId& id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

bool CaptureContextCache::holds(const DownloadId& id) {
    std::lock_guard lock(mutex_);
    return entries_.contains(id);
}

void CapturedNameCache::insert(const DownloadId& id, download_core::CapturedName name) {
    std::lock_guard lock(mutex_);
    const std::uint64_t sequence = ++sequence_;
    make_room(entries_, id);
    entries_.insert_or_assign(id, Entry{std::move(name), sequence});
}

std::optional<download_core::CapturedName> CapturedNameCache::get(const DownloadId& id) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end()) return std::nullopt;
    return found->second.name;
}

void CapturedNameCache::remove(const DownloadId& id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

bool CapturedNameCache::holds(const DownloadId& id) {
    std::lock_guard lock(mutex_);
    return entries_.contains(id);
}

std::optional<download_core::CaptureCredentials> capture_context_if_fresh(
    CaptureContextCache& cache, const DownloadId& id) {
    return cache.if_fresh(id);
}

void forget_capture_context(CaptureContextCache& cache, const DownloadId& id) { cache.forget(id); }

}  // namespace browser_integration
