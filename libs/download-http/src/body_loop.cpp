// The body loop. Granted bytes are gathered in a batch; a batch goes to the
// blocking pool as positioned writes while the next one is read, so the
// network thread neither writes nor waits for a write per grant. A batch is
// the received buffers themselves (a large chunk granted whole is moved in,
// not copied; a chunk granted in large pieces is written from where it is
// and moved in with its last piece; small pieces are copied into room the
// batch's last buffer or a kept buffer has, never into a new one, which
// would hold more than the chunk it spares), and its buffers go back to
// the response once written. At most one write is in flight, so a transfer holds at most two
// batches and a chunk. Everything granted is written before the loop
// returns, and its write starts before the loop waits in the limiter's
// line: on the steady clock it runs during the wait (the file is complete
// up to the bytes granted a write's time after the limiter holds the
// transfer), on a clock moved by hand it ends before the wait.
// The buffers the loop holds count against the response's body budget until
// they go back; while that budget is spent, a batch goes to the file as soon
// as the write before it is done instead of growing to its size.
// With a pacing pool, what is granted while the limiter holds the loop on
// the steady clock goes out in steps instead (see Paced), so the loop sleeps
// several of the limiter's pauses at a time and the file still grows by one
// pause's share at a time, to its last byte.
#include "download_http/body_loop.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <deque>
#include <mutex>
#include <span>
#include <utility>

#include "runtime/pending_op.hpp"

namespace download_http::body {

namespace {

// A batch held longer than this goes to the file even when small, once no
// write is in flight: a slow body still reaches the disk steadily.
constexpr std::chrono::milliseconds batch_age_limit{100};
// A granted piece smaller than this is copied into the batch's last buffer
// when it fits: a buffer is not worth holding for a few bytes.
constexpr std::size_t copy_below = 32 * 1024;
// The buffers a batch may hold are bounded by their room (twice the batch
// size, and never more than `batch_room_limit`) rather than their bytes, so
// that partly filled buffers cannot pile up.
constexpr std::size_t batch_room_limit = 1024 * 1024;
// A batch of this many buffers is written even when short of the batch size.
constexpr std::size_t batch_piece_limit = 16;
// A file to open (`open_file`) is opened once the first batch is due, or
// this long after the loop started when the body has not come by then, so
// that what comes before the file is recorded without waiting on a slow body.
constexpr std::chrono::milliseconds open_wait{50};

// Received bytes waiting to be written, in file order.
struct Batch {
    std::vector<std::span<const std::byte>> spans;  // what to write, in order
    // The buffers the spans point into, kept until written (a chunk whose
    // first pieces went out in earlier batches is held by the loop until
    // its last piece joins a batch).
    std::vector<http_client::Bytes> pieces;
    std::size_t bytes = 0;
    std::size_t room = 0;  // the pieces' capacities

    bool empty() const { return bytes == 0; }
};

// One positioned write running on the blocking pool.
struct InFlight {
    std::mutex mutex;
    bool done = false;                                         // under mutex
    platform::FileResult<void> result;                         // under mutex
    runtime::PendingOpPtr<> waiter;                            // under mutex
    std::vector<std::span<const std::byte>> spans;             // read by the job while it runs
    std::vector<http_client::Bytes> pieces;                    // owned by the job while it runs
    std::int64_t start = 0;                                    // the position of the first byte
    std::int64_t end = 0;                                      // the position after it
    const std::function<void(std::int64_t)>* after = nullptr;  // once the write succeeded
    bool after_ran = false;                                    // under mutex
    // The loop's first write without a file: opens it first.
    const std::function<platform::FileResult<const platform::File*>()>* open = nullptr;
    const platform::File* opened = nullptr;  // under mutex: what `open` gave

    bool finished() {
        std::lock_guard lock(mutex);
        return done;
    }
};

// The bytes granted while the limiter holds the loop, written a step at a
// time on the blocking pool: each step's job posts the next one at its
// time, so the pool thread that wrote a step is the one that sleeps until
// the next, and the loop's own thread wakes only for the limiter's pause.
struct Paced : std::enable_shared_from_this<Paced> {
    Paced(runtime::BlockingExecutor pool, const platform::File* file, StreamDigest* digest,
          std::int64_t position)
        : pool(pool), file(file), digest(digest), position(position), written(position) {}

    const runtime::BlockingExecutor pool;
    const platform::File* const file;
    StreamDigest* const digest;

    std::mutex mutex;
    // Everything below is under mutex.
    std::deque<std::span<const std::byte>> spans;  // to write, in file order
    std::size_t queued = 0;                        // their bytes
    std::int64_t position;                         // of the first of them
    std::int64_t written;                          // every byte before it is on disk
    // The buffers the spans point into, each with the position after its
    // last byte, and those written past, for the loop to take back.
    std::deque<std::pair<std::int64_t, http_client::Bytes>> holding;
    std::vector<http_client::Bytes> done;
    // The file is written at `rate` from `origin` on, when `origin_position`
    // was next: each step writes what is due by then, so a late step does
    // not leave the file behind for good, and none runs ahead of the rate.
    std::uint64_t rate = 0;
    std::chrono::steady_clock::time_point origin{};
    std::int64_t origin_position = 0;
    std::chrono::steady_clock::duration interval{};  // between steps
    std::chrono::steady_clock::time_point due{};     // the next step's time
    bool scheduled = false;                          // a step's job is posted
    bool running = false;                            // a step's job writes
    bool hurry = false;                              // write what is left at once
    // A job posted for a later step is moot once a hurried one replaced it.
    std::uint64_t generation = 0;
    std::optional<platform::FileError> error;
    runtime::PendingOpPtr<> waiter;  // waits for everything queued to be written

    bool idle() const { return !scheduled && !running; }
    bool settled() const { return idle() && (queued == 0 || error); }

    // Under mutex: posts the next step, at once or at `at`.
    void post_locked(std::optional<std::chrono::steady_clock::time_point> at) {
        scheduled = true;
        auto job = [self = shared_from_this(), gen = generation] { self->run_step(gen); };
        if (at) {
            pool.post_at(*at, std::move(job));
        } else {
            asio::post(pool, std::move(job));
        }
    }

    void run_step(std::uint64_t gen) {
        std::unique_lock lock(mutex);
        if (gen != generation) return;  // a hurried job took over
        scheduled = false;
        running = true;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            std::size_t take = queued;
            if (!hurry) {
                const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(now - origin).count(),
                    0));
                // In two parts, so that no product overflows.
                const auto due_bytes = static_cast<std::int64_t>(rate / 1'000'000 * us +
                                                                 rate % 1'000'000 * us / 1'000'000);
                const auto owed = due_bytes - (position - origin_position);
                take = static_cast<std::size_t>(
                    std::clamp<std::int64_t>(owed, 0, static_cast<std::int64_t>(queued)));
            }
            if (error) take = 0;
            std::vector<std::span<const std::byte>> part;
            for (std::size_t left = take; left > 0;) {
                auto& front = spans.front();
                const auto n = std::min(front.size(), left);
                part.push_back(front.first(n));
                left -= n;
                if (n == front.size()) {
                    spans.pop_front();
                } else {
                    front = front.subspan(n);
                }
            }
            const auto at = position;
            position += static_cast<std::int64_t>(take);
            queued -= take;
            if (take > 0) {
                lock.unlock();
                auto result = file->write_all_at(at, part);
                if (result && digest)
                    for (const auto& span : part) digest->update(span);
                lock.lock();
                if (!result) {
                    error = result.error();
                } else {
                    written = at + static_cast<std::int64_t>(take);
                    while (!holding.empty() && holding.front().first <= written) {
                        done.push_back(std::move(holding.front().second));
                        holding.pop_front();
                    }
                }
            }
            if (error || queued == 0) break;
            if (hurry) continue;
            // On a steady cadence: a step that ran late does not push the
            // later ones back, unless it is a whole step behind.
            due = std::max(due + interval, now);
            post_locked(due);
            break;
        }
        running = false;
        runtime::PendingOpPtr<> wake;
        if (settled()) wake = std::move(waiter);
        lock.unlock();
        if (wake) wake->complete({});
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
          batch_start_(target.position),
          budget_(response.budget()),
          file_(target.file),
          write_during_waits_(target.limiter->clock()->steady_time_of(0).has_value()) {}
    BodyLoop(const BodyLoop&) = delete;
    BodyLoop& operator=(const BodyLoop&) = delete;
    ~BodyLoop() {
        alive_.reset();
        if (open_timer_) open_timer_->cancel();
        if (budget_) budget_->release(charged_);
    }

    asio::awaitable<BodyResult> run();

  private:
    asio::awaitable<BodyResult> end(BodyEnd end);
    // Waits for the write in flight and the paced steps; false when one
    // failed.
    asio::awaitable<bool> settle();
    // The same for the write in flight alone.
    asio::awaitable<bool> settle_write();
    // Waits until every paced step is written, at once (or, without
    // `hurry`, each at its time); false when one failed.
    asio::awaitable<bool> settle_paced(bool hurry = true);
    // Hands the batch to the paced writer (the limiter holds the loop at
    // `rate`).
    asio::awaitable<bool> pace(std::uint64_t rate);
    // Takes back the buffers the paced steps have written past.
    void take_back_paced();
    // Starts writing the batch (after the write in flight has ended), first
    // opening the file when the loop has none; `after`, when given, runs in
    // the same job once the write succeeded.
    asio::awaitable<bool> submit(const std::function<void(std::int64_t)>* after = nullptr);
    // The same once no write is in flight: posts the batch's job.
    void start_write(const std::function<void(std::int64_t)>* after);
    // The body is slow to come and the file is still to open: it is opened
    // now, with whatever has come, unless a write already does it.
    void open_if_idle();
    // Writes everything granted and waits for it.
    asio::awaitable<bool> drain(const std::function<void(std::int64_t)>* after = nullptr);
    // Reports the granted count once the report interval has passed.
    asio::awaitable<void> report_if_due();

    // Adds the granted bytes [from, from + n) of `chunk`; may take the chunk.
    // `borrowed`: an earlier piece of this chunk is written from the chunk
    // itself, so the chunk must join a batch with its last piece.
    void gather(http_client::Bytes& chunk, std::size_t from, std::size_t n, bool& borrowed);
    void add_span(std::span<const std::byte> bytes);

    bool batch_full() const {
        return batch_.bytes >= t_.batch_bytes ||
               batch_.room >= std::min(2 * t_.batch_bytes, batch_room_limit) ||
               batch_.pieces.size() >= batch_piece_limit;
    }
    bool batch_due() const {
        if (batch_.empty()) return false;
        if (batch_full()) return true;
        // Written sooner, its buffers go back sooner.
        if (budget_ && budget_->full()) return true;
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
    Batch batch_;
    http_client::Bytes spare_;  // a written buffer kept for copied pieces
    std::chrono::steady_clock::time_point batch_since_{};
    std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
    // Opens a file still to open when the body is slow to come (open_wait);
    // its handler finds the loop through `alive_` only while it exists.
    std::optional<asio::steady_timer> open_timer_;
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);
    std::shared_ptr<InFlight> in_flight_;
    std::shared_ptr<Paced> paced_;  // once the limiter first held the loop
    http_client::TransportError transport_;
    platform::FileError file_error_;
    bool after_ran_ = false;
    // The response's budget, charged with the capacity of every buffer the
    // loop holds (`charged_`).
    std::shared_ptr<http_client::BodyBudget> budget_;
    std::size_t charged_ = 0;
    // The file written, once given or opened by the first write.
    const platform::File* file_ = nullptr;
    // The write of what was granted may still run while the loop waits in
    // the limiter's line: on the steady clock, not on a clock moved by hand,
    // where a test sees the file complete whenever the limiter holds it.
    const bool write_during_waits_;

    void take(const http_client::Bytes& chunk) {
        if (!budget_) return;
        budget_->charge(chunk.capacity());
        charged_ += chunk.capacity();
    }
    void hand_back(http_client::Bytes&& buffer) {
        if (budget_) {
            budget_->release(buffer.capacity());
            charged_ -= buffer.capacity();
        }
        response_.recycle(std::move(buffer));
    }
};

asio::awaitable<bool> BodyLoop::settle() {
    const bool paced = co_await settle_paced();
    if (!paced) co_return false;
    co_return co_await settle_write();
}

asio::awaitable<bool> BodyLoop::settle_paced(bool hurry) {
    if (!paced_) co_return true;
    auto paced = paced_;
    auto start = [paced, hurry](runtime::PendingOpPtr<> op) {
        std::unique_lock lock(paced->mutex);
        paced->hurry = hurry;
        if (paced->settled()) {
            lock.unlock();
            op->complete({});
            return;
        }
        paced->waiter = std::move(op);
        // A step waiting for its time is replaced by one that runs now; a
        // step that runs sees the hurry itself. (Bytes left with no step
        // ahead of them come only with an error, which is settled.)
        if (hurry && paced->scheduled && !paced->running) {
            ++paced->generation;
            paced->post_locked(std::nullopt);
        }
    };
    co_await runtime::suspend<>(std::move(start));
    std::optional<platform::FileError> error;
    {
        std::lock_guard lock(paced->mutex);
        paced->hurry = false;
        error = paced->error;
    }
    take_back_paced();
    if (error) {
        file_error_ = *error;
        co_return false;
    }
    co_return true;
}

void BodyLoop::take_back_paced() {
    std::vector<http_client::Bytes> done;
    std::int64_t written = 0;
    {
        std::lock_guard lock(paced_->mutex);
        done = std::move(paced_->done);
        paced_->done.clear();
        written = paced_->written;
    }
    for (auto& buffer : done) hand_back(std::move(buffer));
    if (written > written_) {
        written_ = written;
        if (t_.on_written) t_.on_written(written_);
    }
}

asio::awaitable<bool> BodyLoop::pace(std::uint64_t rate) {
    // The paced steps follow whatever was written before them.
    const bool settled = co_await settle_write();
    if (!settled) co_return false;
    if (!paced_) paced_ = std::make_shared<Paced>(*t_.pacing, file_, t_.digest, batch_start_);
    take_back_paced();
    if (batch_.empty()) co_return true;
    bool failed = false;
    {
        std::lock_guard lock(paced_->mutex);
        failed = paced_->error.has_value();
        if (!failed) {
            const auto now = std::chrono::steady_clock::now();
            paced_->interval = std::chrono::milliseconds(bandwidth::head_pause_ms(rate));
            // Nothing of the paced writer is in flight when the batch is
            // not next in the file: a write of the loop's came between.
            if (paced_->idle() && paced_->queued == 0) paced_->position = batch_start_;
            // Starting again, or at a new rate: the first step writes one
            // step's share at once, as a grant's own write would.
            if (paced_->idle() || paced_->rate != rate) {
                paced_->rate = rate;
                paced_->origin = now - paced_->interval;
                paced_->origin_position = paced_->position;
            }
            for (const auto& span : batch_.spans) paced_->spans.push_back(span);
            paced_->queued += batch_.bytes;
            const auto end = batch_start_ + static_cast<std::int64_t>(batch_.bytes);
            for (auto& piece : batch_.pieces) paced_->holding.emplace_back(end, std::move(piece));
            if (paced_->idle()) {
                paced_->due = now;
                paced_->post_locked(std::nullopt);
            }
        }
    }
    if (failed) {
        (void)co_await settle_paced();
        co_return false;
    }
    batch_start_ += static_cast<std::int64_t>(batch_.bytes);
    batch_ = Batch{};
    co_return true;
}

asio::awaitable<bool> BodyLoop::settle_write() {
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
    if (job->opened) file_ = job->opened;
    if (!job->result) {
        file_error_ = job->result.error();
        co_return false;
    }
    written_ = job->end;
    after_ran_ = after_ran_ || job->after_ran;
    if (t_.on_written) t_.on_written(written_);
    for (auto& piece : job->pieces) {
        if (spare_.capacity() == 0 && piece.capacity() >= 2 * copy_below) {
            spare_ = std::move(piece);
            spare_.clear();
        } else {
            hand_back(std::move(piece));
        }
    }
    co_return true;
}

void BodyLoop::add_span(std::span<const std::byte> bytes) {
    // Pieces of one buffer that follow each other go out as one write.
    if (!batch_.spans.empty()) {
        auto& last = batch_.spans.back();
        if (last.data() + last.size() == bytes.data()) {
            last = std::span<const std::byte>(last.data(), last.size() + bytes.size());
            return;
        }
    }
    batch_.spans.push_back(bytes);
}

void BodyLoop::gather(http_client::Bytes& chunk, std::size_t from, std::size_t n, bool& borrowed) {
    if (batch_.empty()) batch_since_ = std::chrono::steady_clock::now();
    batch_.bytes += n;
    auto* tail = batch_.pieces.empty() ? nullptr : &batch_.pieces.back();
    const bool room = (tail && tail->capacity() - tail->size() >= n) || spare_.capacity() >= n;
    if (borrowed || n >= copy_below || !room) {
        // Written from the chunk itself; the chunk joins the batch with its
        // last piece and stays where it is until then.
        add_span(std::span<const std::byte>(chunk).subspan(from, n));
        if (from + n == chunk.size()) {
            batch_.room += chunk.capacity();
            batch_.pieces.push_back(std::move(chunk));
        } else {
            borrowed = true;
        }
        return;
    }
    const auto first = chunk.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = first + static_cast<std::ptrdiff_t>(n);
    if (tail && tail->capacity() - tail->size() >= n) {
        // Appending within the capacity moves nothing a span points at.
        const auto at = tail->size();
        tail->insert(tail->end(), first, last);
        add_span(std::span<const std::byte>(*tail).subspan(at, n));
        return;
    }
    http_client::Bytes buffer = std::move(spare_);
    buffer.clear();
    buffer.insert(buffer.end(), first, last);
    batch_.room += buffer.capacity();
    add_span(std::span<const std::byte>(buffer));
    batch_.pieces.push_back(std::move(buffer));
}

asio::awaitable<bool> BodyLoop::submit(const std::function<void(std::int64_t)>* after) {
    const bool settled = co_await settle();
    if (!settled) co_return false;
    start_write(after);
    co_return true;
}

void BodyLoop::open_if_idle() {
    if (!file_ && !in_flight_) start_write(nullptr);
}

void BodyLoop::start_write(const std::function<void(std::int64_t)>* after) {
    if (batch_.empty() && file_) return;
    auto job = std::make_shared<InFlight>();
    job->after = after;
    job->spans = std::move(batch_.spans);
    job->pieces = std::move(batch_.pieces);
    job->start = batch_start_;
    job->end = batch_start_ + static_cast<std::int64_t>(batch_.bytes);
    batch_ = Batch{};
    batch_start_ = job->end;
    if (!file_) job->open = &t_.open_file;
    in_flight_ = job;
    asio::post(t_.blocking, [job, file = file_, digest = t_.digest] {
        const platform::File* target = file;
        const platform::File* opened = nullptr;
        platform::FileResult<void> result;
        if (!target) {
            platform::FileResult<const platform::File*> got =
                std::unexpected(platform::FileError{platform::FileErrorKind::Other, 0});
            if (*job->open) got = (*job->open)();
            if (got) {
                target = opened = *got;
            } else {
                result = std::unexpected(got.error());
            }
        }
        if (result && !job->spans.empty()) result = target->write_all_at(job->start, job->spans);
        if (result && digest)
            for (const auto& span : job->spans) digest->update(span);
        const bool after = result && job->after && *job->after;
        if (after) (*job->after)(job->end);
        runtime::PendingOpPtr<> waiter;
        {
            std::lock_guard lock(job->mutex);
            job->result = std::move(result);
            job->after_ran = after;
            job->opened = opened;
            job->done = true;
            waiter = std::move(job->waiter);
        }
        if (waiter) waiter->complete({});
    });
}

asio::awaitable<bool> BodyLoop::drain(const std::function<void(std::int64_t)>* after) {
    const bool submitted = co_await submit(after);
    if (!submitted) co_return false;
    co_return co_await settle();
}

asio::awaitable<BodyResult> BodyLoop::end(BodyEnd end) {
    // (No co_await inside && or ||: g++ 12 miscompiles it.)
    if (end == BodyEnd::Finished && paced_) {
        // The last bytes keep the pace: written at once, the steps still
        // owed would all land in the last second.
        const auto rate = bandwidth::current_limit(*t_.limiter);
        bool kept = true;
        if (rate) kept = co_await pace(*rate);
        if (kept) kept = co_await settle_paced(false);
        if (!kept) end = BodyEnd::WriteFailed;
    }
    if (end != BodyEnd::WriteFailed) {
        const auto* after = end == BodyEnd::Finished ? &t_.after_last_write : nullptr;
        const bool drained = co_await drain(after);
        if (!drained) end = BodyEnd::WriteFailed;
    }
    if (end == BodyEnd::WriteFailed) (void)co_await settle();  // never leave a write behind
    BodyResult result;
    result.end = end;
    result.position = written_;
    result.transport = transport_;
    result.file_error = file_error_;
    result.finished_after_write = after_ran_;
    result.opened = file_ != nullptr;
    co_return result;
}

asio::awaitable<BodyResult> BodyLoop::run() {
    if (!file_) {
        // On the loop's own executor, so its handler never runs beside the loop.
        open_timer_.emplace(co_await asio::this_coro::executor, open_wait);
        open_timer_->async_wait([this, alive = std::weak_ptr<char>(alive_)](std::error_code e) {
            if (!e && !alive.expired()) open_if_idle();
        });
    }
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
        take(chunk);
        bool borrowed = false;
        std::size_t done = 0;
        const std::size_t chunk_size = chunk.size();
        while (done < chunk_size) {
            const auto want = static_cast<std::uint64_t>(chunk_size - done);
            auto grant = bandwidth::try_acquire(*t_.limiter, t_.download, t_.lane, want);
            const bool waited = !grant;
            if (!grant) {
                if (t_.on_limit_hold) t_.on_limit_hold();
                // The limiter holds us: what was granted goes to disk first.
                // On the steady clock its write runs while we wait in line
                // (a head's pause is far longer than a write): waiting for
                // it first would cost a wake-up per grant wait.
                bool sent = false;
                const auto rate = bandwidth::current_limit(*t_.limiter);
                const bool paced = write_during_waits_ && t_.pacing && file_ && rate;
                if (paced) {
                    sent = co_await pace(*rate);
                } else if (write_during_waits_) {
                    sent = co_await submit();
                } else {
                    sent = co_await drain();
                }
                if (!sent) co_return co_await end(BodyEnd::WriteFailed);
                grant = co_await scope_.wait(
                    bandwidth::acquire(t_.limiter, t_.download, t_.lane, want, paced));
                // Only the stop ends a grant wait; the chunk's rest is dropped
                // and the transfer ends here.
                if (!grant) co_return co_await end(BodyEnd::Stopped);
            }
            const auto n = static_cast<std::size_t>(*grant);
            if (t_.last_byte && counted_ + static_cast<std::int64_t>(n) - 1 > *t_.last_byte)
                co_return co_await end(BodyEnd::Overrun);
            gather(chunk, done, n, borrowed);  // may take the chunk
            counted_ += static_cast<std::int64_t>(n);
            done += n;
            if (batch_full()) {
                const bool submitted = co_await submit();
                if (!submitted) co_return co_await end(BodyEnd::WriteFailed);
            }
            // Under a low limit one chunk can take many seconds of grants.
            if (waited && done < chunk_size) co_await report_if_due();
        }

        // Its bytes are in the batch (copied, or the buffer itself went in):
        // a buffer left here carries later body bytes. (A chunk granted
        // whole or borrowed from is gone; the stops above leave it alive
        // until the batches pointing into it are written.)
        if (chunk.capacity() != 0) hand_back(std::move(chunk));

        co_await report_if_due();
    }
}

asio::awaitable<void> BodyLoop::report_if_due() {
    if (!progress_ || std::chrono::steady_clock::now() - last_progress_ < t_.progress_interval)
        co_return;
    co_await scope_.shielded(progress_(counted_));
    last_progress_ = std::chrono::steady_clock::now();
}

}  // namespace

asio::awaitable<BodyResult> run_body(runtime::StopScope& scope, http_client::Response& response,
                                     const BodyTarget& target, const ProgressFn& progress) {
    BodyLoop loop(scope, response, target, progress);
    co_return co_await loop.run();
}

}  // namespace download_http::body
