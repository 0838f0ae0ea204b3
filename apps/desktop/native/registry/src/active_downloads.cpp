/*
 * Keeps one table entry for each download that has a run, guarded by one mutex, and hands the
 * claimant a guard whose release erases that entry. The entry holds the sending half of a control
 * channel and the guard holds the receiving half, so signal() reaches the run through the table
 * without knowing the guard. Each insert and erase publishes the new table size on a watch channel
 * before the mutex is let go. The free functions at the end only forward to the registry and the
 * guard.
 */
#include "registry/active_downloads.hpp"

namespace registry {

namespace {

// A value outside the three named ones reads as Cancel, so an unexpected number stops a run
// instead of letting it go on.
ControlSignal from_value(runtime::ControlValue value) {
    switch (value) {
        case runtime::control_run:
            return ControlSignal::Run;
        case runtime::control_pause:
            return ControlSignal::Pause;
        case runtime::control_pause_all:
            return ControlSignal::PauseAll;
        default:
            return ControlSignal::Cancel;
    }
}

std::pair<runtime::WatchSender<std::size_t>, runtime::WatchReceiver<std::size_t>> count_channel() {
    return runtime::watch_channel<std::size_t>(0);
}

}  // namespace

ControlSignal ControlReceiver::current() const { return from_value(channel_.borrow()); }

bool cancel_requested(const ControlReceiver& control) {
    return control.current() == ControlSignal::Cancel;
}

ActiveGuard& ActiveGuard::operator=(ActiveGuard&& other) noexcept {
    // Without this test a self-move would release the guard's own claim.
    if (this != &other) {
        // The claim held so far must go first: it is released by the id and sequence that the
        // lines below overwrite.
        release();
        registry_ = std::move(other.registry_);
        control_ = std::move(other.control_);
        id_ = other.id_;
        claim_sequence_ = other.claim_sequence_;
    }
    return *this;
}

void ActiveGuard::release() {
    // Moving the pointer out leaves the guard empty before the call, so a second release does
    // nothing.
    if (auto registry = std::move(registry_)) registry->release(id_, claim_sequence_, false);
}

// False means a cancel is pending: the guard then still holds its claim, and the entry stays until
// release() is called.
bool ActiveGuard::release_unless_canceled() {
    if (!registry_) return true;
    if (!registry_->release(id_, claim_sequence_, true)) return false;
    registry_.reset();
    return true;
}

// Only the sender is kept; watchers subscribe to it later and start from the 0 that matches an
// empty table.
ActiveDownloads::ActiveDownloads() : count_(count_channel().first) {}

std::optional<ActiveGuard> ActiveDownloads::claim(const DownloadId& id, std::string host) {
    std::lock_guard lock(mutex_);
    // Refusing before the sequence is drawn keeps the numbers of successful claims without gaps.
    if (entries_.contains(id)) return std::nullopt;
    const std::uint64_t sequence = next_claim_.fetch_add(1);
    auto [sender, receiver] = runtime::control_channel();
    // The byte's value is never read, only its lifetime counts: it goes away with the receiver,
    // and signal() learns of that through expired().
    auto alive = std::make_shared<char>(0);
    entries_.emplace(id, Entry{std::move(host), std::move(sender), alive, sequence});
    count_.send(entries_.size());
    // shared_from_this() needs a registry owned by a shared_ptr, which is how
    // new_active_downloads() makes it.
    return ActiveGuard(shared_from_this(), ControlReceiver(std::move(receiver), std::move(alive)),
                       id, sequence);
}

bool ActiveDownloads::release(const DownloadId& id, std::uint64_t claim_sequence,
                              bool unless_canceled) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    // A stale guard must not remove a newer claim of the same id: if claim 0 was released and
    // claim 1 made, a release with sequence 0 changes nothing.
    if (found == entries_.end() || found->second.claim_sequence != claim_sequence) return true;
    // signal() writes under the same mutex, so a cancel either is seen here or comes after the
    // erase and gets NotActive.
    if (unless_canceled && found->second.control.borrow() >= runtime::control_cancel) return false;
    // Erasing drops the sender, which closes the channel for any receiver.
    entries_.erase(found);
    count_.send(entries_.size());
    released_.notify_all();
    return true;
}

// The mutex is let go while waiting. An absent id returns true at once; false means the id was
// still in the table when the limit ran out.
bool ActiveDownloads::wait_released(const DownloadId& id, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return released_.wait_for(lock, limit, [&] { return !entries_.contains(id); });
}

std::size_t ActiveDownloads::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t ActiveDownloads::count_for_host(std::string_view host) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [id, entry] : entries_) {
        if (entry.host == host) ++n;
    }
    return n;
}

SignalOutcome ActiveDownloads::signal(const DownloadId& id, ControlSignal signal) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end()) return SignalOutcome::NotActive;
    if (found->second.receiver_alive.expired()) return SignalOutcome::ChannelClosed;
    // A cancel is final: a pause sent after it would replace it before the
    // transfer saw it, and a download whose cancel was answered would stop
    // paused instead (and a pause-all mark would even bring it back).
    if (signal != ControlSignal::Cancel &&
        found->second.control.borrow() >= runtime::control_cancel)
        return SignalOutcome::ChannelClosed;
    // The cast needs each ControlSignal to have the same number as the runtime value that
    // from_value() maps back to it. A repeated cancel also gets here and counts as sent.
    found->second.control.send(static_cast<runtime::ControlValue>(signal));
    return SignalOutcome::Sent;
}

bool ActiveDownloads::contains(const DownloadId& id) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(id);
}

std::vector<DownloadId> ActiveDownloads::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<DownloadId> ids;
    ids.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) ids.push_back(id);
    return ids;
}

ActiveCountWatcher ActiveDownloads::watch_count() const {
    std::lock_guard lock(mutex_);
    return count_.subscribe();
}

SharedActiveDownloads new_active_downloads() { return std::make_shared<ActiveDownloads>(); }

std::optional<ActiveGuard> claim_active(const SharedActiveDownloads& registry, const DownloadId& id,
                                        std::string host) {
    return registry->claim(id, std::move(host));
}

void release_active(ActiveGuard guard) { guard.release(); }

std::size_t active_count(const ActiveDownloads& registry) { return registry.count(); }

std::size_t count_active_for_host(const ActiveDownloads& registry, std::string_view host) {
    return registry.count_for_host(host);
}

SignalOutcome signal_active(ActiveDownloads& registry, const DownloadId& id, ControlSignal signal) {
    return registry.signal(id, signal);
}

bool is_active(const ActiveDownloads& registry, const DownloadId& id) {
    return registry.contains(id);
}

bool wait_released(const ActiveDownloads& registry, const DownloadId& id,
                   std::chrono::milliseconds limit) {
    return registry.wait_released(id, limit);
}

std::vector<DownloadId> snapshot_active(const ActiveDownloads& registry) {
    return registry.snapshot();
}

ActiveCountWatcher watch_active_count(const ActiveDownloads& registry) {
    return registry.watch_count();
}

}  // namespace registry
