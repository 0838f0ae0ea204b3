// The order among one pool's writers, and the connection they write on.
//
// SQLite makes a writer that finds the write lock taken sleep and try
// again, at least a millisecond per try; with several downloads committing
// at once those sleeps, not the writes, set the pace. The pool's writers
// therefore queue here first and find the lock free when their turn comes.
// A writer that waits longer than the busy time-out, or whose own thread
// already holds the gate (it could never be let in), goes on without it
// and meets SQLite's busy wait as before.
//
// Writes that would commit by themselves are grouped: the first writer to
// find the gate free leads, and runs every write queued by then, each in a
// savepoint of its own, in one transaction on the writers' connection. A
// commit costs the same for one change as for many, and handing the gate
// from thread to thread costs a wake-up each time; a group pays both once.
// The first write of each transaction takes it as its own, with no
// savepoint: nothing else is in it yet, so when it fails the transaction is
// rolled back and the rest of the group begins another. Writes queued while
// a group runs join it before its commit (up to a limit), rather than wait
// for a group and a commit of their own.
// One connection for every write also keeps its page cache: a commit made
// on another connection empties it.
//
// A leader that finds more writes queued when its group ends runs those too,
// for a few groups, rather than waking another thread to lead them: the
// connection then never sits idle while a waiter is being scheduled. Each
// waiter sleeps on its own condition and is woken only when its group has
// ended or when it is next to lead, and returns without taking the gate's
// mutex again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "persistence/store.hpp"

namespace persistence::detail {

class WriteGate {
  public:
    using Opener = std::function<std::expected<std::unique_ptr<Connection>, StoreError>()>;

    WriteGate() = default;
    WriteGate(Opener open_writer, std::chrono::milliseconds writer_lifetime,
              std::chrono::milliseconds busy_timeout)
        : open_writer_(std::move(open_writer)),
          writer_lifetime_(writer_lifetime),
          busy_timeout_(busy_timeout) {}

    // True when the caller now holds the gate and must leave it.
    bool enter(std::chrono::milliseconds limit);
    void leave();

    enum class Outcome : std::uint8_t {
        NotRun,         // write on your own connection
        Ran,            // the job ran and its group ended
        RanCheckpoint,  // the same, and the log is due for a checkpoint
    };

    // Runs `job` in the next group, waiting up to `limit` for one to take
    // it (once taken, until its group ends). NotRun when the pool is
    // closed, the writers' connection cannot be opened, the caller's own
    // thread leads a group (a write from inside a write), or the wait ran
    // out.
    Outcome submit(GroupJob& job, std::chrono::milliseconds limit);

    // A checkpoint ran outside the gate while the writes went on. The log
    // starts over only at a write that finds all of it copied and no reader
    // in it; with writes in a row that never happens, and every commit then
    // appends to a log that grows by tens of MiB, each new page of it a new
    // page of the file (allocated, charged, cached). The next leader
    // therefore copies the few frames written since, with the gate held.
    void finish_checkpoint() { finish_checkpoint_.store(true, std::memory_order_relaxed); }

    // The pool is closing: the writers' connection closes now when the gate
    // can be had, else when its group ends.
    void close(std::chrono::milliseconds limit);

    // Closes the writers' connection when no group has used it for `idle`
    // and nobody holds or waits for the gate; else leaves it be.
    void close_idle_writer(std::chrono::milliseconds idle);

  private:
    // One write in line. Its owner sleeps on its own mutex, not the gate's:
    // a group's waiters, woken together when it ends, then return without
    // queueing for the gate's mutex one after another.
    struct Queued {
        explicit Queued(GroupJob* job) : job(job) {}
        GroupJob* job;
        bool taken = false;  // under the gate's mutex_
        std::mutex mutex;
        std::condition_variable woken;  // under `mutex`: done, or nudged
        bool done = false;              // under `mutex`: its group ended
        bool ran = false;               // under `mutex`
        bool nudged = false;            // under `mutex`: it may lead
    };

    // The most groups one leader runs in a row.
    static constexpr int kLeaderRounds = 4;
    // The most writes one group takes, late ones included: a steady stream
    // of writes must not keep its commit waiting.
    static constexpr std::size_t kMostInGroup = 32;

    // Runs the queued groups, the gate held; the mutex is released while a
    // group runs. True when the log is due for a checkpoint.
    bool lead(std::unique_lock<std::mutex>& lock, Queued& own);
    // The gate was let go: the next writer in line may take it.
    void wake_next();
    bool run_group(Connection& writer, std::vector<Queued*>& group);
    // Takes the writes queued since `group` was taken into it; false when
    // there were none (or the group is full).
    bool join_late(std::vector<Queued*>& group);
    void restart_log(Connection& writer);
    Connection* writer();  // the leader's

    std::mutex mutex_;
    std::condition_variable changed_;  // the gate was let go (for enter)
    bool held_ = false;                // under mutex_
    std::thread::id owner_{};          // under mutex_
    bool closed_ = false;              // under mutex_
    std::deque<Queued*> queue_;        // under mutex_, oldest first

    const Opener open_writer_;
    const std::chrono::milliseconds writer_lifetime_{0};
    const std::chrono::milliseconds busy_timeout_{0};
    std::unique_ptr<Connection> writer_;           // the gate holder's
    Connection::Clock::time_point writer_used_{};  // the gate holder's: its last group
    std::atomic<bool> finish_checkpoint_{false};
};

}  // namespace persistence::detail
