/*
 * Turns the store's blocking calls into coroutines. Each function moves its arguments into a job,
 * runs the job on the blocking pool and awaits the result. The job owns its name and a share of
 * the store, so it does not depend on the caller's objects. Errors from the store pass through
 * unchanged.
 */
#include "secrets_offload/secrets_offload.hpp"

#include <sodium.h>

namespace secrets_offload {

// The jobs are named locals: g++ 12 destroys lambda temporaries inside a
// co_await expression twice.

asio::awaitable<std::expected<std::optional<SecretBytes>, SecretStoreError>> read_secret(
    runtime::BlockingExecutor pool, SharedSecretStore store, std::string name) {
    auto job = [store = std::move(store), name = std::move(name)] { return store->get(name); };
    try {
        auto result = co_await runtime::spawn_blocking(pool, std::move(job));
        co_return result;
    } catch (...) {
    }
    co_return std::unexpected(SecretStoreError::Unavailable);
}

asio::awaitable<std::expected<void, SecretStoreError>> store_secret(runtime::BlockingExecutor pool,
                                                                    SharedSecretStore store,
                                                                    std::string name,
                                                                    SecretBytes bytes) {
    // The lambda is mutable because the job overwrites its own captured bytes.
    auto job = [store = std::move(store), name = std::move(name),
                bytes = std::move(bytes)]() mutable {
        auto result = store->put(name, bytes);
        // Must come after put has returned, as put reads these bytes; they are wiped whether it
        // reported success or an error.
        sodium_memzero(bytes.data(), bytes.size());
        return result;
    };
    try {
        auto result = co_await runtime::spawn_blocking(pool, std::move(job));
        co_return result;
    } catch (...) {
    }
    // Reached only when the try block threw; an error returned by the store has already left
    // through the co_return above.
    co_return std::unexpected(SecretStoreError::Unavailable);
}

asio::awaitable<std::expected<void, SecretStoreError>> delete_secret(runtime::BlockingExecutor pool,
                                                                     SharedSecretStore store,
                                                                     std::string name) {
    // Deleting a secret that was never stored comes back as a success, as the store defines it.
    auto job = [store = std::move(store), name = std::move(name)] { return store->remove(name); };
    try {
        auto result = co_await runtime::spawn_blocking(pool, std::move(job));
        co_return result;
    } catch (...) {
    }
    co_return std::unexpected(SecretStoreError::Unavailable);
}

}  // namespace secrets_offload
