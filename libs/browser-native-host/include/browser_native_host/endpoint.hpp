// The per-user endpoint the browser's native-messaging host connects to:
// the socket `$XDG_RUNTIME_DIR/TavrineDownload.{user}.browser`, {user}
// being the account name reduced to ASCII letters, digits, "_" and "-".
// The runtime folder must be the user's own and 0700 and the socket is
// 0600; a peer of another user is closed before anyone reads from it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "browser_native_host/frame.hpp"

namespace browser_native_host::ipc {

inline constexpr std::string_view kNoEndpointText = "no per-user runtime directory is available";

// At most this many connections are served at once; a client beyond them
// is closed at once, as a pipe with every instance busy refuses one.
inline constexpr std::size_t kMaxConnections = 255;

struct EndpointError {
    std::string text;
};

// `name` reduced to its ASCII letters, digits, "_" and "-", in order.
std::string reduce_user_name(std::string_view name);

// The endpoint's path for a runtime folder and an account name: the
// folder must be given and absolute, the name must keep a character.
std::expected<std::filesystem::path, EndpointError> endpoint_name_for(
    std::optional<std::string_view> runtime_folder, std::optional<std::string_view> account);

// The same for this process: XDG_RUNTIME_DIR and the effective user's
// account name.
std::expected<std::filesystem::path, EndpointError> endpoint_name();

// One connected client. Its slot among the kMaxConnections is given back
// when it is dropped.
class Connection {
  public:
    Connection(Stream stream, std::shared_ptr<void> slot)
        : stream_(std::move(stream)), slot_(std::move(slot)) {}

    Stream& stream() { return stream_; }

  private:
    Stream stream_;
    std::shared_ptr<void> slot_;
};

class PipeListener {
  public:
    // Checks the runtime folder and binds the socket (see
    // platform::bind_private_socket); the failure's text says why.
    static std::expected<PipeListener, EndpointError> bind(asio::any_io_executor executor,
                                                           const std::filesystem::path& name);

    PipeListener(PipeListener&&) noexcept;
    PipeListener& operator=(PipeListener&&) = delete;
    ~PipeListener();  // closes the socket and removes it, when it is still ours

    // The next client of this user. Clients of other users, and clients
    // beyond kMaxConnections, are closed unanswered while it waits. While
    // the process is out of descriptors or memory it keeps trying (a
    // Unix socket's accept fails then, though the socket is sound).
    asio::awaitable<std::expected<Connection, std::error_code>> accept();

    // Ends a waiting accept with operation_aborted. Call it on the
    // executor the accept runs on.
    void cancel();

    // Connections handed out and not yet dropped.
    std::size_t connections_in_use() const;

    const std::filesystem::path& name() const;

  private:
    struct State;
    explicit PipeListener(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace browser_native_host::ipc
