// The blocking pool: threads for work that may block (SQLite, file syncs,
// hashing, secrets), apart from the network threads.
//
// It stands where an asio::thread_pool would, for what that pool cannot be
// told: which idle thread a job wakes, and when. asio's pool parks every
// idle thread on one condition variable and wakes whichever the system picks
// (on glibc, roughly the one that has slept longest), and a thread that
// takes a job with more queued wakes one more, whether or not others are
// already on their way. Here each idle thread waits on a wake of its own: a
// job wakes the thread that went idle last (its processor is the likeliest
// to be awake still, and its cache warm; on a virtual machine, where a wake
// costs tens of microseconds, that shows), and only when no thread woken
// for an earlier job is still on its way.
//
// Delayed jobs (post_at) wait in time order; at most one idle thread, the
// keeper, sleeps with a deadline for the earliest. A thread that goes idle
// with delayed jobs pending and no keeper becomes it, so a job that posts
// the next step of a paced task and returns waits for that step itself,
// without a wake for another thread.
#pragma once

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace runtime {

class BlockingPool : public asio::execution_context {
  public:
    class executor_type;
    using Clock = std::chrono::steady_clock;

    explicit BlockingPool(std::size_t threads);  // at least one
    // stop(), join(), then the jobs still queued are destroyed unrun.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    executor_type get_executor() noexcept;
    std::size_t size() const noexcept { return threads_.size(); }

    // Runs `f` on a pool thread once `at` has come (at once when it has
    // passed), after the ordinary jobs already queued when it comes due.
    // Posted from a job of this pool with no thread waiting for delayed
    // jobs, the posting thread waits for it once its job ends: a job with
    // long work left posts it last, or it may run late by that work.
    template <class F>
    void post_at(Clock::time_point at, F&& f) {
        using Fn = std::decay_t<F>;
        schedule(at, new JobOf<Fn>(Fn(std::forward<F>(f))));
    }

    // The threads end once each has finished the job in hand; what is still
    // queued or delayed is never run (it is destroyed with the pool).
    void stop();
    // Waits for the threads to end: unless stopped, once every queued job
    // has run, the ones those jobs queue included; delayed jobs still
    // pending run at once, without waiting for their time. Call it from
    // outside the pool; once joined, a job handed over is destroyed with
    // the pool unrun.
    void join();

  private:
    struct Job {
        Job* next = nullptr;
        void (*finish)(Job*, bool run) = nullptr;  // runs (or only drops) and frees it
    };
    template <class F>
    struct JobOf final : Job {
        explicit JobOf(F&& f) : f(std::move(f)) { finish = &finish_job; }
        static void finish_job(Job* base, bool run) {
            auto* self = static_cast<JobOf*>(base);
            if (!run) {
                delete self;
                return;
            }
            F f = std::move(self->f);
            delete self;
            std::move(f)();
        }
        F f;
    };
    // One thread's wake, taken from the idle stack by the one that wakes it.
    struct Idle {
        std::condition_variable wake;
        bool woken = false;
    };

    struct Delayed {
        Clock::time_point at;
        std::uint64_t seq;  // equal times run in the order posted
        Job* job;
    };
    // Orders the min-heap of delayed jobs.
    static bool later(const Delayed& a, const Delayed& b) noexcept {
        return a.at != b.at ? a.at > b.at : a.seq > b.seq;
    }

    void enqueue(Job* job);
    void schedule(Clock::time_point at, Job* job);
    void serve(Idle& me);
    Job* pop_locked();
    void push_locked(Job* job);
    Idle* wake_for_job_locked(std::size_t taking);
    void promote_due_locked(std::vector<Idle*>& wakes);
    void wait_idle_locked(Idle& me, std::unique_lock<std::mutex>& lock);
    void wake_all_locked();
    static void finish(Job* job, bool run) noexcept;

    std::mutex mutex_;
    Job* head_ = nullptr;  // queued jobs, oldest first
    Job* tail_ = nullptr;
    std::size_t queued_ = 0;
    // Threads woken that are not yet back under the lock: each will look
    // at the queue before it sleeps again.
    std::size_t looking_ = 0;
    std::vector<Idle*> idle_;       // the most recently idle last
    std::vector<Delayed> delayed_;  // a min-heap by (at, seq)
    std::uint64_t next_seq_ = 0;
    // The idle thread that waits for the earliest delayed job, if any; it
    // stays on the idle stack, and an ordinary job may still take it.
    Idle* keeper_ = nullptr;
    // One wake per thread, kept by the pool: a waker may still signal one
    // after its thread has moved on.
    std::vector<std::unique_ptr<Idle>> wakes_;
    bool stopped_ = false;
    bool joining_ = false;
    std::vector<std::thread> threads_;
    std::once_flag joined_;
};

// Copies refer to the pool; every job is queued (never run inline), so
// a pool thread that hands over work never runs it in the middle of its own.
class BlockingPool::executor_type {
  public:
    explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}

    BlockingPool& context() const noexcept { return *pool_; }
    BlockingPool& query(asio::execution::context_t) const noexcept { return *pool_; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    static constexpr asio::execution::relationship_t query(
        asio::execution::relationship_t) noexcept {
        return asio::execution::relationship.fork;
    }
    static constexpr asio::execution::outstanding_work_t query(
        asio::execution::outstanding_work_t) noexcept {
        return asio::execution::outstanding_work.untracked;
    }
    static constexpr asio::execution::mapping_t query(asio::execution::mapping_t) noexcept {
        return asio::execution::mapping.thread;
    }
    executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class F>
    void execute(F&& f) const {
        using Fn = std::decay_t<F>;
        pool_->enqueue(new JobOf<Fn>(Fn(std::forward<F>(f))));
    }

    template <class F>
    void post_at(Clock::time_point at, F&& f) const {
        pool_->post_at(at, std::forward<F>(f));
    }

    // Whether the calling thread is one of this pool's.
    bool running_in_this_thread() const noexcept;

    friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
        return a.pool_ == b.pool_;
    }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept {
        return a.pool_ != b.pool_;
    }

  private:
    BlockingPool* pool_;
};

inline BlockingPool::executor_type BlockingPool::get_executor() noexcept {
    return executor_type(*this);
}

}  // namespace runtime
