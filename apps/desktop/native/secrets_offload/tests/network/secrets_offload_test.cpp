/*
 * Drives the read, store and delete coroutines of secrets_offload against a file-backed store and
 * then against one that throws, and compares what comes back. Each lambda hands its coroutine to
 * block_on, so the test thread gets a plain expected value. The file-store checks build on one
 * another and depend on their order: absent, written, read back, removed, absent again.
 */
#include "secrets_offload/secrets_offload.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "runtime/runtime.hpp"

namespace fs = std::filesystem;
using secret_store::SecretBytes;
using secret_store::SecretStoreError;

namespace {

// A store whose every operation throws, as a crashed blocking task would.
class ThrowingStore final : public secret_store::SecretStore {
  public:
    std::expected<std::optional<SecretBytes>, SecretStoreError> get(
        std::string_view) const override {
        throw std::runtime_error("boom");
    }
    std::expected<void, SecretStoreError> put(std::string_view,
                                              std::span<const std::uint8_t>) const override {
        throw std::runtime_error("boom");
    }
    std::expected<void, SecretStoreError> remove(std::string_view) const override {
        throw std::runtime_error("boom");
    }
};

}  // namespace

TEST(SecretsOffload, RunsStoreOperationsOnTheBlockingPool) {
    // mkdtemp rewrites the trailing X characters in place, so the pattern has to live in a
    // writable string.
    std::string pattern = (fs::temp_directory_path() / "tavrine-offload-XXXXXX").string();
    const fs::path root = ::mkdtemp(pattern.data());
    auto store = std::make_shared<secret_store::FileSecretStore>(
        root / "data", platform::SecretProtector(root / "secret.key"));

    runtime::Runtime rt(runtime::Runtime::Options{2, 2});
    auto pool = rt.blocking_executor();
    using Read = std::expected<std::optional<SecretBytes>, SecretStoreError>;
    using Done = std::expected<void, SecretStoreError>;
    // g++ 12 miscompiles co_await inside gtest's macros: await first, check after.
    auto read = [&](secret_store::SharedSecretStore s, std::string name) {
        return rt.block_on(secrets_offload::read_secret(pool, std::move(s), std::move(name)));
    };
    auto put = [&](secret_store::SharedSecretStore s, std::string name, SecretBytes bytes) {
        return rt.block_on(
            secrets_offload::store_secret(pool, std::move(s), std::move(name), std::move(bytes)));
    };
    auto remove = [&](secret_store::SharedSecretStore s, std::string name) {
        return rt.block_on(secrets_offload::delete_secret(pool, std::move(s), std::move(name)));
    };

    // A name that was never stored is a successful read holding nullopt, not an error.
    EXPECT_EQ(read(store, "proxy-credential"), Read(std::nullopt));
    EXPECT_EQ(put(store, "proxy-credential", SecretBytes{'p', 'w'}), Done());
    EXPECT_EQ(read(store, "proxy-credential"), Read(SecretBytes{'p', 'w'}));
    EXPECT_EQ(remove(store, "proxy-credential"), Done());
    EXPECT_EQ(read(store, "proxy-credential"), Read(std::nullopt));
    // A name with a space ends in an error rather than nullopt, so it is not confused with an
    // absent secret.
    EXPECT_EQ(read(store, "bad name"), std::unexpected(SecretStoreError::Unavailable));

    auto throwing = std::make_shared<ThrowingStore>();
    // The exception has to come back as an error value; if it escaped block_on, the comparison
    // would never be made.
    EXPECT_EQ(read(throwing, "x"), std::unexpected(SecretStoreError::Unavailable));
    EXPECT_EQ(put(throwing, "x", {}), std::unexpected(SecretStoreError::Unavailable));
    EXPECT_EQ(remove(throwing, "x"), std::unexpected(SecretStoreError::Unavailable));
    // A failed EXPECT does not leave the test, so the folder is still removed after one.
    fs::remove_all(root);
}
