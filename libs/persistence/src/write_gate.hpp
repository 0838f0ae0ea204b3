// The order among one pool's writers.
//
// SQLite makes a writer that finds the write lock taken sleep and try
// again, at least a millisecond per try; with several downloads committing
// at once those sleeps, not the writes, set the pace. The pool's writers
// therefore queue here first and find the lock free when their turn comes.
// A writer that waits longer than the busy time-out, or whose own thread
// already holds the gate on another connection (it could never be let in),
// goes on without it and meets SQLite's busy wait as before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace persistence::detail {

class WriteGate {
  public:
    // True when the caller now holds the gate and must leave it.
    bool enter(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        const auto self = std::this_thread::get_id();
        if (held_ && owner_ == self) return false;
        if (!freed_.wait_for(lock, limit, [this] { return !held_; })) return false;
        held_ = true;
        owner_ = self;
        return true;
    }

    void leave() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
            owner_ = {};
        }
        freed_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool held_ = false;        // under mutex_
    std::thread::id owner_{};  // under mutex_
};

}  // namespace persistence::detail
