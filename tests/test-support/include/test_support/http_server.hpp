#pragma once
// HTTP/1.1 test server on 127.0.0.1 (ephemeral port, own thread). Each path
// serves a Resource whose knobs shape the answer; every request and every
// connection is logged for the test to read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/content.hpp"

namespace test_support {

using Clock = std::chrono::steady_clock;

struct Header {
    std::string name;
    std::string value;
};

// First value of a header, names compared without regard to ASCII case.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name);

enum class Stall {
    None,
    BeforeHead,  // read the request, never answer
    AfterHead,   // send the head, never the body
};

enum class MultiRange {
    ServeFull,  // answer a multi-range request with the whole body (200)
    Refuse,     // answer it with 416
};

// Holds answers back until the test opens it.
struct Gate {
    std::atomic<bool> open{false};
    void release() { open.store(true); }
};

// A rate cap shared by every answer whose resource holds it: together they
// send at most `bytes_per_second` body bytes, however many connections there
// are (a server's total cap, unlike the per-answer `rate_limit`). Time unused
// is saved up to `depth` only, so that a late timer does not lower the rate
// and an idle spell gives no more than a short burst.
class SharedRate {
  public:
    explicit SharedRate(std::uint64_t bytes_per_second,
                        std::chrono::milliseconds depth = std::chrono::milliseconds(20));
    // When the next `bytes` may be sent: each reservation queues behind the
    // ones before it.
    Clock::time_point reserve(std::uint64_t bytes);

  private:
    std::mutex mutex_;
    std::uint64_t bytes_per_second_;
    std::chrono::milliseconds depth_;
    Clock::time_point next_{};  // under mutex_
};

struct Resource {
    int status = 200;
    std::string status_version = "HTTP/1.1";  // protocol text of the status line
    Body body;
    std::optional<std::string> content_type = "application/octet-stream";
    // Sent exactly as given: "\"v1\"" is strong, "W/\"v1\"" weak.
    std::optional<std::string> etag;
    // The ETag gets "-<n>" before its closing quote, n counting this path's
    // requests from 1: every answer carries a different tag.
    bool changing_etag = false;
    std::optional<std::string> last_modified;
    std::optional<std::string> content_disposition;
    // Sent as is; the body is expected to be encoded already (gzip_stored).
    std::optional<std::string> content_encoding;
    std::optional<std::string> location;     // for redirects
    std::optional<std::string> retry_after;  // e.g. with 429 or 503

    // Range handling, only for status 200 resources.
    bool ranges = true;            // honour Range (206/416) at all
    bool advertise_ranges = true;  // send Accept-Ranges: bytes
    MultiRange multi_range = MultiRange::ServeFull;
    // A 206 that starts this many bytes away from the requested first byte
    // (clamped to the body); its Content-Range names what is really sent.
    std::int64_t range_shift = 0;

    // HEAD answered with this status and an empty body instead of the head
    // of a GET (e.g. 405).
    std::optional<int> head_status;
    // Wait this long before sending the head (a slow server; other
    // connections are served meanwhile).
    std::chrono::milliseconds head_delay{0};
    // Wait this long after the body's last byte before reading the
    // connection again (a server still busy with an answer its client
    // already has, as when its pacing runs out).
    std::chrono::milliseconds linger_after_body{0};

    bool chunked = false;  // Transfer-Encoding: chunked
    std::size_t chunk_size = 16 * 1024;
    bool close_delimited = false;  // no length at all: the close ends the body
    bool close_after = false;      // Connection: close after this answer
    // Close after this answer without saying so (no Connection: close): a
    // kept connection that its client finds closed when it comes back.
    bool close_unannounced = false;
    // Close the connection on this request without any answer (a kept
    // connection the server let go just as the request came).
    bool close_unanswered = false;

    std::uint64_t rate_limit = 0;             // body bytes per second on this answer, 0 = no cap
    std::shared_ptr<SharedRate> shared_rate;  // a cap shared with other answers
    Stall stall = Stall::None;
    // The head goes out at once; the body waits until the gate opens.
    std::shared_ptr<const Gate> gate;
    // Close the connection after this many body bytes (the head still
    // declares the full length).
    std::optional<std::uint64_t> cut_after;

    std::vector<Header> extra_headers;  // appended after the generated ones
    // Replace a generated header of the same name (nullopt removes it).
    std::vector<std::pair<std::string, std::optional<std::string>>> override_headers;
};

struct RequestRecord {
    std::uint64_t connection_id = 0;
    std::string method;
    std::string target;  // as sent: origin form, or absolute form
    std::string path;    // the target without query
    std::string version;
    std::vector<Header> headers;
    Clock::time_point time;
    // Zero-based count of earlier requests to the same path.
    std::uint64_t index = 0;
    // Body bytes written for this answer so far.
    std::uint64_t body_bytes_sent = 0;

    std::optional<std::string> header(std::string_view name) const {
        return find_header(headers, name);
    }
};

enum class CloseReason { Open, Peer, Server };

struct ConnectionRecord {
    std::uint64_t id = 0;
    std::uint16_t peer_port = 0;
    Clock::time_point opened;
    std::optional<Clock::time_point> closed;
    CloseReason reason = CloseReason::Open;
    std::uint64_t requests = 0;
    std::uint64_t body_bytes_sent = 0;
    bool refused = false;  // beyond ServerOptions::max_connections: closed or answered busy
};

// Computes the answer for one request; `index` counts the path's requests
// from 0.
using Handler = std::function<Resource(const RequestRecord& request, std::uint64_t index)>;

struct ServerOptions {
    bool tls = false;  // serve HTTPS with a self-signed certificate (ca_file())
    // Body bytes per second shared by every answer of the server at once
    // (a link all connections squeeze through), 0 = no cap. Resource::
    // rate_limit still caps each answer on its own.
    std::uint64_t total_rate_limit = 0;
    bool ipv6 = false;  // listen on [::1] instead of 127.0.0.1
    // A connection that arrives while this many are open is closed at once,
    // before anything is read (a server that allows so many connections
    // per client; every client here is 127.0.0.1). 0 = no cap.
    std::size_t max_connections = 0;
    // With max_connections: a connection beyond the cap is not closed on
    // arrival but has its requests answered with this status (Retry-After
    // `busy_retry_after` when not empty), then closed. Such a server counts
    // a connection until it has done with it (Resource::linger_after_body
    // included), not only until its peer has closed it. 0 = close on
    // arrival.
    int busy_status = 0;
    std::string busy_retry_after;
};

class HttpServer {
  public:
    explicit HttpServer(ServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>", or "http://[::1]:<port>" (https with TLS).
    std::string origin() const;
    std::string url(std::string_view path) const { return origin() + std::string(path); }
    // PEM file of the certificate to trust (TLS only; empty otherwise).
    const std::string& ca_file() const;

    // Unknown paths answer 404.
    void set(std::string path, Resource resource);
    void set_handler(std::string path, Handler handler);

    std::vector<RequestRecord> requests() const;
    std::vector<RequestRecord> requests(std::string_view path) const;
    std::vector<ConnectionRecord> connections() const;
    std::optional<ConnectionRecord> connection(std::uint64_t id) const;
    void clear_log();

    // Requests being answered now (from the request's head read to the end
    // of its answer), and the most there ever were at once.
    std::size_t in_flight() const;
    std::size_t peak_in_flight() const;

    // Wait (bounded) until the predicate holds over the logs.
    bool wait_until(const std::function<bool(const std::vector<RequestRecord>&,
                                             const std::vector<ConnectionRecord>&)>& predicate,
                    std::chrono::milliseconds timeout) const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    bool wait_for_close(std::uint64_t connection_id, std::chrono::milliseconds timeout) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// A resource that redirects with `status` to `location`.
Resource redirect(int status, std::string location);
// An HTML page.
Resource html_page(std::string html);

}  // namespace test_support
