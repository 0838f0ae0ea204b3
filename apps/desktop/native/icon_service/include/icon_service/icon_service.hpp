// File-type icons for the interface's rows, by extension and size: an LRU
// cache of answers (a "no icon" answer included), one extraction per key at
// a time (every request that arrives meanwhile gets its result), and at
// most four extractions at once, on threads of the service's own.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "command_bus/command_bus.hpp"
#include "contract/requests.hpp"
#include "contract/settings_results.hpp"
#include "file_icons/provider.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/semaphore.hpp"

namespace icon_service {

// Immutable once made; shared by the cache and the answers.
struct IconPayload {
    std::string data;  // the PNG in standard base64, or empty
    std::string format = "png";
    bool native = false;  // data holds the system's icon
    friend bool operator==(const IconPayload&, const IconPayload&) = default;
};
using SharedPayload = std::shared_ptr<const IconPayload>;

// "<extension>|<size>|windows": the cache key and the answer's `key`. The
// literal stays what the interface's stored keys expect.
std::string cache_key(std::string_view extension, std::uint32_t size);

// PNG bytes in base64 with native true; nothing gives empty data, false.
IconPayload png_payload(const std::optional<std::vector<std::uint8_t>>& png);

// The answers by key, the least recently used evicted first. Not locked:
// the service calls it under its cache lock.
class IconCache {
  public:
    explicit IconCache(std::size_t capacity);  // 0 counts as 1

    SharedPayload cache_get(const std::string& key);  // a hit counts as use
    void cache_insert(const std::string& key, SharedPayload payload);
    void touch(const std::string& key);

    std::size_t size() const { return entries_.size(); }
    std::size_t capacity() const { return capacity_; }
    // Keys from the least recently used.
    const std::vector<std::string>& recency() const { return recency_; }

  private:
    std::vector<std::string> recency_;
    std::unordered_map<std::string, SharedPayload> entries_;
    std::size_t capacity_;
};

// One key's extraction in progress: the first request to hold the guard
// while the value is empty fills it; everyone after takes the value.
struct IconCell {
    runtime::AsyncMutex guard;
    std::mutex mutex;
    SharedPayload value;  // under mutex
};

inline constexpr std::size_t kExtractionPermits = 4;

class IconService {
  public:
    IconService(std::shared_ptr<const file_icons::IconProvider> provider, std::size_t capacity,
                asio::any_io_executor executor);
    ~IconService();
    IconService(const IconService&) = delete;
    IconService& operator=(const IconService&) = delete;

    const std::shared_ptr<const file_icons::IconProvider> provider;
    const runtime::Semaphore permits{kExtractionPermits};
    // Where the lookups run; the command waits for them off the runtime.
    const asio::any_io_executor executor;

    // The extractions' own threads: a command waiting for its icon on a
    // thread of the shared blocking pool can never hold up the extraction
    // it waits for.
    runtime::BlockingExecutor extraction_executor() { return extraction_.get_executor(); }

    std::mutex cache_mutex;
    IconCache cache;  // under cache_mutex
    std::mutex in_flight_mutex;
    std::unordered_map<std::string, std::shared_ptr<IconCell>> in_flight;  // under in_flight_mutex

  private:
    runtime::BlockingPool extraction_;
};

// The setup step builds one with capacity 256.
std::shared_ptr<IconService> new_icon_service(
    std::shared_ptr<const file_icons::IconProvider> provider, std::size_t capacity,
    asio::any_io_executor executor);

// The cached or extracted payload of one extension and size.
asio::awaitable<SharedPayload> lookup(std::shared_ptr<IconService> service, std::string extension,
                                      std::uint32_t size);

// The command: "invalid_icon_size" / "unsupported icon size" unless
// `logicalSize` is 16, 20, 24 or 32; every other failure is the "no icon"
// answer. Blocks until the icon is there: call it off the runtime.
command_bus::Result<contract::FileIconDto> get_file_type_icon(
    const std::shared_ptr<IconService>& service, const contract::FileIconRequestDto& request);

// get_file_type_icon.
void register_commands(command_bus::CommandBus& bus, std::shared_ptr<IconService> service);

}  // namespace icon_service
