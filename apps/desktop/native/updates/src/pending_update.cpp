/*
 * Holds at most one update under a mutex and hands it over by swapping optionals, so that a
 * replaced or cleared value is destroyed after the lock is released.
 */
#include "updates/pending_update.hpp"

namespace updates {

std::optional<std::string> PendingUpdate::read_version() const {
    std::lock_guard lock(mutex_);
    if (!held_) return std::nullopt;
    return held_->update.version();
}

void PendingUpdate::set(EligibleUpdate update) {
    std::optional<EligibleUpdate> old(std::move(update));
    {
        std::lock_guard lock(mutex_);
        held_.swap(old);
    }
    // The replaced one is dropped outside the lock.
}

void PendingUpdate::clear() {
    // Declared before the lock, so it is destroyed after the mutex is released.
    std::optional<EligibleUpdate> old;
    std::lock_guard lock(mutex_);
    held_.swap(old);
}

std::optional<EligibleUpdate> PendingUpdate::take() {
    std::optional<EligibleUpdate> taken;
    std::lock_guard lock(mutex_);
    held_.swap(taken);
    return taken;
}

// An update set in the meantime wins: the one passed here is then dropped.
bool PendingUpdate::restore(EligibleUpdate update) {
    std::lock_guard lock(mutex_);
    if (held_) return false;
    held_.emplace(std::move(update));
    return true;
}

}  // namespace updates
