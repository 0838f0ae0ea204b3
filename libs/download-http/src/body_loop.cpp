// The body loop. Granted bytes are gathered in a batch; a batch goes to the
// blocking pool as one positioned write while the next one is read, so the
// network thread neither writes nor waits for a write per grant. At most
// one write is in flight, so a transfer holds at most two batches and a
// chunk. Everything granted is written before the loop returns, and before
// it waits in the limiter's line (so the file is complete up to the bytes
// granted whenever the limiter holds the transfer).
#include "download_http/body_loop.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <mutex>
#include <span>
#include <utility>

#include "runtime/pending_op.hpp"

namespace download_http::body {

namespace {

// A batch held longer than this goes to the file even when small, once no
// write is in flight: a slow body still reaches the disk steadily.
constexpr std::chrono::milliseconds batch_age_limit{100};

// One positioned write running on the blocking pool.
struct InFlight {
    std::mutex mutex;
    bool done = false;                  // under mutex
    platform::FileResult<void> result;  // under mutex
    runtime::PendingOpPtr<> waiter;     // under mutex
    http_client::Bytes buffer;          // owned by the job while it runs
    std::int64_t end = 0;               // the position after it

    bool finished() {
        std::lock_guard lock(mutex);
        return done;
    }
};

class BodyLoop {
  public:
    BodyLoop(runtime::StopScope& scope, http_client::Response& response, const BodyTarget& target,
             const ProgressFn& progress)
        : scope_(scope),
          response_(response),
          t_(target),
          progress_(progress),
          counted_(target.position),
          written_(target.position),
          batch_start_(target.position) {}

    asio::awaitable<BodyResult> run();

  private:
    asio::awaitable<BodyResult> end(BodyEnd end);
    // Waits for the write in flight; false when it failed.
    asio::awaitable<bool> settle();
    // Starts writing the batch (after the write in flight has ended).
    asio::awaitable<bool> submit();
    // Writes everything granted and waits for it.
    asio::awaitable<bool> drain();

    bool batch_due() const {
        if (batch_.empty()) return false;
        if (batch_.size() >= write_batch_bytes) return true;
        return std::chrono::steady_clock::now() - batch_since_ >= batch_age_limit &&
               (!in_flight_ || in_flight_->finished());
    }

    runtime::StopScope& scope_;
    http_client::Response& response_;
    const BodyTarget& t_;
    const ProgressFn& progress_;

    std::int64_t counted_;      // granted: on disk, in flight or in the batch
    std::int64_t written_;      // on disk
    std::int64_t batch_start_;  // the position of the batch's first byte
    http_client::Bytes batch_;
    http_client::Bytes spare_;  // the last written batch's buffer, for reuse
    std::chrono::steady_clock::time_point batch_since_{};
    std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
    std::shared_ptr<InFlight> in_flight_;
    http_client::TransportError transport_;
    platform::FileError file_error_;
};

asio::awaitable<bool> BodyLoop::settle() {
    if (!in_flight_) co_return true;
    auto job = in_flight_;
    auto start = [job](runtime::PendingOpPtr<> op) {
        std::unique_lock lock(job->mutex);
        if (job->done) {
            lock.unlock();
            op->complete({});
            return;
        }
        job->waiter = std::move(op);  // a write is never abandoned halfway
    };
    co_await runtime::suspend<>(std::move(start));
    in_flight_.reset();
    if (!job->result) {
        file_error_ = job->result.error();
        co_return false;
    }
    written_ = job->end;
    if (t_.on_written) t_.on_written(written_);
    spare_ = std::move(job->buffer);
    co_return true;
}

asio::awaitable<bool> BodyLoop::submit() {
    const bool settled = co_await settle();
    if (!settled) co_return false;
    if (batch_.empty()) co_return true;
    auto job = std::make_shared<InFlight>();
    job->buffer = std::move(batch_);
    job->end = batch_start_ + static_cast<std::int64_t>(job->buffer.size());
    batch_ = std::move(spare_);
    batch_.clear();
    batch_start_ = job->end;
    in_flight_ = job;
    asio::post(t_.blocking, [job, file = t_.file,
                             offset = job->end - static_cast<std::int64_t>(job->buffer.size())] {
        auto result = file->write_all_at(offset, std::span<const std::byte>(job->buffer));
        runtime::PendingOpPtr<> waiter;
        {
            std::lock_guard lock(job->mutex);
            job->result = std::move(result);
            job->done = true;
            waiter = std::move(job->waiter);
        }
        if (waiter) waiter->complete({});
    });
    co_return true;
}

asio::awaitable<bool> BodyLoop::drain() {
    const bool submitted = co_await submit();
    if (!submitted) co_return false;
    co_return co_await settle();
}

asio::awaitable<BodyResult> BodyLoop::end(BodyEnd end) {
    // (No co_await inside && or ||: g++ 12 miscompiles it.)
    if (end != BodyEnd::WriteFailed) {
        const bool drained = co_await drain();
        if (!drained) end = BodyEnd::WriteFailed;
    }
    if (end == BodyEnd::WriteFailed) (void)co_await settle();  // never leave a write behind
    BodyResult result;
    result.end = end;
    result.position = written_;
    result.transport = transport_;
    result.file_error = file_error_;
    co_return result;
}

asio::awaitable<BodyResult> BodyLoop::run() {
    for (;;) {
        if (scope_.stop_requested()) co_return co_await end(BodyEnd::Stopped);
        if (batch_due()) {
            const bool submitted = co_await submit();
            if (!submitted) co_return co_await end(BodyEnd::WriteFailed);
        }

        scope_.set_deadline_after(t_.idle_limit);
        auto read = co_await scope_.wait(response_.next_chunk());
        const bool timed_out = scope_.deadline_passed();
        scope_.clear_deadline();
        // Looked at first: after a stop nothing more is read or written, even
        // when a chunk came in the same instant.
        if (scope_.stop_requested()) co_return co_await end(BodyEnd::Stopped);
        if (!read || (timed_out && !*read)) co_return co_await end(BodyEnd::IdleTimeout);
        if (!*read) {
            transport_ = read->error();
            co_return co_await end(BodyEnd::ReadFailed);
        }
        if (!**read) co_return co_await end(BodyEnd::Finished);

        http_client::Bytes chunk = std::move(***read);
        std::size_t done = 0;
        while (done < chunk.size()) {
            const auto want = static_cast<std::uint64_t>(chunk.size() - done);
            auto grant = bandwidth::try_acquire(*t_.limiter, t_.download, t_.lane, want);
            if (!grant) {
                // The limiter holds us: what was granted goes to disk first.
                const bool drained = co_await drain();
                if (!drained) co_return co_await end(BodyEnd::WriteFailed);
                grant = co_await scope_.wait(
                    bandwidth::acquire(t_.limiter, t_.download, t_.lane, want));
                // Only the stop ends a grant wait; the chunk's rest is dropped
                // and the transfer ends here.
                if (!grant) co_return co_await end(BodyEnd::Stopped);
            }
            const auto n = static_cast<std::size_t>(*grant);
            if (t_.last_byte && counted_ + static_cast<std::int64_t>(n) - 1 > *t_.last_byte)
                co_return co_await end(BodyEnd::Overrun);
            if (batch_.empty()) batch_since_ = std::chrono::steady_clock::now();
            if (batch_.capacity() == 0) batch_.reserve(write_batch_bytes + 64 * 1024);
            batch_.insert(batch_.end(), chunk.begin() + static_cast<std::ptrdiff_t>(done),
                          chunk.begin() + static_cast<std::ptrdiff_t>(done + n));
            counted_ += static_cast<std::int64_t>(n);
            done += n;
            if (batch_.size() >= write_batch_bytes) {
                const bool submitted = co_await submit();
                if (!submitted) co_return co_await end(BodyEnd::WriteFailed);
            }
        }

        // Its bytes are in the batch: the buffer carries later body bytes.
        response_.recycle(std::move(chunk));

        if (progress_ &&
            std::chrono::steady_clock::now() - last_progress_ >= t_.progress_interval) {
            co_await scope_.shielded(progress_(counted_));
            last_progress_ = std::chrono::steady_clock::now();
        }
    }
}

}  // namespace

asio::awaitable<BodyResult> run_body(runtime::StopScope& scope, http_client::Response& response,
                                     const BodyTarget& target, const ProgressFn& progress) {
    BodyLoop loop(scope, response, target, progress);
    co_return co_await loop.run();
}

}  // namespace download_http::body
