// One client of the endpoint: one request frame read, handled, one reply
// frame written, the connection closed. A URL hand-off (protocol 1)
// becomes a queued download exactly as an address added in the window; a
// capture step (protocol 4) goes to the capture steps.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "browser_integration/service.hpp"
#include "browser_native_host/endpoint.hpp"
#include "browser_native_host/messages.hpp"
#include "runtime/async_mutex.hpp"

namespace browser_integration {

namespace ipc = browser_native_host::ipc;

inline constexpr std::size_t kRecentKeys = 256;

// The answers of recent URL hand-offs by requestId, so a repeated request
// gets the same answer and creates nothing. Lookups and writes happen only
// while the caller holds `lock()`; memory only.
class RecentKeys {
  public:
    struct Answer {
        std::string url;  // the normalized address it was answered for
        ipc::ResponseCode code;
    };

    asio::awaitable<runtime::AsyncMutexGuard> lock() const { return mutex_.lock(); }

    std::optional<Answer> lookup(std::string_view request_id) const;
    // Keeps the first answer of a requestId; the oldest of 256 goes first.
    void remember(const std::string& request_id, std::string url, ipc::ResponseCode code);
    std::size_t size() const { return order_.size(); }

  private:
    runtime::AsyncMutex mutex_;
    std::deque<std::string> order_;
    std::unordered_map<std::string, Answer> map_;
};

// The answer to one URL hand-off: the first rule that applies (protocol,
// requestId, address), then the remembered answer, else a new download.
asio::awaitable<ipc::ResponseCode> hand_off_url(const IntegrationContext& context, RecentKeys& keys,
                                                const ipc::IpcRequest& request);

// Serves one connection to its end; reports nothing to its caller.
asio::awaitable<void> serve_connection(std::shared_ptr<const IntegrationContext> context,
                                       ipc::Connection connection,
                                       std::shared_ptr<RecentKeys> keys);

// An identifier from a client as a log shows it: at most 64 bytes, every
// byte outside printable ASCII written \xNN, "…" where it was cut.
std::string loggable_id(std::string_view text);

}  // namespace browser_integration
