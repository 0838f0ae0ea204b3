// The secret store's operations, run on the runtime's blocking pool and
// awaited. A blocking task that throws or is cancelled reads as Unavailable.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "runtime/blocking.hpp"
#include "secret_store/secret_store.hpp"

namespace secrets_offload {

using secret_store::SecretBytes;
using secret_store::SecretStoreError;
using secret_store::SharedSecretStore;

asio::awaitable<std::expected<std::optional<SecretBytes>, SecretStoreError>> read_secret(
    runtime::BlockingExecutor pool, SharedSecretStore store, std::string name);

asio::awaitable<std::expected<void, SecretStoreError>> store_secret(runtime::BlockingExecutor pool,
                                                                    SharedSecretStore store,
                                                                    std::string name,
                                                                    SecretBytes bytes);

asio::awaitable<std::expected<void, SecretStoreError>> delete_secret(runtime::BlockingExecutor pool,
                                                                     SharedSecretStore store,
                                                                     std::string name);

}  // namespace secrets_offload
