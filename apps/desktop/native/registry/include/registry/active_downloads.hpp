// The in-memory registry of admitted downloads whose run task has not yet
// ended: how many run, how many talk to one host, whether one runs, and
// each one's control channel through which commands and shutdown ask a
// running transfer to pause, pause as part of pausing all, or cancel.
//
// The channel holds the latest signal only: a later signal replaces one
// the transfer has not seen yet.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "download_core/ids.hpp"
#include "runtime/control.hpp"
#include "runtime/watch.hpp"

namespace registry {

using download_core::DownloadId;

enum class ControlSignal : std::uint8_t {
    Run = 0,       // the initial value: no request
    Pause = 1,     // the pause command, and shutdown
    PauseAll = 2,  // pausing everything (resume_queue continues it)
    Cancel = 3,
};

enum class SignalOutcome : std::uint8_t {
    Sent,           // stored; the receiver was woken
    NotActive,      // no entry for the download
    ChannelClosed,  // an entry, but its receiver is gone or it is being canceled
                    // (a pause never replaces a cancel): it is already stopping
};

class ActiveDownloads;
using SharedActiveDownloads = std::shared_ptr<ActiveDownloads>;

// The receiving side of one download's control channel. Move-only; when it
// is destroyed the registry answers ChannelClosed for the download.
class ControlReceiver {
  public:
    ControlReceiver(ControlReceiver&&) noexcept = default;
    ControlReceiver& operator=(ControlReceiver&&) noexcept = default;
    ControlReceiver(const ControlReceiver&) = delete;
    ControlReceiver& operator=(const ControlReceiver&) = delete;

    // The channel the transfer waits on (runtime::race_control and friends).
    runtime::ControlReceiver& channel() { return channel_; }
    const runtime::ControlReceiver& channel() const { return channel_; }

    // The latest signal, without marking it seen.
    ControlSignal current() const;
    // Whether the entry that fed this channel is gone.
    bool is_closed() const { return channel_.is_closed(); }

  private:
    friend class ActiveDownloads;
    ControlReceiver(runtime::ControlReceiver channel, std::shared_ptr<void> alive)
        : channel_(std::move(channel)), alive_(std::move(alive)) {}

    runtime::ControlReceiver channel_;
    std::shared_ptr<void> alive_;  // the registry holds it weakly
};

// Whether the latest signal is Cancel; reads without waiting for a change.
bool cancel_requested(const ControlReceiver& control);

// Held by the run task (or the refusal task) for the rest of the download's
// run; dropping it on any path releases the registration.
class ActiveGuard {
  public:
    ActiveGuard(ActiveGuard&& other) noexcept = default;
    ActiveGuard& operator=(ActiveGuard&& other) noexcept;
    ActiveGuard(const ActiveGuard&) = delete;
    ActiveGuard& operator=(const ActiveGuard&) = delete;
    ~ActiveGuard() { release(); }

    const DownloadId& id() const { return id_; }
    std::uint64_t claim_sequence() const { return claim_sequence_; }
    ControlReceiver& control() { return control_; }

    // Removes the entry this guard's claim created (none other); idempotent.
    void release();
    // The same, unless a cancel is pending: then the entry stays and the
    // answer is false, so the run can carry out a cancel that was answered
    // as sent after it stopped looking. Once released, a cancel finds no
    // entry and is carried out by its sender.
    bool release_unless_canceled();

  private:
    friend class ActiveDownloads;
    ActiveGuard(SharedActiveDownloads registry, ControlReceiver control, DownloadId id,
                std::uint64_t claim_sequence)
        : registry_(std::move(registry)),
          control_(std::move(control)),
          id_(id),
          claim_sequence_(claim_sequence) {}

    SharedActiveDownloads registry_;
    ControlReceiver control_;
    DownloadId id_;
    std::uint64_t claim_sequence_;
};

using ActiveCountWatcher = runtime::WatchReceiver<std::size_t>;

class ActiveDownloads : public std::enable_shared_from_this<ActiveDownloads> {
  public:
    // Use new_active_downloads.
    ActiveDownloads();

    std::optional<ActiveGuard> claim(const DownloadId& id, std::string host);
    std::size_t count() const;
    std::size_t count_for_host(std::string_view host) const;
    SignalOutcome signal(const DownloadId& id, ControlSignal signal);
    bool contains(const DownloadId& id) const;
    bool wait_released(const DownloadId& id, std::chrono::milliseconds limit) const;
    std::vector<DownloadId> snapshot() const;
    ActiveCountWatcher watch_count() const;

  private:
    friend class ActiveGuard;
    // False, and nothing removed, when `unless_canceled` and a cancel is
    // pending.
    bool release(const DownloadId& id, std::uint64_t claim_sequence, bool unless_canceled);

    struct Entry {
        std::string host;
        runtime::ControlSender control;
        std::weak_ptr<void> receiver_alive;
        std::uint64_t claim_sequence;
    };

    mutable std::mutex mutex_;
    mutable std::condition_variable released_;  // an entry went
    runtime::WatchSender<std::size_t> count_;   // published under mutex_
    std::unordered_map<DownloadId, Entry> entries_;
    std::atomic<std::uint64_t> next_claim_{0};
};

// An empty registry: count 0, claim sequence 0.
SharedActiveDownloads new_active_downloads();

// A guard when `id` was not registered and now is; nothing (and no change)
// when it already was.
std::optional<ActiveGuard> claim_active(const SharedActiveDownloads& registry, const DownloadId& id,
                                        std::string host);

// Drops the guard, releasing its registration.
void release_active(ActiveGuard guard);

std::size_t active_count(const ActiveDownloads& registry);

// Entries whose host text is byte for byte `host` (an empty host counts
// only empty hosts).
std::size_t count_active_for_host(const ActiveDownloads& registry, std::string_view host);

SignalOutcome signal_active(ActiveDownloads& registry, const DownloadId& id, ControlSignal signal);

bool is_active(const ActiveDownloads& registry, const DownloadId& id);

// True once `id` is not registered, waiting at most `limit` for it. A run
// stores and announces how it ended before its end steps let go of its
// registration: a command that finds that end stored waits for them.
bool wait_released(const ActiveDownloads& registry, const DownloadId& id,
                   std::chrono::milliseconds limit);

// The registered downloads, in no particular order.
std::vector<DownloadId> snapshot_active(const ActiveDownloads& registry);

// The number of entries now (`borrow()`) and every later change
// (`changed()`); a watcher made before a change always sees it.
ActiveCountWatcher watch_active_count(const ActiveDownloads& registry);

}  // namespace registry
