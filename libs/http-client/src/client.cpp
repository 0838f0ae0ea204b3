// curl multi handle driven by Asio. Every curl call on a handle that has
// been added to the multi runs on the engine's strand; callers reach it only
// through posted work and complete through posts to their own executor, so
// a coroutine never resumes inside a curl callback.
#include "http_client/client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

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

template <class R>
using Completion = std::move_only_function<void(R)>;

TransportError aborted_error() { return TransportError{TransportErrorKind::Aborted, 0, {}}; }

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

class Transfer {
  public:
    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
    }

    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    Engine* engine = nullptr;
    bool via_proxy = false;
    std::size_t read_ahead = 0;

    // Everything below is touched on the strand only.
    bool active = false;  // added to the multi and not yet removed
    bool started = false;

    // Header block being collected; a 1xx block is thrown away.
    bool head_delivered = false;
    bool have_status_line = false;
    int status = 0;
    std::string status_protocol;
    Headers headers;
    std::optional<Completion<HeadResult>> head_waiter;
    std::uint64_t head_waiter_id = 0;

    Bytes buffer;
    bool paused = false;
    bool finished = false;  // the body ended cleanly
    std::optional<TransportError> error;
    std::optional<Completion<ChunkResult>> chunk_waiter;
    std::uint64_t chunk_waiter_id = 0;
};

class Engine : public std::enable_shared_from_this<Engine> {
  public:
    using Strand = asio::strand<asio::any_io_executor>;

    Engine(asio::any_io_executor executor, ClientOptions options)
        : strand_(asio::make_strand(std::move(executor))),
          timer_(strand_),
          options_(std::move(options)) {}

    ~Engine() {
        // No waiter can exist here: every pending operation holds the engine.
        for (auto& [easy, transfer] : active_) {
            curl_multi_remove_handle(multi_, easy);
            transfer->active = false;
        }
        active_.clear();
        if (multi_) curl_multi_cleanup(multi_);
        sockets_.clear();
    }

    bool init(std::string& why) {
        global_init();
        multi_ = curl_multi_init();
        if (!multi_) {
            why = "curl_multi_init failed";
            return false;
        }
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::socket_callback);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::timer_callback);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        return true;
    }

    const Strand& strand() const { return strand_; }
    const ClientOptions& options() const { return options_; }
    std::uint64_t next_op_id() { return ++op_counter_; }

    std::optional<TransportError> configure(Transfer& t, const Request& request);

    // Strand only.
    void start(const std::shared_ptr<Transfer>& t, Completion<HeadResult> done, std::uint64_t id);
    void want_chunk(const std::shared_ptr<Transfer>& t, Completion<ChunkResult> done,
                    std::uint64_t id);
    void cancel_head(const std::shared_ptr<Transfer>& t, std::uint64_t id) {
        if (t->head_waiter && t->head_waiter_id == id) abort(*t);
    }
    void cancel_chunk(const std::shared_ptr<Transfer>& t, std::uint64_t id) {
        if (t->chunk_waiter && t->chunk_waiter_id == id) abort(*t);
    }
    void abort(Transfer& t) {
        t.buffer.clear();
        fail(t, aborted_error());
    }

  private:
    struct SocketWatch {
        explicit SocketWatch(const Strand& s) : descriptor(s) {}
        SocketWatch(const SocketWatch&) = delete;
        SocketWatch& operator=(const SocketWatch&) = delete;
        ~SocketWatch() { let_go(); }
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

    static int socket_callback(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
    static int timer_callback(CURLM* multi, long timeout_ms, void* userp);
    static curl_socket_t open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
    static int close_socket(void* clientp, curl_socket_t fd);
    static size_t header_callback(char* data, size_t size, size_t count, void* userp);
    static size_t write_callback(char* data, size_t size, size_t count, void* userp);

    std::shared_ptr<SocketWatch> watch_for(curl_socket_t fd, bool ours);
    void drop_watch(curl_socket_t fd);
    void fail_later(CURL* easy, std::string why);
    void arm(const std::shared_ptr<SocketWatch>& w, curl_socket_t fd);
    void on_ready(const std::shared_ptr<SocketWatch>& w, curl_socket_t fd, bool read,
                  std::error_code ec);
    void socket_action(curl_socket_t fd, int mask);
    void collect_done();
    void finish(CURL* easy, CURLcode code);
    void fail(Transfer& t, TransportError error);
    void deliver_head(Transfer& t);
    void unpause(Transfer& t);
    TransportError error_for(Transfer& t, CURLcode code);

    Strand strand_;
    asio::steady_timer timer_;
    ClientOptions options_;
    CURLM* multi_ = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
    std::atomic<std::uint64_t> op_counter_{0};
};

// ---- request setup (caller's thread: the handle is not shared yet) ----

std::optional<TransportError> Engine::configure(Transfer& t, const Request& request) {
    t.engine = this;
    t.read_ahead = std::max<std::size_t>(options_.read_ahead_bytes, 1);
    t.easy = curl_easy_init();
    if (!t.easy)
        return TransportError{TransportErrorKind::Other, CURLE_OUT_OF_MEMORY,
                              "curl_easy_init failed"};
    CURL* e = t.easy;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_ERRORBUFFER, t.error_buffer);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) set(CURLOPT_CAINFO, options_.ca_file.c_str());
    set(CURLOPT_BUFFERSIZE, 64L * 1024L);
    if (options_.connect_timeout)
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout->count()));
    if (options_.total_timeout)
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout->count()));
    if (!options_.user_agent.empty()) set(CURLOPT_USERAGENT, options_.user_agent.c_str());

    switch (request.method) {
        case Method::Get:
            set(CURLOPT_HTTPGET, 1L);
            break;
        case Method::Head:
            set(CURLOPT_NOBODY, 1L);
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
        set(CURLOPT_PROXYUSERNAME, request.proxy_credential->username.c_str());
        set(CURLOPT_PROXYPASSWORD, request.proxy_credential->password.c_str());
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
    CURLMcode mc = curl_multi_add_handle(multi_, t->easy);
    if (mc != CURLM_OK) {
        fail(*t, TransportError{TransportErrorKind::Other, 0, curl_multi_strerror(mc)});
        return;
    }
    t->active = true;
    active_.emplace(t->easy, t);
    // Adding a handle arms a zero timeout; the timer callback drives it.
}

void Engine::want_chunk(const std::shared_ptr<Transfer>& t, Completion<ChunkResult> done,
                        std::uint64_t id) {
    if (!t->buffer.empty()) {
        Bytes out;
        out.swap(t->buffer);
        done(ChunkResult(std::move(out)));
        unpause(*t);
        return;
    }
    if (t->error) {
        done(ChunkResult(std::unexpected(*t->error)));
        return;
    }
    if (t->finished) {
        done(ChunkResult(std::optional<Bytes>()));
        return;
    }
    if (t->chunk_waiter) {
        // One reader at a time; a second one is a caller bug.
        done(ChunkResult(std::unexpected(
            TransportError{TransportErrorKind::Other, 0, "concurrent body reads"})));
        return;
    }
    t->chunk_waiter = std::move(done);
    t->chunk_waiter_id = id;
    unpause(*t);
}

void Engine::unpause(Transfer& t) {
    if (!t.paused || !t.active) return;
    t.paused = false;
    // May call the write callback at once with the data held back.
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
    collect_done();
}

void Engine::fail(Transfer& t, TransportError error) {
    if (t.active) {
        curl_multi_remove_handle(multi_, t.easy);
        t.active = false;
    }
    if (!t.error && !t.finished) t.error = error;
    if (t.head_waiter) {
        auto w = std::move(*t.head_waiter);
        t.head_waiter.reset();
        w(HeadResult(std::unexpected(std::move(error))));
    } else if (t.chunk_waiter) {
        auto w = std::move(*t.chunk_waiter);
        t.chunk_waiter.reset();
        if (!t.buffer.empty()) {
            Bytes out;
            out.swap(t.buffer);
            w(ChunkResult(std::move(out)));
        } else if (t.error) {
            w(ChunkResult(std::unexpected(*t.error)));
        } else {
            w(ChunkResult(std::optional<Bytes>()));
        }
    }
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
        if (!t->head_delivered) {
            if (t->have_status_line) {
                deliver_head(*t);
            } else {
                fail(*t, TransportError{TransportErrorKind::Other, 0, "no response head"});
                return;
            }
        }
        curl_multi_remove_handle(multi_, easy);
        t->active = false;
        t->finished = true;
        if (t->chunk_waiter) {
            auto w = std::move(*t->chunk_waiter);
            t->chunk_waiter.reset();
            if (!t->buffer.empty()) {
                Bytes out;
                out.swap(t->buffer);
                w(ChunkResult(std::move(out)));
            } else {
                w(ChunkResult(std::optional<Bytes>()));
            }
        }
        active_.erase(easy);
        return;
    }
    fail(*t, error_for(*t, code));
}

TransportError Engine::error_for(Transfer& t, CURLcode code) {
    TransportError e;
    e.curl_code = code;
    e.detail =
        t.error_buffer[0] ? std::string(t.error_buffer) : std::string(curl_easy_strerror(code));
    long connect_code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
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
    if (t.head_waiter) {
        auto w = std::move(*t.head_waiter);
        t.head_waiter.reset();
        w(HeadResult(std::move(head)));
    }
}

// ---- curl callbacks (strand: only ever called from inside curl calls) ----

size_t Engine::header_callback(char* data, size_t size, size_t count, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    const size_t n = size * count;
    if (t.head_delivered) return n;  // trailers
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
    if (t.chunk_waiter && t.buffer.empty()) {
        auto w = std::move(*t.chunk_waiter);
        t.chunk_waiter.reset();
        w(ChunkResult(Bytes(bytes, bytes + n)));
        return n;
    }
    if (t.buffer.size() >= t.read_ahead) {
        // curl keeps this data and hands it over again after the unpause.
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t.buffer.insert(t.buffer.end(), bytes, bytes + n);
    return n;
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
    if (timeout_ms < 0) {
        self->timer_.cancel();
        return 0;
    }
    // Never call back into curl from here: run the timeout from the timer.
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([weak = self->weak_from_this()](std::error_code ec) {
        if (ec) return;
        if (auto engine = weak.lock()) engine->socket_action(CURL_SOCKET_TIMEOUT, 0);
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
            Completion<R> done = [handler = std::move(handler), executor](R result) mutable {
                asio::post(executor,
                           [handler = std::move(handler), result = std::move(result)]() mutable {
                               std::move(handler)(std::move(result));
                           });
            };
            asio::post(engine->strand(), [engine, begin = std::move(begin), done = std::move(done),
                                          id]() mutable { begin(*engine, std::move(done), id); });
        },
        asio::use_awaitable);
}

// Lets the last reference to a transfer go on the strand, aborting it when
// it is still running.
void dispose(const std::shared_ptr<Engine>& engine, std::shared_ptr<Transfer> transfer) {
    asio::post(engine->strand(), [engine, transfer = std::move(transfer)]() mutable {
        if (transfer->active || transfer->head_waiter || transfer->chunk_waiter)
            engine->abort(*transfer);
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

std::expected<Client, ClientBuildError> Client::create(asio::any_io_executor executor,
                                                       ClientOptions options) {
    auto engine = std::make_shared<Engine>(std::move(executor), std::move(options));
    std::string why;
    if (!engine->init(why)) return std::unexpected(ClientBuildError{why});
    return Client(std::move(engine));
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
    auto begin = [transfer = transfer_](Engine& e, detail::Completion<ChunkResult> done,
                                        std::uint64_t id) {
        e.want_chunk(transfer, std::move(done), id);
    };
    auto cancel = [weak = std::weak_ptr<Transfer>(transfer_)](Engine& e, std::uint64_t id) {
        if (auto t = weak.lock()) e.cancel_chunk(t, id);
    };
    co_return co_await detail::wait_on_strand<ChunkResult>(engine_, std::move(begin),
                                                           std::move(cancel));
}

}  // namespace http_client
