/*
 * Serves one fixed answer over HTTP/2 and TLS on a loopback port. The constructor loads the
 * certificate, listens and starts an accept thread, which gives each connection a thread of its
 * own. That thread does the handshake and then drives an nghttp2 session, whose callbacks turn a
 * finished request into a response and feed out the body. The loops poll for 50 ms at a time to
 * notice the stop flag, and the destructor joins the threads before it frees what they share.
 */
#include "test_support/http2_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tls_identity.hpp"

namespace test_support {

// Blocking sockets and a thread per connection: the server only has to
// answer a test's few requests, never to be fast.
struct Http2Server::State {
    // Set before the acceptor starts and only read afterwards, so connection threads use it
    // without the mutex.
    Http2Answer answer;
    SSL_CTX* ctx = nullptr;
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stop{false};
    // Counts responses handed to nghttp2, which may be before their bytes reach the client.
    std::atomic<std::size_t> answered{0};
    std::mutex mutex;
    std::vector<std::thread> connections;
    std::thread acceptor;

    void accept_loop();
    void serve(int fd);
};

namespace {

// The client's list is a run of length-prefixed names. With "http/1.1" first, i goes from 0 to 9,
// where the length byte 2 and "h2" match.
int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
              unsigned int inlen, void*) {
    // Only "h2": a client that cannot speak it is turned away.
    for (unsigned int i = 0; i < inlen; i += 1u + in[i]) {
        // The bound on i keeps memcmp inside the list when the last entry is cut short.
        if (in[i] == 2 && i + 3 <= inlen && std::memcmp(in + i + 1, "h2", 2) == 0) {
            *out = in + i + 1;
            *outlen = 2;
            return SSL_TLSEXT_ERR_OK;
        }
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Lives on the stack of serve and is the user pointer of the session, so the session must be
// deleted before it goes out of scope.
struct Connection {
    Http2Server::State* server;
    SSL* ssl;
    nghttp2_session* session = nullptr;
    bool failed = false;
    // How much of the body each stream has sent.
    std::map<std::int32_t, std::size_t> sent;
};

using ssize = ssize_t;

// The socket blocks, so SSL_write returns once all of the data is written or the write has failed.
// A failure here makes nghttp2_session_send return an error, which ends the loop in serve.
ssize send_data(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    auto& c = *static_cast<Connection*>(user);
    const int n = SSL_write(c.ssl, data, static_cast<int>(length));
    if (n <= 0) {
        c.failed = true;
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return n;
}

// Called again and again, for up to length bytes at a time, while a stream has body left. A
// 40000-byte body asked for in pieces of 16384 goes out as 16384, 16384 and 7232, the last with
// the EOF flag.
ssize read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                nghttp2_data_source* source, void*) {
    auto& c = *static_cast<Connection*>(source->ptr);
    const std::string& body = c.server->answer.body;
    // A stream seen for the first time starts at 0, and streams open at the same time keep
    // separate positions.
    std::size_t& offset = c.sent[stream_id];
    const std::size_t n = std::min(length, body.size() - offset);
    std::memcpy(buf, body.data() + offset, n);
    offset += n;
    // An empty body sets this on the first call, with no bytes, so the stream still ends.
    if (offset == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize>(n);
}

// Only points into the two strings. nghttp2 copies them when the response is submitted, so they
// must live until then and no longer.
nghttp2_nv header(const std::string& name, const std::string& value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

// Runs for each frame received. A request ends with END_STREAM on its HEADERS frame when it has no
// body, else on its last DATA frame or its trailers; other frames are passed over.
int answer_request(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<Connection*>(user);
    const bool request_ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!request_ended || (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)) {
        return 0;
    }
    const auto& answer = c.server->answer;
    // Named strings, not literals in the call: header takes references and keeps pointers, and a
    // temporary would be gone before the submit.
    const std::string status_name = ":status";
    const std::string status = std::to_string(answer.status);
    const std::string length_name = "content-length";
    const std::string length = std::to_string(answer.body.size());
    // The pseudo-header :status comes first because HTTP/2 wants it ahead of the ordinary fields.
    std::vector<nghttp2_nv> nva{header(status_name, status), header(length_name, length)};
    for (const auto& [name, value] : answer.headers) nva.push_back(header(name, value));
    nghttp2_data_provider provider{};
    provider.source.ptr = &c;
    provider.read_callback = read_body;
    // This only queues the response; the next nghttp2_session_send in serve writes it.
    if (nghttp2_submit_response(session, frame->hd.stream_id, nva.data(), nva.size(), &provider) !=
        0) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    c.server->answered.fetch_add(1);
    return 0;
}

}  // namespace

void Http2Server::State::accept_loop() {
    while (!stop.load()) {
        pollfd p{listen_fd, POLLIN, 0};
        // Waiting here and not in accept lets the loop look at stop again even when no client
        // comes.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept(listen_fd, nullptr, nullptr);
        if (fd < 0) continue;
        // A client that goes silent inside a TLS record cannot hold the
        // server's end for longer than this.
        const timeval silence{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof silence);
        std::lock_guard lock(mutex);
        connections.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

void Http2Server::State::serve(int fd) {
    // OpenSSL writes with write(2): a client gone away must fail the write
    // with EPIPE, not end the test with SIGPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // A client refused in select_h2 ends here too. The calling thread closes fd.
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
    }
    Connection c{this, ssl};
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(callbacks, send_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, answer_request);
    // nghttp2 sends a head of up to 64 KiB by default; a test may want more.
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, 4 << 20);
    nghttp2_session_server_new2(&c.session, callbacks, &c, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    // An HTTP/2 server must open with a SETTINGS frame, even an empty one. It goes out with the
    // first send in the loop.
    nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, nullptr, 0);

    unsigned char buffer[16384];
    while (!stop.load() && !c.failed &&
           (nghttp2_session_want_read(c.session) || nghttp2_session_want_write(c.session))) {
        // Sends what the last received bytes queued before waiting again, or a client waiting for
        // its answer would stall.
        if (nghttp2_session_send(c.session) != 0) break;
        // OpenSSL may already hold decrypted bytes that poll cannot see, so poll only when there
        // are none.
        if (SSL_pending(ssl) == 0) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 50);
            if (ready < 0) break;
            if (ready == 0) continue;
        }
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        // Parses the bytes and calls answer_request from inside this call.
        if (nghttp2_session_mem_recv(c.session, buffer, static_cast<std::size_t>(n)) < 0) break;
    }
    nghttp2_session_del(c.session);
    SSL_shutdown(ssl);
    SSL_free(ssl);
}

Http2Server::Http2Server(Http2Answer answer) : state_(std::make_shared<State>()) {
    auto& s = *state_;
    s.answer = std::move(answer);
    const auto& identity = detail::tls_identity();
    s.ctx = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio =
        BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
    BIO* key_bio =
        BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    const bool loaded = cert && key && SSL_CTX_use_certificate(s.ctx, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(s.ctx, key) == 1;
    // The context holds references of its own by now, so these are released whether or not loading
    // worked.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!loaded) {
        // The destructor does not run when the constructor throws, so each failure path frees what
        // was made so far.
        SSL_CTX_free(s.ctx);
        throw std::runtime_error("the HTTP/2 test server's certificate did not load");
    }
    SSL_CTX_set_alpn_select_cb(s.ctx, select_h2, nullptr);

    s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one, and getsockname below reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (s.listen_fd < 0 ||
        ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s.listen_fd, 16) != 0 ||
        ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (s.listen_fd >= 0) ::close(s.listen_fd);
        SSL_CTX_free(s.ctx);
        throw std::runtime_error("the HTTP/2 test server could not listen");
    }
    s.port = ntohs(address.sin_port);
    // Started last, since the thread uses the context and the listening socket at once. Its raw
    // pointer stays valid because the destructor joins it.
    s.acceptor = std::thread([state = state_.get()] { state->accept_loop(); });
}

Http2Server::~Http2Server() {
    auto& s = *state_;
    s.stop.store(true);
    // Joined first: after this no connection can be added, so the vector is walked without the
    // lock.
    s.acceptor.join();
    for (auto& t : s.connections) t.join();
    ::close(s.listen_fd);
    SSL_CTX_free(s.ctx);
}

std::uint16_t Http2Server::port() const { return state_->port; }

// path is appended as it is, so it should begin with a slash.
std::string Http2Server::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

const std::string& Http2Server::ca_file() const { return detail::tls_identity().ca_file; }

std::size_t Http2Server::answered() const { return state_->answered.load(); }

}  // namespace test_support
