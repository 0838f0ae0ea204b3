#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <exception>

#include "runtime/panic.hpp"

namespace runtime {

namespace {

thread_local const BlockingPool* current_pool = nullptr;

}  // namespace

BlockingPool::BlockingPool(std::size_t threads) {
    const auto n = std::max<std::size_t>(threads, 1);
    idle_.reserve(n);
    wakes_.reserve(n);
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto& me = *wakes_.emplace_back(std::make_unique<Idle>());
        threads_.emplace_back([this, &me] { serve(me); });
    }
}

BlockingPool::~BlockingPool() {
    stop();
    join();
    // As asio's own pool does: the services (a strand's, say) end first,
    // then the jobs nobody will run are dropped.
    shutdown();
    Job* job = nullptr;
    {
        std::lock_guard lock(mutex_);
        job = std::exchange(head_, nullptr);
        tail_ = nullptr;
        queued_ = 0;
    }
    while (job != nullptr) finish(std::exchange(job, job->next), false);
}

void BlockingPool::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    wake_all_locked();
}

void BlockingPool::join() {
    std::call_once(joined_, [this] {
        {
            std::lock_guard lock(mutex_);
            joining_ = true;
            wake_all_locked();
        }
        for (auto& t : threads_) t.join();
    });
}

void BlockingPool::wake_all_locked() {
    for (auto* idle : idle_) {
        idle->woken = true;
        idle->wake.notify_one();
    }
    looking_ += idle_.size();
    idle_.clear();
}

BlockingPool::Job* BlockingPool::pop_locked() {
    Job* job = head_;
    if (job == nullptr) return nullptr;
    head_ = job->next;
    if (head_ == nullptr) tail_ = nullptr;
    --queued_;
    return job;
}

void BlockingPool::enqueue(Job* job) {
    Idle* wake = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (tail_ != nullptr)
            tail_->next = job;
        else
            head_ = job;
        tail_ = job;
        ++queued_;
        // A job no woken thread is on its way to wakes the thread that went
        // idle last; with every thread busy, the first to finish takes it.
        if (queued_ > looking_ && !idle_.empty()) {
            wake = idle_.back();
            idle_.pop_back();
            wake->woken = true;
            ++looking_;
        }
    }
    // Outside the lock, so the woken thread does not wait for it.
    if (wake != nullptr) wake->wake.notify_one();
}

void BlockingPool::finish(Job* job, bool run) noexcept {
    try {
        job->finish(job, run);
    } catch (...) {
        // A job threw: a broken invariant in whoever handed it over. The
        // pool keeps serving the others.
        report_panic(std::current_exception());
    }
}

void BlockingPool::serve(Idle& me) {
    current_pool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopped_) return;
        if (Job* job = pop_locked()) {
            lock.unlock();
            finish(job, true);
            lock.lock();
            continue;
        }
        if (joining_) return;
        me.woken = false;
        idle_.push_back(&me);
        me.wake.wait(lock, [&] { return me.woken; });
        --looking_;  // counted by whoever woke this thread
    }
}

bool BlockingPool::executor_type::running_in_this_thread() const noexcept {
    return current_pool == pool_;
}

}  // namespace runtime
