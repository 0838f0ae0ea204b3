/*
 * Answers file icon requests from a bounded cache and, on a miss, has the provider extract the
 * icon away from the event loop. The command checks the size, builds the key and blocks on a
 * lookup coroutine run on the service's executor. The lookup tries the cache, then joins or
 * creates the in-flight cell for its key; whoever takes the cell's guard first fills it, under a
 * permit that limits extractions across keys. The request that created the cell then caches the
 * payload and removes the cell. Cache, in-flight map and cell value have a mutex each, and none of
 * these is held across a co_await.
 */
#include "icon_service/icon_service.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "commands/command_error.hpp"
#include "file_icons/extension.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

namespace icon_service {
namespace {

SharedPayload peek(IconCell& cell) {
    std::lock_guard lock(cell.mutex);
    return cell.value;
}

// The cell's value, extracting it when this request is the first to hold
// the guard while it is still empty.
asio::awaitable<SharedPayload> fill(IconService& service, IconCell& cell,
                                    file_icons::IconRequest request) {
    // A filled cell needs no guard, so late arrivals return at once.
    if (auto ready = peek(cell)) co_return ready;
    auto guard = co_await cell.guard.lock();
    // The previous holder of the guard may have filled the cell in the meantime. Without this
    // second look each waiter would extract the same icon again in turn.
    if (auto ready = peek(cell)) co_return ready;
    // Taken after the guard, so requests that wait on one cell use a single permit between them
    // and leave the others to other keys.
    auto permit = co_await service.permits.acquire();
    std::optional<std::vector<std::uint8_t>> png;
    try {
        // The job owns its request and a share of the provider, so on the blocking thread it
        // refers to nothing in this coroutine's frame.
        auto job = [provider = service.provider, request = std::move(request)] {
            return provider->icon_png(request);
        };
        png = co_await runtime::spawn_blocking(service.extraction_executor(), std::move(job));
    } catch (const std::exception&) {
        // An extraction that ended without a result: no icon.
        png.reset();
    }
    // A missing icon becomes a payload too, never a null pointer, so peek can tell a failed
    // extraction from a cell not yet filled.
    auto payload = std::make_shared<const IconPayload>(png_payload(png));
    permit.release();
    {
        // The guard is still held, but the first peek reads without it, so the write needs the
        // mutex as well.
        std::lock_guard lock(cell.mutex);
        cell.value = payload;
    }
    co_return payload;
}

}  // namespace

std::string cache_key(std::string_view extension, std::uint32_t size) {
    std::string key(extension);
    key += '|';
    key += std::to_string(size);
    key += "|windows";
    return key;
}

IconPayload png_payload(const std::optional<std::vector<std::uint8_t>>& png) {
    if (!png) return IconPayload{"", "png", false};
    // The length counts a closing NUL: 4 bytes give 8 characters and a length of 9, cut to 8
    // below. Zero bytes give 1, so the subtraction cannot wrap.
    const auto length = sodium_base64_encoded_len(png->size(), sodium_base64_VARIANT_ORIGINAL);
    std::string data(length, '\0');
    sodium_bin2base64(data.data(), data.size(), png->data(), png->size(),
                      sodium_base64_VARIANT_ORIGINAL);
    data.resize(length - 1);  // the encoder's closing NUL
    return IconPayload{std::move(data), "png", true};
}

// At least one, or cache_insert would evict the very entry it has just added.
IconCache::IconCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

// A hit also moves the key in the recency list, so even this read changes the cache and must be
// made under the service's cache mutex. A miss gives null and changes nothing.
SharedPayload IconCache::cache_get(const std::string& key) {
    if (entries_.empty()) return nullptr;
    const auto found = entries_.find(key);
    if (found == entries_.end()) return nullptr;
    auto payload = found->second;
    touch(key);
    return payload;
}

// The list runs from least to most recently used and holds a key once, as the old place is erased
// before the key is appended: a, b, c touched at a becomes b, c, a. The scan is linear in the
// number of entries.
void IconCache::touch(const std::string& key) {
    if (const auto at = std::find(recency_.begin(), recency_.end(), key); at != recency_.end())
        recency_.erase(at);
    recency_.push_back(key);
}

// The key is touched before anything is evicted, so it stands last and the loop takes older ones
// from the front. With capacity 3 and the order b, c, a, inserting d drops b.
void IconCache::cache_insert(const std::string& key, SharedPayload payload) {
    entries_.insert_or_assign(key, std::move(payload));
    touch(key);
    while (entries_.size() > capacity_ && !recency_.empty()) {
        // The map entry goes first, because the key is read from the list's front, which the next
        // line removes.
        entries_.erase(recency_.front());
        recency_.erase(recency_.begin());
    }
}

IconService::IconService(std::shared_ptr<const file_icons::IconProvider> provider_,
                         std::size_t capacity, asio::any_io_executor executor_)
    : provider(std::move(provider_)),
      executor(std::move(executor_)),
      cache(capacity),
      extraction_(kExtractionPermits) {}

// A destructor's body runs before its members are destroyed, so the join comes while the provider,
// cache and mutexes still exist.
IconService::~IconService() { extraction_.join(); }

std::shared_ptr<IconService> new_icon_service(
    std::shared_ptr<const file_icons::IconProvider> provider, std::size_t capacity,
    asio::any_io_executor executor) {
    return std::make_shared<IconService>(std::move(provider), capacity, std::move(executor));
}

// The service and the extension are taken by value: they live in the coroutine's frame and outlast
// its suspensions, whatever becomes of the caller's copies.
asio::awaitable<SharedPayload> lookup(std::shared_ptr<IconService> service, std::string extension,
                                      std::uint32_t size) {
    const auto key = cache_key(extension, size);
    {
        std::lock_guard lock(service->cache_mutex);
        if (auto hit = service->cache.cache_get(key)) co_return hit;
    }
    std::shared_ptr<IconCell> cell;
    bool leader = false;
    {
        std::lock_guard lock(service->in_flight_mutex);
        if (const auto found = service->in_flight.find(key); found != service->in_flight.end()) {
            cell = found->second;
        } else {
            cell = std::make_shared<IconCell>();
            service->in_flight.emplace(key, cell);
            // Only the creator of a cell caches and erases it. It need not be the one that
            // extracts, which is decided by the guard in fill.
            leader = true;
        }
    }
    // Named, not a temporary inside co_await (g++ 12, see the runtime's README).
    file_icons::IconRequest request{extension, size};
    auto payload = co_await fill(*service, *cell, std::move(request));
    if (leader) {
        // Cached first, then let go: a request between the two finds the
        // cell still there, filled.
        {
            std::lock_guard lock(service->cache_mutex);
            service->cache.cache_insert(key, payload);
        }
        std::lock_guard lock(service->in_flight_mutex);
        service->in_flight.erase(key);
    }
    co_return payload;
}

// Blocks the calling thread until the lookup ends, so it must not run on the only thread that
// serves the executor.
command_bus::Result<contract::FileIconDto> get_file_type_icon(
    const std::shared_ptr<IconService>& service, const contract::FileIconRequestDto& request) {
    const auto unsupported = [] {
        return std::unexpected(
            commands::CommandError::make("invalid_icon_size", "unsupported icon size"));
    };
    // Never cut to 32 bits: 2^32 + 16 is not 16.
    if (request.logical_size < 0 ||
        request.logical_size > std::numeric_limits<std::uint32_t>::max())
        return unsupported();
    const auto size = file_icons::pixel_size(static_cast<std::uint32_t>(request.logical_size));
    if (!size.valid) return unsupported();
    auto extension = file_icons::extension_of(request.filename);
    // Built before the extension is moved into the lookup, as it would otherwise be read after the
    // move.
    auto key = cache_key(extension, size.size);
    const auto payload =
        runtime::spawn(service->executor, lookup(service, std::move(extension), size.size),
                       runtime::future_on(service->executor))
            .get();
    return contract::FileIconDto{std::move(key), payload->format, payload->data, payload->native};
}

void register_commands(command_bus::CommandBus& bus, std::shared_ptr<IconService> service) {
    bus.add_request<contract::FileIconRequestDto>("get_file_type_icon",
                                                  [service](contract::FileIconRequestDto request) {
                                                      return get_file_type_icon(service, request);
                                                  });
}

}  // namespace icon_service
