#pragma once
// HTTP client on libcurl's multi interface, driven by Asio.
//
// A Client is one connection pool (one curl multi handle); copies share it.
// `send` yields the response head as soon as the final non-1xx status and
// headers are in; the body is then pulled chunk by chunk with `next_chunk`.
// Nothing is followed, decoded or stored behind the caller's back: no
// redirects, no content decoding, no cookies, no proxy from the environment.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http_client {

namespace detail {
class Engine;
class Transfer;
}  // namespace detail

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// First value of a header, names compared without regard to ASCII case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
// Every value of a header, in order.
std::vector<std::string_view> find_headers(const Headers& headers, std::string_view name);

enum class Method { Get, Head, Other };

enum class VersionPreference {
    // HTTP/2 when TLS negotiates it, HTTP/1.1 otherwise. Never cleartext h2.
    Default,
    // HTTP/1.1 only: every concurrent request gets its own connection.
    Http11Only,
};

struct ProxyCredential {
    std::string username;
    std::string password;
};

// How much one transfer buffers: curl's receive buffer (the most one
// socket read takes), the body read ahead of the consumer and the capacity
// of the chunks it is handed in (see ClientOptions).
struct BodyBuffers {
    std::size_t receive_bytes = 256 * 1024;
    std::size_t read_ahead_bytes = 1024 * 1024;
    std::size_t resume_below_bytes = 512 * 1024;
    std::size_t chunk_bytes = 256 * 1024;
};

// One limit on the memory that many transfers' body buffers take together:
// the capacity of the buffers a transfer holds (read ahead for its reader,
// or kept for reuse), plus what consumers charge for the buffers they took
// and still hold (the download engines' write batches, until written).
// While the total is at the limit, a transfer that already has bytes
// waiting for its reader is paused, and goes on once its reader has taken
// them; spare buffers are freed instead of kept. A transfer whose reader
// waits for bytes is never held back, so every transfer keeps moving and
// the total passes the limit by at most about one buffer per transfer.
// (curl's own receive buffer, one per transfer, is not counted.)
class BodyBudget {
  public:
    explicit BodyBudget(std::size_t limit_bytes) : limit_(limit_bytes) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // The one the download engines' clients share (`process_limit_bytes`).
    static const std::shared_ptr<BodyBudget>& process();
    // Measured with 20 downloads of 50 MiB eight at a time (four lanes
    // each) beside 2,000 small ones (bench/compare/road): 12 MiB keeps the
    // large ones at full speed (8 MiB cost them 8 %), while under load
    // their buffers had grown past 16 MiB unbounded.
    static constexpr std::size_t process_limit_bytes = 12 << 20;

    void charge(std::size_t bytes) noexcept {
        const std::size_t now = held_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        std::size_t peak = peak_.load(std::memory_order_relaxed);
        while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
        }
    }
    void release(std::size_t bytes) noexcept { held_.fetch_sub(bytes, std::memory_order_relaxed); }
    bool full() const noexcept { return held() >= limit_; }
    std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
    std::size_t limit() const noexcept { return limit_; }
    // The most ever held at once.
    std::size_t peak() const noexcept { return peak_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> peak_{0};
    const std::size_t limit_;
};

struct Request {
    Method method = Method::Get;
    std::string other_method;  // the method token when `method` is Other
    std::string url;
    // Sent in this order after curl's own Host. A header with an empty value
    // is sent empty. curl's default Accept is never sent.
    Headers headers;
    // "" means a direct connection; else an http:// proxy URL. Requests to
    // https addresses tunnel with CONNECT, others go in absolute form.
    std::string proxy;
    // Sent as Basic Proxy-Authorization when a proxy is used.
    std::optional<ProxyCredential> proxy_credential;
    VersionPreference version = VersionPreference::Default;
    // This request's buffers instead of the client's: a caller running many
    // transfers at once can keep each one small.
    std::optional<BodyBuffers> buffers;
    // False: the connection is closed once this request is done, never kept
    // for another (a probe before a transfer on another client, to a server
    // that allows one connection per client).
    bool keep_connection = true;
    // This request's own limits instead of the client's (ClientOptions).
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;
};

struct ClientOptions {
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Limit for the whole request, body included (curl's own timer).
    std::optional<std::chrono::milliseconds> total_timeout;
    // Sent as User-Agent on every request when not empty.
    std::string user_agent;
    // Trust anchors in PEM instead of the system bundle. For tests only.
    std::string ca_file;
    // Water marks of the body read ahead of the consumer: curl keeps
    // reading while the consumer works, is paused once `read_ahead_bytes`
    // wait unread, and resumes when the consumer has taken them below
    // `resume_below_bytes` (clamped to the high mark).
    std::size_t read_ahead_bytes = 1024 * 1024;
    std::size_t resume_below_bytes = 512 * 1024;
    // Bytes curl reads from the socket at a time. Measured on a 1 GiB
    // loopback body: 256 KiB makes a quarter of the receive calls of 64 KiB
    // for about 20 % less CPU; 512 KiB saves some 15 % more but doubles what
    // every transfer holds.
    std::size_t receive_buffer_bytes = 256 * 1024;
    // Capacity of each body buffer: `next_chunk` hands over at most this
    // much, unless one write of curl's is larger.
    std::size_t chunk_bytes = 256 * 1024;
    // Where this client's transfers count their body buffers; none: they
    // are not counted (each is still bounded by its read-ahead).
    std::shared_ptr<BodyBudget> budget;
};

enum class TransportErrorKind {
    ConnectFailed,  // the server (or proxy) could not be reached
    Dns,            // the host name did not resolve
    Tls,            // handshake or certificate verification failed
    Timeout,        // one of curl's own time limits passed
    Proxy,          // the proxy refused or failed the request
    Incomplete,     // the connection ended before the declared body was in
    Aborted,        // cancelled or dropped by the caller
    NoAnswer,       // the server closed the connection before any of its answer
    Other,          // any other transport failure
};

struct TransportError {
    TransportErrorKind kind = TransportErrorKind::Other;
    int curl_code = 0;   // CURLcode; 0 for Aborted
    std::string detail;  // curl's own description, may be empty
    // The status a proxy answered a tunnel request with when it refused
    // the tunnel (407: it wants other credentials); 0 otherwise.
    int proxy_status = 0;

    // Fixed English text of the kind.
    std::string_view text() const;
    // The text followed by curl's detail.
    std::string message() const;
};

struct ClientBuildError {
    std::string detail;
    static constexpr std::string_view text() { return "could not initialize the HTTP client"; }
};

struct RemoteEndpoint {
    std::string address;  // numeric IP text, no brackets
    std::uint16_t port = 0;
    friend bool operator==(const RemoteEndpoint&, const RemoteEndpoint&) = default;
};

using Bytes = std::vector<std::byte>;

class Response {
  public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    // Dropping a response whose body is not finished aborts the transfer and
    // closes its connection.
    ~Response();

    int status() const { return status_; }
    const Headers& headers() const { return headers_; }
    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers_, name);
    }
    // "HTTP/1.0", "HTTP/1.1", "HTTP/2", "HTTP/3", or the status line's own
    // protocol text for anything else.
    const std::string& http_version() const { return http_version_; }
    // The connected peer (the proxy when one is used), when curl reports it.
    const std::optional<RemoteEndpoint>& remote_endpoint() const { return remote_; }
    const std::string& effective_url() const { return effective_url_; }

    // The next piece of the body; an empty optional at its clean end. Bytes
    // are never lost: a transfer that is not read is paused and resumes where
    // it stopped. Cancelling the wait aborts the transfer. After the end or an
    // error, further calls repeat that result. What is buffered already is
    // handed over at once; a wait completes on the caller's executor (no
    // thread hop when that is the client's `executor()`).
    asio::awaitable<std::expected<std::optional<Bytes>, TransportError>> next_chunk();

    // Hands a chunk from `next_chunk` back once its bytes are used, so that
    // its buffer carries later body bytes instead of a new allocation.
    // Optional; safe from any thread.
    void recycle(Bytes&& chunk);

    // Aborts the transfer now (the same as dropping the response).
    void abort();

    // The budget this transfer's buffers count against (may be none). A
    // consumer that holds the chunks it took for a while (until written,
    // say) may charge their capacity here and release it when done.
    const std::shared_ptr<BodyBudget>& budget() const;

  private:
    friend class Client;
    Response(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer);

    std::shared_ptr<detail::Engine> engine_;
    std::shared_ptr<detail::Transfer> transfer_;
    int status_ = 0;
    Headers headers_;
    std::string http_version_;
    std::optional<RemoteEndpoint> remote_;
    std::string effective_url_;
};

class Client {
  public:
    // All curl work runs on a strand of `executor`. The executor's context
    // must outlive every client, response and pending operation.
    static std::expected<Client, ClientBuildError> create(asio::any_io_executor executor,
                                                          ClientOptions options = {});

    // Sends the request and waits for the final response head. Cancelling the
    // wait aborts the request. Safe to call from any thread, any number of
    // requests at once.
    asio::awaitable<std::expected<Response, TransportError>> send(Request request) const;

    // A client with these options and a connection pool of its own on the
    // same executor, whose kept connections close when its last copy goes.
    // Host name lookups stay shared with this client and its other such
    // clients.
    std::expected<Client, ClientBuildError> with_own_pool() const;

    // Closes every connection the pool keeps, provided none of this
    // client's requests is running (then nothing is closed: false).
    // Completes once they are closed.
    asio::awaitable<bool> close_idle_connections() const;

    // The strand every curl call of this client runs on. A task that reads
    // bodies runs best here: its wake-ups then need no other thread. Tasks
    // on any other executor work too.
    asio::any_io_executor executor() const;

  private:
    explicit Client(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
    std::shared_ptr<detail::Engine> engine_;
};

// "HTTP/2" etc. from curl's CURL_HTTP_VERSION_* value; nullopt when unknown.
std::optional<std::string_view> http_version_text(long curl_http_version);

}  // namespace http_client
