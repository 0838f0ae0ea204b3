#include "browser_native_host/endpoint.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "platform/user_socket.hpp"

namespace browser_native_host::ipc {

namespace {

// The kernel's queue of clients not yet accepted; those beyond it wait in
// their connect.
constexpr int kBacklog = 512;

// How long an accept waits, when the process is out of descriptors or
// memory, before it tries again. The client waits in the queue meanwhile.
constexpr std::chrono::milliseconds kShortagePause{100};

// An accept that failed for want of a descriptor or memory: the socket is
// sound, and the next try may well succeed.
bool is_shortage(const std::error_code& error) {
    // asio reports the system's errors in a category of its own.
    const auto& kind = error.category();
    if (kind != asio::system_category() && kind != std::system_category() &&
        kind != std::generic_category())
        return false;
    const int value = error.value();
    return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

// Gives a connection's place back when the connection goes.
struct Slot {
    explicit Slot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {
        count_->fetch_add(1);
    }
    ~Slot() { count_->fetch_sub(1); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

  private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
};

bool kept(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

}  // namespace

std::string reduce_user_name(std::string_view name) {
    std::string out;
    for (char c : name)
        if (kept(c)) out.push_back(c);
    return out;
}

std::expected<std::filesystem::path, EndpointError> endpoint_name_for(
    std::optional<std::string_view> runtime_folder, std::optional<std::string_view> account) {
    const auto none = std::unexpected(EndpointError{std::string(kNoEndpointText)});
    if (!runtime_folder || runtime_folder->empty() || runtime_folder->front() != '/') return none;
    if (!account) return none;
    const std::string user = reduce_user_name(*account);
    if (user.empty()) return none;
    return std::filesystem::path(std::string(*runtime_folder)) /
           ("TavrineDownload." + user + ".browser");
}

std::expected<std::filesystem::path, EndpointError> endpoint_name() {
    std::optional<std::string_view> folder;
    if (const char* value = std::getenv("XDG_RUNTIME_DIR")) folder = value;
    const auto account = platform::account_name();
    std::optional<std::string_view> name;
    if (account) name = *account;
    return endpoint_name_for(folder, name);
}

struct PipeListener::State {
    State(asio::any_io_executor executor, std::filesystem::path path, platform::BoundSocket socket)
        : name(std::move(path)), bound(socket), acceptor(executor), pause(executor) {}

    std::filesystem::path name;
    platform::BoundSocket bound;
    asio::local::stream_protocol::acceptor acceptor;
    asio::steady_timer pause;  // between tries while descriptors run short
    // Set by cancel: the accept it meant may be between two tries, with
    // nothing pending for the cancel to end.
    bool cancelled = false;
    std::uint32_t uid = platform::effective_uid();
    std::shared_ptr<std::atomic<std::size_t>> in_use =
        std::make_shared<std::atomic<std::size_t>>(0);
};

PipeListener::PipeListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeListener::PipeListener(PipeListener&&) noexcept = default;

PipeListener::~PipeListener() {
    if (!state_) return;
    std::error_code ignored;
    state_->acceptor.close(ignored);
    platform::remove_bound_socket(state_->name, state_->bound);
}

std::expected<PipeListener, EndpointError> PipeListener::bind(asio::any_io_executor executor,
                                                              const std::filesystem::path& name) {
    auto bound = platform::bind_private_socket(name, kBacklog);
    if (!bound) return std::unexpected(EndpointError{std::move(bound.error().text)});
    auto state = std::make_unique<State>(std::move(executor), name, *bound);
    std::error_code error;
    state->acceptor.assign(asio::local::stream_protocol(), bound->fd, error);
    if (error) {
        platform::remove_bound_socket(name, *bound);
        platform::close_socket(bound->fd);
        return std::unexpected(EndpointError{"the endpoint cannot be served: " + error.message()});
    }
    return PipeListener(std::move(state));
}

asio::awaitable<std::expected<Connection, std::error_code>> PipeListener::accept() {
    constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    state_->cancelled = false;
    for (;;) {
        if (state_->cancelled)
            co_return std::unexpected(make_error_code(asio::error::operation_aborted));
        auto [error, stream] = co_await state_->acceptor.async_accept(tuple);
        if (error && is_shortage(error)) {
            // The listening socket stays readable while the client waits,
            // so trying again at once would only spin.
            state_->pause.expires_after(kShortagePause);
            auto [waited] = co_await state_->pause.async_wait(tuple);
            if (waited) co_return std::unexpected(waited);  // cancelled
            continue;
        }
        if (error) co_return std::unexpected(error);
        platform::close_on_exec(stream.native_handle());
        const auto peer = platform::peer_uid(stream.native_handle());
        // Another user's process, or one past the limit, learns nothing.
        if (!peer || *peer != state_->uid || state_->in_use->load() >= kMaxConnections) {
            std::error_code ignored;
            stream.close(ignored);
            continue;
        }
        auto slot = std::make_shared<Slot>(state_->in_use);
        co_return Connection(std::move(stream), std::move(slot));
    }
}

void PipeListener::cancel() {
    std::error_code ignored;
    state_->cancelled = true;
    state_->acceptor.cancel(ignored);
    state_->pause.cancel();
}

std::size_t PipeListener::connections_in_use() const { return state_->in_use->load(); }

const std::filesystem::path& PipeListener::name() const { return state_->name; }

}  // namespace browser_native_host::ipc
