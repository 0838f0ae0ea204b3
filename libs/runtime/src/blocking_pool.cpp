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
    std::vector<Delayed> delayed;
    {
        std::lock_guard lock(mutex_);
        job = std::exchange(head_, nullptr);
        tail_ = nullptr;
        queued_ = 0;
        delayed.swap(delayed_);
    }
    while (job != nullptr) finish(std::exchange(job, job->next), false);
    for (const auto& d : delayed) finish(d.job, false);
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
            // What is still delayed runs now, in time order, after what is
            // queued; later ones go straight to the queue (see schedule).
            while (!delayed_.empty()) {
                std::pop_heap(delayed_.begin(), delayed_.end(), later);
                push_locked(delayed_.back().job);
                delayed_.pop_back();
            }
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
    keeper_ = nullptr;
}

BlockingPool::Job* BlockingPool::pop_locked() {
    Job* job = head_;
    if (job == nullptr) return nullptr;
    head_ = job->next;
    if (head_ == nullptr) tail_ = nullptr;
    --queued_;
    return job;
}

void BlockingPool::push_locked(Job* job) {
    job->next = nullptr;
    if (tail_ != nullptr)
        tail_->next = job;
    else
        head_ = job;
    tail_ = job;
    ++queued_;
}

// A queued job that neither a woken thread on its way nor one of the
// `taking` threads under the lock will take wakes the thread that went idle
// last; with every thread busy, the first to finish takes it.
BlockingPool::Idle* BlockingPool::wake_for_job_locked(std::size_t taking) {
    if (queued_ <= looking_ + taking || idle_.empty()) return nullptr;
    Idle* wake = idle_.back();
    idle_.pop_back();
    wake->woken = true;
    ++looking_;
    return wake;
}

void BlockingPool::enqueue(Job* job) {
    Idle* wake = nullptr;
    {
        std::lock_guard lock(mutex_);
        push_locked(job);
        wake = wake_for_job_locked(0);
    }
    // Outside the lock, so the woken thread does not wait for it.
    if (wake != nullptr) wake->wake.notify_one();
}

void BlockingPool::schedule(Clock::time_point at, Job* job) {
    Idle* wake = nullptr;
    {
        std::unique_lock lock(mutex_);
        if (joining_) {
            // A job of a joining pool queues one: join waits for no time.
            lock.unlock();
            enqueue(job);
            return;
        }
        const bool earliest = delayed_.empty() || at < delayed_.front().at;
        try {
            delayed_.push_back({at, next_seq_++, job});
        } catch (...) {
            lock.unlock();
            finish(job, false);
            throw;
        }
        std::push_heap(delayed_.begin(), delayed_.end(), later);
        if (keeper_ != nullptr) {
            // The keeper re-arms only for a job earlier than its deadline.
            if (earliest) wake = keeper_;
        } else if (current_pool != this && !idle_.empty()) {
            // Appointed here, so a second post does not wake another.
            keeper_ = idle_.back();
            wake = keeper_;
        }
        // Posted by a job of this pool, or with no thread idle: the posting
        // thread, or the next to finish its job, looks at the delayed jobs
        // before it sleeps, and a paced task costs no wake of another.
    }
    // Not marked woken: the thread stays on the idle stack.
    if (wake != nullptr) wake->wake.notify_one();
}

void BlockingPool::promote_due_locked(std::vector<Idle*>& wakes) {
    if (delayed_.empty()) return;
    const auto now = Clock::now();
    if (delayed_.front().at > now) return;
    do {
        std::pop_heap(delayed_.begin(), delayed_.end(), later);
        push_locked(delayed_.back().job);
        delayed_.pop_back();
    } while (!delayed_.empty() && delayed_.front().at <= now);
    // The calling thread takes one itself.
    while (Idle* wake = wake_for_job_locked(1)) wakes.push_back(wake);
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
    std::vector<Idle*> wakes;  // threads to wake for due jobs, outside the lock
    std::unique_lock lock(mutex_);
    wakes.reserve(idle_.capacity());
    for (;;) {
        if (stopped_) return;
        promote_due_locked(wakes);
        if (!wakes.empty()) {
            lock.unlock();
            for (auto* wake : wakes) wake->wake.notify_one();
            wakes.clear();
            lock.lock();
            continue;
        }
        if (Job* job = pop_locked()) {
            lock.unlock();
            finish(job, true);
            lock.lock();
            continue;
        }
        if (joining_) return;
        wait_idle_locked(me, lock);
    }
}

void BlockingPool::wait_idle_locked(Idle& me, std::unique_lock<std::mutex>& lock) {
    me.woken = false;
    idle_.push_back(&me);
    // Only on going idle: a thread woken spuriously does not take the role
    // from the one about to come back for it.
    if (keeper_ == nullptr && !delayed_.empty()) keeper_ = &me;
    for (;;) {
        if (me.woken) {
            --looking_;  // counted by whoever woke this thread
            // Woken for a job: the role waits for the next thread to go idle.
            if (keeper_ == &me) keeper_ = nullptr;
            return;
        }
        if (keeper_ != &me) {
            me.wake.wait(lock);
            continue;
        }
        if (delayed_.empty()) {  // another thread took them on its way
            keeper_ = nullptr;
            continue;
        }
        const auto until = delayed_.front().at;
        if (Clock::now() >= until) {
            // Its own deadline woke it, not another thread: it leaves the
            // idle stack by itself and takes the job.
            std::erase(idle_, &me);
            keeper_ = nullptr;
            return;
        }
        me.wake.wait_until(lock, until);
    }
}

bool BlockingPool::executor_type::running_in_this_thread() const noexcept {
    return current_pool == pool_;
}

}  // namespace runtime
