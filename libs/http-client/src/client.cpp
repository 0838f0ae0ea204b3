// curl multi handle driven by Asio. Every curl call on a handle that has
// been added to the multi runs on the engine's strand; callers reach it only
// through posted work and complete through posts to their own executor, so
// a coroutine never resumes inside a curl callback. Body bytes wait in a
// queue under the transfer's own mutex, so a reader takes what is buffered
// without a trip through the strand.
#include "http_client/client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace http_client::detail {

namespace {

struct Head {
    int status = 0;
    Headers headers;
    std::string http_version;
    std::optional<RemoteEndpoint> remote;
    std::string effective_url;
};

using HeadResult = std::expected<Head, TransportError>;
using ChunkResult = std::expected<std::optional<Bytes>, TransportError>;

// How a waiter is woken: `Dispatch` may resume it on this thread at once,
// which the engine allows only when no curl call is on the stack.
enum class Resume { Post, Dispatch };

template <class R>
using Completion = std::move_only_function<void(R, Resume)>;

TransportError aborted_error() { return TransportError{TransportErrorKind::Aborted, 0, {}}; }

// curl percent-decodes the proxy's user name and password: without escaping
// '%' a password holding "%41" would reach the proxy as "A".
std::string escape_percent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '%') {
            out += "%25";
        } else {
            out += c;
        }
    }
    return out;
}

// Why a body reader is woken.
enum class Wakeup { Data, Cancelled, ConcurrentRead };

// A one-shot callable kept in place: waking a body reader must not
// allocate. Sized for an Asio completion handler and its executor.
class Waker {
  public:
    Waker() = default;
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    Waker(Waker&& other) noexcept { take(other); }
    Waker& operator=(Waker&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    ~Waker() { reset(); }

    template <class F>
    void emplace(F f) {
        static_assert(sizeof(F) <= kSize && alignof(F) <= alignof(std::max_align_t),
                      "the handler does not fit the waker");
        reset();
        ::new (static_cast<void*>(storage_)) F(std::move(f));
        ops_ = &kOps<F>;
    }
    explicit operator bool() const { return ops_ != nullptr; }
    // Calls it once and empties the waker.
    void operator()(Wakeup why, Resume how) {
        Waker local(std::move(*this));
        local.ops_->call(local.storage_, why, how);
    }

  private:
    static constexpr std::size_t kSize = 128;
    struct Ops {
        void (*call)(void*, Wakeup, Resume);
        void (*move_to)(void* from, void* to);
        void (*destroy)(void*);
    };
    template <class F>
    static constexpr Ops kOps{
        [](void* p, Wakeup why, Resume how) { (*static_cast<F*>(p))(why, how); },
        [](void* from, void* to) {
            ::new (to) F(std::move(*static_cast<F*>(from)));
            static_cast<F*>(from)->~F();
        },
        [](void* p) { static_cast<F*>(p)->~F(); }};

    void take(Waker& other) {
        if (!other.ops_) return;
        other.ops_->move_to(other.storage_, storage_);
        ops_ = std::exchange(other.ops_, nullptr);
    }
    void reset() {
        if (ops_) std::exchange(ops_, nullptr)->destroy(storage_);
    }

    alignas(std::max_align_t) unsigned char storage_[kSize];
    const Ops* ops_ = nullptr;
};

// First-in first-out buffers; reuses its slots, so it stops allocating once
// it has grown to the most buffers ever queued at once.
class BufferQueue {
  public:
    bool empty() const { return count_ == 0; }
    Bytes& back() { return slots_[(head_ + count_ - 1) % slots_.size()]; }
    void push(Bytes b) {
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) % slots_.size()] = std::move(b);
        ++count_;
    }
    Bytes pop() {
        Bytes out = std::move(slots_[head_]);
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return out;
    }

  private:
    void grow() {
        std::vector<Bytes> bigger(std::max<std::size_t>(4, slots_.size() * 2));
        for (std::size_t i = 0; i < count_; ++i)
            bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_ = std::move(bigger);
        head_ = 0;
    }
    std::vector<Bytes> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// What a client shares with the clients made from it with pools of their
// own: the host name cache (each pool would otherwise resolve every name
// again) and the multi handles of pools that went empty, which the next
// such client takes instead of making one (a run's client each time). Its
// users run on several threads: curl takes these locks around every access
// of the cache.
class NameCache {
  public:
    NameCache() : share_(curl_share_init()) {
        if (!share_) return;
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &NameCache::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &NameCache::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, static_cast<void*>(this));
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    NameCache(const NameCache&) = delete;
    NameCache& operator=(const NameCache&) = delete;
    // Every easy handle that used it is cleaned up first: each holds it.
    ~NameCache() {
        for (CURLM* multi : spare_) curl_multi_cleanup(multi);
        for (CURL* easy : spare_easy_) curl_easy_cleanup(easy);
        if (share_) curl_share_cleanup(share_);
    }
    CURLSH* handle() const { return share_; }

    // A multi handle that holds no transfer and no connection, or none.
    CURLM* take_spare() {
        std::lock_guard lock(spare_mutex_);
        if (spare_.empty()) return nullptr;
        CURLM* multi = spare_.back();
        spare_.pop_back();
        return multi;
    }
    // Kept for the next pool, or cleaned up when enough are kept.
    void give_spare(CURLM* multi) {
        {
            std::lock_guard lock(spare_mutex_);
            if (spare_.size() < kMostSpare) {
                spare_.push_back(multi);
                return;
            }
        }
        curl_multi_cleanup(multi);
    }

    // An easy handle set back to curl's defaults, or none: a reset costs a
    // request less than making a handle and cleaning it up.
    CURL* take_easy() {
        std::lock_guard lock(spare_mutex_);
        if (spare_easy_.empty()) return nullptr;
        CURL* easy = spare_easy_.back();
        spare_easy_.pop_back();
        return easy;
    }
    // One that is in no multi handle any more: reset (its options go back
    // to curl's defaults; it stays on this share) and kept for the next
    // request, or cleaned up when enough are kept.
    void give_easy(CURL* easy) {
        curl_easy_reset(easy);
        {
            std::lock_guard lock(spare_mutex_);
            if (spare_easy_.size() < kMostSpareEasy) {
                spare_easy_.push_back(easy);
                return;
            }
        }
        curl_easy_cleanup(easy);
    }

  private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
        static_cast<NameCache*>(userp)->mutexes_[index(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* userp) {
        static_cast<NameCache*>(userp)->mutexes_[index(data)].unlock();
    }
    static std::size_t index(curl_lock_data data) {
        const auto i = static_cast<std::size_t>(data);
        return i < kKinds ? i : 0;
    }
    static constexpr std::size_t kKinds = CURL_LOCK_DATA_LAST;
    // About what one network thread's runs use at once (some 6 KiB each).
    static constexpr std::size_t kMostSpare = 8;
    // About the requests a family runs at once.
    static constexpr std::size_t kMostSpareEasy = 16;
    CURLSH* share_;
    std::mutex mutexes_[kKinds];
    std::mutex spare_mutex_;
    std::vector<CURLM*> spare_;      // under spare_mutex_
    std::vector<CURL*> spare_easy_;  // under spare_mutex_
};

class Transfer : public std::enable_shared_from_this<Transfer> {
  public:
    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // Never in a multi handle here: the engine removes it first.
    ~Transfer() {
        if (budget) budget->release(held);
        if (easy) {
            if (names) {
                names->give_easy(easy);
            } else {
                curl_easy_cleanup(easy);
            }
        }
        curl_slist_free_all(header_list);
    }

    // Outlives `easy`, which may use it.
    std::shared_ptr<NameCache> names;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    Engine* engine = nullptr;
    // Counts the buffers in `queue` and `pool` (none: nothing counts them).
    std::shared_ptr<BodyBudget> budget;
    bool via_proxy = false;
    // Water marks of the body queue: curl is paused once `high_water` bytes
    // wait, and resumed when the reader has taken them below `low_water`.
    std::size_t high_water = 0;
    std::size_t low_water = 0;
    std::size_t pool_limit = 0;  // spare buffers kept for reuse
    // Capacity of each body buffer; curl's writes fill one before the next.
    std::size_t chunk_capacity = 0;
    // Body bytes the head announced (Content-Length) that curl has not
    // handed over yet; none when unknown. A buffer is made no larger.
    std::optional<std::size_t> body_left;

    // Everything below is touched on the strand only.
    bool active = false;  // added to the multi and not yet removed
    bool started = false;
    // GET or HEAD: may go out once more when a kept connection failed it
    // before any line of its answer came (`resend_fresh`).
    bool idempotent = false;
    bool request_sent = false;  // curl had a connection for it and was to send it
    bool sent_again = false;

    // Header block being collected; a 1xx block is thrown away.
    bool head_delivered = false;
    bool have_status_line = false;
    bool any_head_line = false;  // a line of an answer head came, 1xx ones too
    int status = 0;
    std::string status_protocol;
    Headers headers;
    std::optional<Completion<HeadResult>> head_waiter;
    std::uint64_t head_waiter_id = 0;
    // The head (or the failure) on its way to the waiter, handed over once
    // curl has returned.
    std::optional<HeadResult> head_result;

    // The body, shared with the reader: everything below is guarded by
    // `mutex`, which is never held across a curl call or a completion.
    std::mutex mutex;
    BufferQueue queue;
    std::vector<Bytes> pool;
    std::size_t buffered = 0;    // bytes in `queue`
    std::size_t held = 0;        // capacity of the buffers in `queue` and `pool`
    bool paused = false;         // curl holds a write back (CURL_WRITEFUNC_PAUSE)
    bool resume_posted = false;  // an unpause is on its way to the strand
    bool finished = false;       // the body ended cleanly
    std::optional<TransportError> error;
    Waker reader;
    std::uint64_t reader_id = 0;

    // Under `mutex`: a buffer for `n` more bytes at the queue's end.
    Bytes& tail_for(std::size_t n) {
        if (!queue.empty() && queue.back().size() + n <= queue.back().capacity())
            return queue.back();
        Bytes b;
        if (!pool.empty() && pool.back().capacity() >= n) {
            b = std::move(pool.back());
            pool.pop_back();
        } else {
            b.reserve(
                std::max(body_left ? std::min(chunk_capacity, *body_left) : chunk_capacity, n));
            hold(b.capacity());
        }
        queue.push(std::move(b));
        return queue.back();
    }
    // Under `mutex`: keeps `b` for later bytes, or frees it. `counted`: it
    // came from the queue, so its capacity is in `held` already. While the
    // budget is spent it is freed: memory is then held only for bytes.
    void give_back(Bytes&& b, bool counted) {
        if (b.capacity() < chunk_capacity || pool.size() >= pool_limit ||
            (budget && budget->full())) {
            if (counted) let_go(b.capacity());
            return;
        }
        if (!counted) hold(b.capacity());
        b.clear();
        pool.push_back(std::move(b));
    }
    // Under `mutex`: drops what is buffered.
    void discard() {
        while (!queue.empty()) give_back(queue.pop(), true);
        buffered = 0;
    }
    // Under `mutex`: a buffer's capacity comes into the transfer's hands, or leaves them.
    void hold(std::size_t capacity) {
        held += capacity;
        if (budget) budget->charge(capacity);
    }
    void let_go(std::size_t capacity) {
        held -= capacity;
        if (budget) budget->release(capacity);
    }
    // Under `mutex`: over the budget, with bytes already waiting.
    bool over_budget() const { return buffered > 0 && budget && budget->full(); }
};

// Descriptors that must never be released or closed (see
// Engine::SocketWatch::forget): held for the life of the process, a few
// bytes each. Never moved once kept: a move goes through the descriptor's
// service, gone with its I/O context.
static void keep_unreleased(asio::posix::stream_descriptor descriptor) {
    static std::mutex mutex;
    static auto* kept = new std::deque<asio::posix::stream_descriptor>();
    std::lock_guard lock(mutex);
    kept->push_back(std::move(descriptor));
}

class Engine : public std::enable_shared_from_this<Engine> {
  public:
    using Strand = asio::strand<asio::any_io_executor>;

    Engine(asio::any_io_executor executor, ClientOptions options, std::shared_ptr<NameCache> names)
        : names_(std::move(names)),
          executor_(executor),
          strand_(asio::make_strand(std::move(executor))),
          timer_(strand_),
          options_(std::move(options)) {}

    ~Engine() {
        // No waiter can exist here: every pending operation holds the engine.
        for (auto& [easy, transfer] : active_) {
            curl_multi_remove_handle(multi_, easy);
            transfer->active = false;
        }
        active_.clear();
        if (multi_ && own_pool_ && sockets_.empty()) {
            // Nothing runs or is kept in it: the next pool takes it.
            curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, nullptr);
            curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, nullptr);
            curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
            curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
            names_->give_spare(std::exchange(multi_, nullptr));
        }
        if (multi_) curl_multi_cleanup(multi_);
        forget_left_watches();
    }

    // A pool of its own, made from another client's (with_own_pool).
    void mark_own_pool() { own_pool_ = true; }

    bool init(std::string& why) {
        global_init();
        if (!names_->handle()) {
            why = "curl_share_init failed";
            return false;
        }
        if (own_pool_) multi_ = names_->take_spare();
        if (!multi_) multi_ = curl_multi_init();
        if (!multi_) {
            why = "curl_multi_init failed";
            return false;
        }
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::socket_callback);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::timer_callback);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        wakes_.reserve(16);
        waking_.reserve(16);
        return true;
    }

    const Strand& strand() const { return strand_; }
    const ClientOptions& options() const { return options_; }
    const asio::any_io_executor& executor() const { return executor_; }
    const std::shared_ptr<NameCache>& names() const { return names_; }

    // Strand only: closes the kept connections (curl closes them in its
    // clean-up of the multi handle, which is then made anew) unless a
    // transfer is running. True when nothing is kept any more.
    bool close_pool() {
        if (!active_.empty()) return false;
        const bool kept = std::any_of(sockets_.begin(), sockets_.end(),
                                      [](const auto& entry) { return entry.second->ours; });
        if (!kept) return true;
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
        forget_left_watches();
        std::string why;
        return init(why);
    }
    std::uint64_t next_op_id() { return ++op_counter_; }

    std::optional<TransportError> configure(Transfer& t, const Request& request);
    // Sets the request's options on `t.easy`; what curl refused, if anything.
    std::optional<TransportError> set_options(Transfer& t, const Request& request,
                                              const BodyBuffers& buffers);

    // Strand only.
    void start(const std::shared_ptr<Transfer>& t, Completion<HeadResult> done, std::uint64_t id);
    void cancel_head(const std::shared_ptr<Transfer>& t, std::uint64_t id) {
        if (t->head_waiter && t->head_waiter_id == id) abort(*t);
    }
    void abort(Transfer& t) {
        {
            std::lock_guard lock(t.mutex);
            t.discard();
        }
        fail(t, aborted_error());
    }
    // Lets curl deliver again once the reader has taken the queue below the
    // low water mark.
    void unpause(Transfer& t);
    // Any thread: asks for `unpause` on the strand, at once when already there.
    void resume(const std::shared_ptr<Transfer>& t);

  private:
    struct SocketWatch {
        explicit SocketWatch(const Strand& s) : descriptor(s) {}
        SocketWatch(const SocketWatch&) = delete;
        SocketWatch& operator=(const SocketWatch&) = delete;
        ~SocketWatch() { let_go(); }
        // curl closed this socket without the close-socket callback (it
        // does so for a connection given up while it connects): its number
        // may be another socket's by now, which a release would take off the
        // reactor and a close would close. The waits end; the descriptor is
        // kept unreleased for the rest of the process.
        void forget() {
            closed = true;
            wanted = 0;
            if (!descriptor.is_open()) return;
            std::error_code ec;
            descriptor.cancel(ec);
            keep_unreleased(std::move(descriptor));
        }
        // Stops watching. curl's own descriptor is handed back, never closed.
        void let_go() {
            std::error_code ec;
            if (ours) {
                if (descriptor.is_open()) descriptor.release();
            } else {
                descriptor.close(ec);
            }
        }
        // Our own sockets are watched as they are: curl closes them through
        // our close-socket callback, which lets go first. Any other socket
        // (the resolver's) may be closed behind our back, so a duplicate is
        // watched instead.
        asio::posix::stream_descriptor descriptor;
        int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
        bool read_pending = false;
        bool write_pending = false;
        bool ours = false;  // opened through our open-socket callback
        bool closed = false;
    };

    // After curl's clean-up of the multi handle, which closed every socket
    // it had: the watches still here are of sockets it closed behind our back.
    void forget_left_watches() {
        for (auto& [fd, w] : sockets_) {
            if (w->ours)
                w->forget();
            else
                w->let_go();  // our duplicate, ours to close
        }
        sockets_.clear();
    }

    static int socket_callback(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
    static int timer_callback(CURLM* multi, long timeout_ms, void* userp);
    static curl_socket_t open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
    static int close_socket(void* clientp, curl_socket_t fd);
    static size_t header_callback(char* data, size_t size, size_t count, void* userp);
    static size_t write_callback(char* data, size_t size, size_t count, void* userp);
    static int prerequest_callback(void* userp, char*, char*, int, int);

    std::shared_ptr<SocketWatch> watch_for(curl_socket_t fd, bool ours);
    void drop_watch(curl_socket_t fd);
    void fail_later(CURL* easy, std::string why);
    void arm(const std::shared_ptr<SocketWatch>& w, curl_socket_t fd);
    void on_ready(const std::shared_ptr<SocketWatch>& w, curl_socket_t fd, bool read,
                  std::error_code ec);
    void socket_action(curl_socket_t fd, int mask);
    void collect_done();
    void finish(CURL* easy, CURLcode code);
    // Strand only: sends `t` again on a new connection when a kept one
    // failed it before any of its answer; true when it went out again.
    bool resend_fresh(Transfer& t, CURLcode code);
    void fail(Transfer& t, TransportError error);
    void deliver_head(Transfer& t);
    // Strand only: hands the head (or the failure) to its waiter once no
    // curl call is on the stack, on this thread when its executor allows.
    void complete_head(Transfer& t, HeadResult result);
    // Strand only: wakes the transfer's reader once no curl call is on the
    // stack, on this thread when its executor allows.
    void wake_reader(Transfer& t, std::unique_lock<std::mutex>& lock);
    void flush_wakes();
    // Marks a strand call that may wake readers; the outermost one wakes them.
    struct Busy {
        explicit Busy(Engine& e) : engine(e) { ++engine.depth_; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
        ~Busy() {
            if (--engine.depth_ == 0) engine.flush_wakes();
        }
        Engine& engine;
    };
    TransportError error_for(Transfer& t, CURLcode code);

    // Declared first: the multi handle is cleaned up before it goes.
    std::shared_ptr<NameCache> names_;
    asio::any_io_executor executor_;
    Strand strand_;
    asio::steady_timer timer_;
    ClientOptions options_;
    CURLM* multi_ = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
    std::atomic<std::uint64_t> op_counter_{0};
    bool own_pool_ = false;
    std::uint64_t timer_generation_ = 0;
    std::vector<Waker> wakes_;   // readers to wake once curl has returned
    std::vector<Waker> waking_;  // the batch being woken
    int depth_ = 0;
    bool flushing_ = false;
    // Inside curl_multi_add_handle: a timeout it asks for "at once" runs
    // right after it returns instead of through a post.
    bool adding_ = false;
    std::optional<std::uint64_t> due_after_add_;  // that timeout's generation
};

// ---- request setup (caller's thread: the handle is not shared yet) ----

std::optional<TransportError> Engine::configure(Transfer& t, const Request& request) {
    t.engine = this;
    t.budget = options_.budget;
    const BodyBuffers buffers = request.buffers.value_or(
        BodyBuffers{options_.receive_buffer_bytes, options_.read_ahead_bytes,
                    options_.resume_below_bytes, options_.chunk_bytes});
    t.high_water = std::max<std::size_t>(buffers.read_ahead_bytes, 1);
    // 0 resumes once the queue is empty.
    t.low_water = std::clamp<std::size_t>(buffers.resume_below_bytes, 1, t.high_water);
    t.chunk_capacity = std::max<std::size_t>(buffers.chunk_bytes, 1);
    t.pool_limit = t.high_water / t.chunk_capacity + 2;
    t.pool.reserve(t.pool_limit);
    t.names = names_;
    t.easy = names_->take_easy();
    // A reused handle may refuse an option a new one takes (curl 7.88 keeps
    // refusing CURLOPT_BUFFERSIZE on a handle whose transfer failed on its
    // scheme, reset or not): such a handle is dropped and a new one set up.
    for (bool reused = t.easy != nullptr;; reused = false) {
        if (!t.easy) t.easy = curl_easy_init();
        if (!t.easy)
            return TransportError{TransportErrorKind::Other, CURLE_OUT_OF_MEMORY,
                                  "curl_easy_init failed"};
        auto refused = set_options(t, request, buffers);
        if (!refused || !reused) return refused;
        curl_slist_free_all(std::exchange(t.header_list, nullptr));
        curl_easy_cleanup(std::exchange(t.easy, nullptr));
    }
}

std::optional<TransportError> Engine::set_options(Transfer& t, const Request& request,
                                                  const BodyBuffers& buffers) {
    CURL* e = t.easy;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_ERRORBUFFER, t.error_buffer);
    set(CURLOPT_NOSIGNAL, 1L);
    // A name still being looked up when the request times out or is
    // dropped: curl would otherwise wait, on this client's thread, for the
    // system resolver to give up, holding every other request of the
    // thread. Its lookup thread is left to end and free itself.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    if (!request.keep_connection) set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) set(CURLOPT_CAINFO, options_.ca_file.c_str());
    // curl takes 1 KiB to 10 MiB (CURL_MIN_READ_SIZE .. CURL_MAX_READ_SIZE).
    set(CURLOPT_BUFFERSIZE,
        static_cast<long>(std::clamp<std::size_t>(buffers.receive_bytes, 1024, 10 << 20)));
    set(CURLOPT_SHARE, names_->handle());
    const auto connect_timeout =
        request.connect_timeout ? request.connect_timeout : options_.connect_timeout;
    const auto total_timeout =
        request.total_timeout ? request.total_timeout : options_.total_timeout;
    if (connect_timeout)
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout->count()));
    if (total_timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout->count()));
    if (!options_.user_agent.empty()) set(CURLOPT_USERAGENT, options_.user_agent.c_str());

    switch (request.method) {
        case Method::Get:
            set(CURLOPT_HTTPGET, 1L);
            t.idempotent = true;
            break;
        case Method::Head:
            set(CURLOPT_NOBODY, 1L);
            t.idempotent = true;
            break;
        case Method::Other:
            if (request.other_method.empty())
                return TransportError{TransportErrorKind::Other, CURLE_BAD_FUNCTION_ARGUMENT,
                                      "no request method"};
            set(CURLOPT_CUSTOMREQUEST, request.other_method.c_str());
            break;
    }
    set(CURLOPT_HTTP_VERSION, request.version == VersionPreference::Http11Only
                                  ? long{CURL_HTTP_VERSION_1_1}
                                  : long{CURL_HTTP_VERSION_2TLS});

    // The proxy is always explicit: "" switches off every proxy, including
    // one named in the environment.
    t.via_proxy = !request.proxy.empty();
    set(CURLOPT_PROXY, request.proxy.c_str());
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_PROXYTYPE, long{CURLPROXY_HTTP});
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (t.via_proxy && request.proxy_credential) {
        set(CURLOPT_PROXYUSERNAME, escape_percent(request.proxy_credential->username).c_str());
        set(CURLOPT_PROXYPASSWORD, escape_percent(request.proxy_credential->password).c_str());
        set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
    }

    const bool caller_accept = find_header(request.headers, "Accept").has_value();
    for (const auto& h : request.headers) {
        if (h.name.empty() || h.name.find_first_of(":\r\n") != std::string::npos ||
            h.value.find_first_of("\r\n") != std::string::npos) {
            return TransportError{TransportErrorKind::Other, CURLE_BAD_FUNCTION_ARGUMENT,
                                  "header name or value not allowed: " + h.name};
        }
        // curl drops "Name:" and sends "Name;" as an empty header.
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    if (!caller_accept) t.header_list = curl_slist_append(t.header_list, "Accept:");
    set(CURLOPT_HTTPHEADER, t.header_list);

    set(CURLOPT_OPENSOCKETFUNCTION, &Engine::open_socket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_CLOSESOCKETFUNCTION, &Engine::close_socket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_HEADERFUNCTION, &Engine::header_callback);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &Engine::write_callback);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_PREREQFUNCTION, &Engine::prerequest_callback);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
    if (rc != CURLE_OK)
        return TransportError{TransportErrorKind::Other, rc, curl_easy_strerror(rc)};
    return std::nullopt;
}

// ---- strand: transfers ----

void Engine::start(const std::shared_ptr<Transfer>& t, Completion<HeadResult> done,
                   std::uint64_t id) {
    t->head_waiter = std::move(done);
    t->head_waiter_id = id;
    t->started = true;
    if (!multi_) {  // made anew after a clean-up, and that failed
        fail(*t, TransportError{TransportErrorKind::Other, 0, "curl_multi_init failed"});
        return;
    }
    adding_ = true;
    due_after_add_.reset();
    CURLMcode mc = curl_multi_add_handle(multi_, t->easy);
    adding_ = false;
    if (mc != CURLM_OK) {
        fail(*t, TransportError{TransportErrorKind::Other, 0, curl_multi_strerror(mc)});
    } else {
        t->active = true;
        active_.emplace(t->easy, t);
    }
    // Adding a handle asks for a zero timeout: run it now, unless curl
    // asked for another one since.
    if (due_after_add_ && *due_after_add_ == timer_generation_) {
        due_after_add_.reset();
        socket_action(CURL_SOCKET_TIMEOUT, 0);
    }
}

void Engine::unpause(Transfer& t) {
    Busy busy(*this);
    {
        std::lock_guard lock(t.mutex);
        t.resume_posted = false;
        if (!t.paused || !t.active) return;
        t.paused = false;
    }
    // May call the write callback at once with the data held back, which may
    // pause again.
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
    collect_done();
}

void Engine::resume(const std::shared_ptr<Transfer>& t) {
    // A reader on the strand is never inside a curl call: completions reach
    // it through posts.
    if (strand_.running_in_this_thread()) {
        unpause(*t);
        return;
    }
    asio::post(strand_, [self = shared_from_this(), t] { self->unpause(*t); });
}

void Engine::wake_reader(Transfer& t, std::unique_lock<std::mutex>& lock) {
    if (!t.reader) return;
    Waker w = std::move(t.reader);
    lock.unlock();
    wakes_.push_back(std::move(w));
}

void Engine::complete_head(Transfer& t, HeadResult result) {
    if (!t.head_waiter) return;
    Busy busy(*this);
    t.head_result = std::move(result);
    Waker w;
    w.emplace([transfer = t.shared_from_this(), waiter = std::move(*t.head_waiter)](
                  Wakeup, Resume how) mutable {
        HeadResult out = std::move(*transfer->head_result);
        transfer->head_result.reset();
        waiter(std::move(out), how);
    });
    t.head_waiter.reset();
    wakes_.push_back(std::move(w));
}

void Engine::flush_wakes() {
    // A reader resumed here may wake others (through an unpause); the loop
    // takes them instead of a nested flush.
    if (flushing_) return;
    flushing_ = true;
    while (!wakes_.empty()) {
        std::swap(wakes_, waking_);
        for (auto& w : waking_) w(Wakeup::Data, Resume::Dispatch);
        waking_.clear();
    }
    flushing_ = false;
}

void Engine::fail(Transfer& t, TransportError error) {
    Busy busy(*this);
    if (t.active) {
        curl_multi_remove_handle(multi_, t.easy);
        t.active = false;
    }
    {
        std::unique_lock lock(t.mutex);
        if (!t.error && !t.finished) t.error = error;
        wake_reader(t, lock);
    }
    complete_head(t, HeadResult(std::unexpected(std::move(error))));
    // Erasing may drop the last reference: do it last.
    auto it = active_.find(t.easy);
    if (it != active_.end()) {
        auto keep = std::move(it->second);
        active_.erase(it);
    }
}

void Engine::finish(CURL* easy, CURLcode code) {
    auto it = active_.find(easy);
    if (it == active_.end()) {
        curl_multi_remove_handle(multi_, easy);
        return;
    }
    std::shared_ptr<Transfer> t = it->second;
    if (code == CURLE_OK) {
        // curl ends a connection closed inside the head without an error;
        // only the blank line after the headers makes the head whole.
        if (!t->head_delivered) {
            fail(*t, TransportError{TransportErrorKind::Other, 0,
                                    t->have_status_line
                                        ? "the connection closed inside the response head"
                                        : "no response head"});
            return;
        }
        curl_multi_remove_handle(multi_, easy);
        t->active = false;
        {
            std::unique_lock lock(t->mutex);
            t->finished = true;
            wake_reader(*t, lock);
        }
        active_.erase(easy);
        return;
    }
    if (resend_fresh(*t, code)) return;
    fail(*t, error_for(*t, code));
}

bool Engine::resend_fresh(Transfer& t, CURLcode code) {
    // curl 7.88 hands out a kept connection that holds unread bytes (a
    // server's stray ones after a HEAD answer's head: a chunked terminator,
    // a body, a late error page); the request sent on it reads them as its
    // status line. A kept connection the server closed or reset fails the
    // same way. No answer byte of this request was in, so a browser's
    // resend of an idempotent request on a new connection is safe here.
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:  // "HTTP/0.9" or an unknown version read
        case CURLE_WEIRD_SERVER_REPLY:    // a status line curl cannot parse
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            break;
        default:
            return false;
    }
    if (!t.idempotent || !t.request_sent || t.sent_again || t.any_head_line || !t.head_waiter)
        return false;
    long connects = -1;
    if (curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects != 0)
        return false;
    // A tunnel the proxy refused is the proxy's answer, not a stale connection.
    long connect_code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (t.via_proxy && connect_code != 0 && (connect_code < 200 || connect_code > 299))
        return false;
    // curl has closed the failed connection: an error ends it, never pools
    // it. The new one is kept as the request asks.
    curl_multi_remove_handle(multi_, t.easy);
    t.sent_again = true;
    if (curl_easy_setopt(t.easy, CURLOPT_FRESH_CONNECT, 1L) != CURLE_OK ||
        curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
        t.active = false;
        fail(t, error_for(t, code));
        return true;
    }
    t.request_sent = false;
    t.error_buffer[0] = '\0';
    return true;
}

TransportError Engine::error_for(Transfer& t, CURLcode code) {
    TransportError e;
    e.curl_code = code;
    e.detail =
        t.error_buffer[0] ? std::string(t.error_buffer) : std::string(curl_easy_strerror(code));
    long connect_code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (t.via_proxy && connect_code != 0 && (connect_code < 200 || connect_code > 299))
        e.proxy_status = static_cast<int>(connect_code);
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            e.kind = TransportErrorKind::Dns;
            break;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_PROXY:
            e.kind = TransportErrorKind::Proxy;
            break;
        case CURLE_COULDNT_CONNECT:
            e.kind = t.via_proxy ? TransportErrorKind::Proxy : TransportErrorKind::ConnectFailed;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            e.kind = TransportErrorKind::Timeout;
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            e.kind = TransportErrorKind::Tls;
            break;
        case CURLE_PARTIAL_FILE:
            e.kind = TransportErrorKind::Incomplete;
            break;
        case CURLE_GOT_NOTHING:
            e.kind = TransportErrorKind::NoAnswer;
            break;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            // Reset before a byte of the answer came (a server that turns
            // the connection away): no answer either. A tunnel the proxy
            // refused surfaces here too, and stays the proxy's. An HTTP/2
            // answer curl refuses (a head over its limit) fails in nghttp2
            // before its status reaches us: that server did answer.
            if (!t.have_status_line && !(t.via_proxy && connect_code != 0) &&
                e.detail.find("nghttp2") == std::string::npos) {
                e.kind = TransportErrorKind::NoAnswer;
                break;
            }
            [[fallthrough]];
        default:
            // A tunnel the proxy refused (407, 502, ...) surfaces as a receive error.
            e.kind = t.via_proxy && connect_code != 0 && (connect_code < 200 || connect_code > 299)
                         ? TransportErrorKind::Proxy
                         : TransportErrorKind::Other;
            break;
    }
    return e;
}

void Engine::collect_done() {
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &pending)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
}

void Engine::deliver_head(Transfer& t) {
    t.head_delivered = true;
    Head head;
    head.status = t.status;
    head.headers = std::move(t.headers);
    t.headers.clear();
    long version = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
    auto text = http_version_text(version);
    head.http_version = text ? std::string(*text) : t.status_protocol;
    char* ip = nullptr;
    long port = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip &&
        curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK && port > 0 &&
        port <= 65535) {
        head.remote = RemoteEndpoint{ip, static_cast<std::uint16_t>(port)};
    }
    char* url = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
        head.effective_url = url;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
        std::lock_guard lock(t.mutex);
        t.body_left = static_cast<std::size_t>(length);
    }
    complete_head(t, HeadResult(std::move(head)));
}

// ---- curl callbacks (strand: only ever called from inside curl calls) ----

size_t Engine::header_callback(char* data, size_t size, size_t count, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    const size_t n = size * count;
    if (t.head_delivered) return n;  // trailers
    t.any_head_line = true;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        t.have_status_line = true;
        t.headers.clear();
        auto space = line.find(' ');
        t.status_protocol = std::string(line.substr(0, space));
        t.status = 0;
        if (space != std::string_view::npos) {
            auto rest = trim(line.substr(space + 1));
            std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), t.status);
        }
        return n;
    }
    if (line.empty()) {
        if (!t.have_status_line) return n;
        if (t.status >= 100 && t.status <= 199) {
            // An interim answer: the final head is still to come.
            t.have_status_line = false;
            t.headers.clear();
            return n;
        }
        t.engine->deliver_head(t);
        return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
        auto& last = t.headers.back().value;
        auto more = trim(line);
        if (!more.empty()) {
            if (!last.empty()) last += ' ';
            last += more;
        }
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t.headers.push_back(Header{std::string(trim(line.substr(0, colon))),
                               std::string(trim(line.substr(colon + 1)))});
    return n;
}

size_t Engine::write_callback(char* data, size_t size, size_t count, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    const size_t n = size * count;
    if (n == 0) return 0;
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    std::unique_lock lock(t.mutex);
    // Over the shared budget only a transfer with nothing waiting for its
    // reader takes more: every reader still gets bytes, none hoards them.
    if (t.buffered >= t.high_water || t.over_budget()) {
        // curl keeps this data and hands it over again after the unpause.
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    Bytes& tail = t.tail_for(n);
    tail.insert(tail.end(), bytes, bytes + n);
    t.buffered += n;
    if (t.body_left) *t.body_left -= std::min(*t.body_left, n);
    t.engine->wake_reader(t, lock);
    return n;
}

int Engine::prerequest_callback(void* userp, char*, char*, int, int) {
    static_cast<Transfer*>(userp)->request_sent = true;
    return CURL_PREREQFUNC_OK;
}

curl_socket_t Engine::open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Engine*>(clientp);
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // A watch left under this number belongs to a descriptor curl closed
    // without telling us (its resolver's socket pair).
    self->drop_watch(fd);
    if (!self->watch_for(fd, true)) {
        // A socket we could not watch would stall its transfer; curl fails
        // this one connection instead.
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    return fd;
}

int Engine::close_socket(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Engine*>(clientp);
    // Let go of the descriptor before its number can be reused.
    self->drop_watch(fd);
    return ::close(fd);
}

int Engine::socket_callback(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Engine*>(userp);
    if (what == CURL_POLL_REMOVE) {
        auto it = self->sockets_.find(fd);
        if (it == self->sockets_.end()) return 0;
        if (it->second->ours) {
            it->second->wanted = 0;  // kept: the connection may be reused
        } else {
            self->drop_watch(fd);
        }
        return 0;
    }
    auto w = self->watch_for(fd, false);
    if (!w) {
        // Failing this callback would end every transfer of the multi handle
        // for good; fail only the transfer that needs the socket.
        self->fail_later(easy, "could not watch a socket: " + std::string(std::strerror(errno)));
        return 0;
    }
    w->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
    self->arm(w, fd);
    return 0;
}

int Engine::timer_callback(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    // Each call replaces the one before; a run for an older one is skipped.
    const std::uint64_t generation = ++self->timer_generation_;
    if (timeout_ms < 0) {
        self->timer_.cancel();
        return 0;
    }
    // Never call back into curl from here: run the timeout from the strand.
    auto run = [weak = self->weak_from_this(), generation] {
        auto engine = weak.lock();
        if (engine && engine->timer_generation_ == generation)
            engine->socket_action(CURL_SOCKET_TIMEOUT, 0);
    };
    if (timeout_ms == 0) {
        // "At once" (after an unpause, say) needs no timer.
        if (self->adding_) {
            self->due_after_add_ = generation;
        } else {
            asio::post(self->strand_, std::move(run));
        }
        return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([run = std::move(run)](std::error_code ec) {
        if (!ec) run();
    });
    return 0;
}

// ---- socket watching ----

std::shared_ptr<Engine::SocketWatch> Engine::watch_for(curl_socket_t fd, bool ours) {
    auto it = sockets_.find(fd);
    if (it != sockets_.end()) return it->second;
    const int watched = ours ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (watched < 0) return nullptr;
    auto w = std::make_shared<SocketWatch>(strand_);
    std::error_code ec;
    w->descriptor.assign(watched, ec);
    if (ec) {
        if (!ours) ::close(watched);
        errno = ec.value();
        return nullptr;
    }
    w->ours = ours;
    sockets_.emplace(fd, w);
    return w;
}

void Engine::drop_watch(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    auto w = std::move(it->second);
    sockets_.erase(it);
    w->closed = true;
    w->wanted = 0;
    w->let_go();  // cancels the waits; handlers see `closed`
}

void Engine::fail_later(CURL* easy, std::string why) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    // Not from inside curl: removing the handle must wait for curl to return.
    asio::post(strand_, [weak = weak_from_this(), transfer = std::weak_ptr<Transfer>(it->second),
                         why = std::move(why)] {
        auto self = weak.lock();
        auto t = transfer.lock();
        if (self && t && t->active)
            self->fail(*t, TransportError{TransportErrorKind::Other, 0, why});
    });
}

void Engine::arm(const std::shared_ptr<SocketWatch>& w, curl_socket_t fd) {
    if (w->closed) return;
    if ((w->wanted & CURL_POLL_IN) && !w->read_pending) {
        w->read_pending = true;
        w->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                 [weak = weak_from_this(), w, fd](std::error_code ec) {
                                     w->read_pending = false;
                                     if (auto self = weak.lock()) self->on_ready(w, fd, true, ec);
                                 });
        // Asio watches the descriptor edge-triggered and does not look at
        // its readiness when a wait is queued (async_wait never reads
        // speculatively). With more than one thread, another thread's
        // epoll_wait can take the edge of bytes that arrived after curl's
        // last read but before this wait was queued; the wait would then
        // sleep until the next bytes, and the last ones of a body until the
        // idle limit. So once queued, readiness is looked at once more; the
        // edge, if still to come, only wakes curl a second time.
        pollfd ready{w->descriptor.native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLIN | POLLHUP | POLLERR))) {
            asio::post(strand_, [weak = weak_from_this(), w, fd] {
                auto self = weak.lock();
                if (!self || w->closed || !(w->wanted & CURL_POLL_IN)) return;
                self->socket_action(fd, CURL_CSELECT_IN);
            });
        }
    }
    if ((w->wanted & CURL_POLL_OUT) && !w->write_pending) {
        w->write_pending = true;
        w->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                 [weak = weak_from_this(), w, fd](std::error_code ec) {
                                     w->write_pending = false;
                                     if (auto self = weak.lock()) self->on_ready(w, fd, false, ec);
                                 });
    }
}

void Engine::on_ready(const std::shared_ptr<SocketWatch>& w, curl_socket_t fd, bool read,
                      std::error_code ec) {
    if (w->closed) return;
    const int bit = read ? CURL_POLL_IN : CURL_POLL_OUT;
    if (ec == asio::error::operation_aborted) {
        arm(w, fd);
        return;
    }
    if (!(w->wanted & bit)) return;  // curl lost interest meanwhile
    if (ec) {
        // Not armed again: a lasting error would spin. curl fails the
        // transfer or tells us anew what to wait for.
        socket_action(fd, (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT) | CURL_CSELECT_ERR);
        return;
    }
    socket_action(fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    arm(w, fd);
}

void Engine::socket_action(curl_socket_t fd, int mask) {
    Busy busy(*this);
    int running = 0;
    curl_multi_socket_action(multi_, fd, mask, &running);
    collect_done();
}

// ---- waiting from coroutines ----

namespace {

// Runs `begin(completion, id)` on the engine's strand and waits for the
// completion. The completion posts to the waiter's executor. A cancellation
// posts `cancel(id)` to the strand; the id makes a late one harmless.
// Deliberately not a coroutine itself: g++ 12 destroys lambda arguments of a
// coroutine call inside a co_await expression twice.
template <class R, class Begin, class Cancel>
asio::awaitable<R> wait_on_strand(std::shared_ptr<Engine> engine, Begin begin, Cancel cancel) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [engine, begin = std::move(begin), cancel = std::move(cancel)](auto handler) mutable {
            const std::uint64_t id = engine->next_op_id();
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([strand = engine->strand(), weak = std::weak_ptr<Engine>(engine),
                             cancel, id](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    asio::post(strand, [weak, cancel, id] {
                        if (auto e = weak.lock()) cancel(*e, id);
                    });
                });
            }
            auto executor = asio::prefer(asio::get_associated_executor(handler, engine->strand()),
                                         asio::execution::outstanding_work.tracked);
            Completion<R> done = [handler = std::move(handler), executor](R result,
                                                                          Resume how) mutable {
                auto run = [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                };
                if (how == Resume::Dispatch) {
                    asio::dispatch(executor, std::move(run));
                } else {
                    asio::post(executor, std::move(run));
                }
            };
            asio::post(engine->strand(), [engine, begin = std::move(begin), done = std::move(done),
                                          id]() mutable { begin(*engine, std::move(done), id); });
        },
        asio::use_awaitable);
}

// Takes the next body piece, the end or the error when one is there.
// Asks for an unpause when the take brings the queue below the low mark.
std::optional<ChunkResult> take_body(Engine& engine, const std::shared_ptr<Transfer>& t) {
    bool resume = false;
    std::optional<ChunkResult> out;
    {
        std::lock_guard lock(t->mutex);
        if (!t->queue.empty()) {
            Bytes chunk = t->queue.pop();
            t->buffered -= chunk.size();
            t->let_go(chunk.capacity());  // the reader's now
            // Paused by the budget, it goes on once its reader has taken all
            // its bytes (the write callback lets an empty queue take more).
            if (t->paused && !t->resume_posted &&
                (t->buffered == 0 || (t->buffered < t->low_water && !t->over_budget()))) {
                t->resume_posted = true;
                resume = true;
            }
            out.emplace(std::move(chunk));
        } else if (t->error) {
            out.emplace(std::unexpected(*t->error));
        } else if (t->finished) {
            out.emplace(std::optional<Bytes>());
        }
    }
    if (resume) engine.resume(t);
    return out;
}

// Waits until the body has something for the reader. The wake-up is posted
// to the reader's executor; when that is the engine's strand no other
// thread is involved. Cancelling aborts the transfer.
asio::awaitable<Wakeup> wait_for_body(std::shared_ptr<Engine> engine,
                                      std::shared_ptr<Transfer> transfer) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Wakeup)>(
        [engine, transfer](auto handler) {
            auto executor = asio::prefer(asio::get_associated_executor(handler, engine->strand()),
                                         asio::execution::outstanding_work.tracked);
            const std::uint64_t id = engine->next_op_id();
            // Connected before the reader is published: from then on the
            // handler may run on another thread, and slots are not
            // thread-safe.
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([weak_engine = std::weak_ptr<Engine>(engine),
                             weak = std::weak_ptr<Transfer>(transfer),
                             id](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    auto t = weak.lock();
                    if (!t) return;
                    Waker w;
                    {
                        std::lock_guard lock(t->mutex);
                        if (!t->reader || t->reader_id != id) return;
                        w = std::move(t->reader);
                        t->discard();
                        if (!t->error && !t->finished) t->error = aborted_error();
                    }
                    w(Wakeup::Cancelled, Resume::Post);
                    if (auto e = weak_engine.lock()) {
                        asio::post(e->strand(), [e, t] {
                            if (t->active) e->abort(*t);
                        });
                    }
                });
            }
            auto complete = [executor](auto h, Wakeup why, Resume how) {
                auto run = [h = std::move(h), why]() mutable { std::move(h)(why); };
                if (how == Resume::Dispatch) {
                    asio::dispatch(executor, std::move(run));
                } else {
                    asio::post(executor, std::move(run));
                }
            };
            std::unique_lock lock(transfer->mutex);
            const bool ready = !transfer->queue.empty() || transfer->error || transfer->finished;
            if (ready || transfer->reader) {
                // One reader at a time; a second one is a caller's fault.
                lock.unlock();
                if (slot.is_connected()) slot.clear();
                complete(std::move(handler), ready ? Wakeup::Data : Wakeup::ConcurrentRead,
                         Resume::Post);
                return;
            }
            transfer->reader_id = id;
            transfer->reader.emplace(
                [handler = std::move(handler), complete](Wakeup why, Resume how) mutable {
                    complete(std::move(handler), why, how);
                });
        },
        asio::use_awaitable);
}

// Lets the last reference to a transfer go on the strand, aborting it when
// it is still running.
void dispose(const std::shared_ptr<Engine>& engine, std::shared_ptr<Transfer> transfer) {
    asio::post(engine->strand(), [engine, transfer = std::move(transfer)]() mutable {
        if (transfer->active || transfer->head_waiter) engine->abort(*transfer);
        transfer.reset();
    });
}

}  // namespace

}  // namespace http_client::detail

namespace http_client {

using detail::ChunkResult;
using detail::Engine;
using detail::HeadResult;
using detail::Transfer;

asio::any_io_executor Client::executor() const { return engine_->strand(); }

const std::shared_ptr<BodyBudget>& BodyBudget::process() {
    static const auto budget = std::make_shared<BodyBudget>(process_limit_bytes);
    return budget;
}

std::expected<Client, ClientBuildError> Client::create(asio::any_io_executor executor,
                                                       ClientOptions options) {
    auto engine = std::make_shared<Engine>(std::move(executor), std::move(options),
                                           std::make_shared<detail::NameCache>());
    std::string why;
    if (!engine->init(why)) return std::unexpected(ClientBuildError{why});
    return Client(std::move(engine));
}

std::expected<Client, ClientBuildError> Client::with_own_pool() const {
    auto engine =
        std::make_shared<Engine>(engine_->executor(), engine_->options(), engine_->names());
    engine->mark_own_pool();
    std::string why;
    if (!engine->init(why)) return std::unexpected(ClientBuildError{why});
    return Client(std::move(engine));
}

asio::awaitable<bool> Client::close_idle_connections() const {
    // Named, not written inside the co_await (g++ 12).
    auto begin = [](Engine& e, detail::Completion<bool> done, std::uint64_t) {
        done(e.close_pool(), detail::Resume::Post);
    };
    auto cancel = [](Engine&, std::uint64_t) {};
    co_return co_await detail::wait_on_strand<bool>(engine_, std::move(begin), std::move(cancel));
}

asio::awaitable<std::expected<Response, TransportError>> Client::send(Request request) const {
    auto engine = engine_;
    auto transfer = std::make_shared<Transfer>();
    if (auto error = engine->configure(*transfer, request)) {
        detail::dispose(engine, std::move(transfer));
        co_return std::unexpected(std::move(*error));
    }
    // Named, not written inside the co_await: g++ 12 destroys such temporaries
    // twice.
    auto begin = [transfer](Engine& e, detail::Completion<HeadResult> done, std::uint64_t id) {
        e.start(transfer, std::move(done), id);
    };
    auto cancel = [weak = std::weak_ptr<Transfer>(transfer)](Engine& e, std::uint64_t id) {
        if (auto t = weak.lock()) e.cancel_head(t, id);
    };
    auto head =
        co_await detail::wait_on_strand<HeadResult>(engine, std::move(begin), std::move(cancel));
    if (!head) {
        detail::dispose(engine, std::move(transfer));
        co_return std::unexpected(std::move(head.error()));
    }
    Response response(engine, transfer);
    response.status_ = head->status;
    response.headers_ = std::move(head->headers);
    response.http_version_ = std::move(head->http_version);
    response.remote_ = std::move(head->remote);
    response.effective_url_ = std::move(head->effective_url);
    co_return response;
}

Response::Response(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)) {}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        if (transfer_) detail::dispose(engine_, std::move(transfer_));
        engine_ = std::move(other.engine_);
        transfer_ = std::move(other.transfer_);
        status_ = other.status_;
        headers_ = std::move(other.headers_);
        http_version_ = std::move(other.http_version_);
        remote_ = std::move(other.remote_);
        effective_url_ = std::move(other.effective_url_);
    }
    return *this;
}

Response::~Response() {
    if (transfer_) detail::dispose(engine_, std::move(transfer_));
}

void Response::abort() {
    if (!transfer_) return;
    asio::post(engine_->strand(), [engine = engine_, transfer = transfer_] {
        if (transfer->active) engine->abort(*transfer);
    });
}

asio::awaitable<std::expected<std::optional<Bytes>, TransportError>> Response::next_chunk() {
    if (!transfer_) co_return std::unexpected(detail::aborted_error());
    for (;;) {
        if (auto taken = detail::take_body(*engine_, transfer_)) co_return std::move(*taken);
        const auto why = co_await detail::wait_for_body(engine_, transfer_);
        if (why == detail::Wakeup::Cancelled) co_return std::unexpected(detail::aborted_error());
        if (why == detail::Wakeup::ConcurrentRead)
            co_return std::unexpected(
                TransportError{TransportErrorKind::Other, 0, "concurrent body reads"});
    }
}

const std::shared_ptr<BodyBudget>& Response::budget() const {
    static const std::shared_ptr<BodyBudget> none;
    return transfer_ ? transfer_->budget : none;
}

void Response::recycle(Bytes&& chunk) {
    if (!transfer_) return;
    Bytes spare = std::move(chunk);
    std::lock_guard lock(transfer_->mutex);
    transfer_->give_back(std::move(spare), false);
}

}  // namespace http_client
