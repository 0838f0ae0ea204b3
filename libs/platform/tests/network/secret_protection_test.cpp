/*
 * Encrypts and decrypts short secrets with a key file in a temporary folder, and changes that file
 * between calls to see what the protector accepts. Protecting makes a key when there is none and
 * replaces one it will not use; unprotecting only reads the key. The two errors keep the causes
 * apart: KeyUnavailable speaks of the key file, Failed of a blob that does not fit the key. A
 * change to the file counts from the next call on the same protector. The last test checks only
 * how the paths are formed.
 */
#include "platform/secret_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using platform::ProtectionError;
using platform::SecretProtector;

namespace {

using test_support::TempDir;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

}  // namespace

TEST(SecretProtection, RoundTripCreatesPrivateKeyOnFirstUse) {
    TempDir dir;
    const fs::path key = platform::secret_key_path(dir.path() / "config");
    SecretProtector protector(key);
    EXPECT_FALSE(fs::exists(key));

    auto blob = protector.protect(bytes("hunter2"));
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_EQ(mode_of(key.parent_path()), 0700u);
    // Neither folder existed before the first protect call, so both levels were created on the way
    // to the key and both must be closed to others.
    EXPECT_EQ(mode_of(key.parent_path().parent_path()), 0700u);

    // The blob carries no clear text, and a fresh nonce makes each one new.
    std::string blob_text(blob->begin(), blob->end());
    EXPECT_EQ(blob_text.find("hunter2"), std::string::npos);
    auto again = protector.protect(bytes("hunter2"));
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(*blob, *again);

    EXPECT_EQ(protector.unprotect(*blob), bytes("hunter2"));
    EXPECT_EQ(protector.unprotect(*again), bytes("hunter2"));

    auto empty = protector.protect({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->empty());
    // An empty secret comes back as a value holding no bytes, which stays distinct from an error.
    EXPECT_EQ(protector.unprotect(*empty), std::vector<std::uint8_t>{});
}

TEST(SecretProtection, DamagedOrForeignBlobsDoNotDecrypt) {
    TempDir dir;
    SecretProtector protector(dir.path() / "a.key");
    SecretProtector other(dir.path() / "b.key");
    auto blob = protector.protect(bytes("secret"));
    ASSERT_TRUE(blob.has_value());
    // Run for its side effect: it creates b.key. Without that key the last check would give
    // KeyUnavailable and say nothing about a blob made with a different key.
    ASSERT_TRUE(other.protect(bytes("x")).has_value());

    // One bit is flipped at the first byte, on both sides of offset 24 and at the last byte; each
    // must give an error, not altered text.
    for (std::size_t i : {std::size_t{0}, std::size_t{23}, std::size_t{24}, blob->size() - 1}) {
        auto flipped = *blob;
        flipped[i] ^= 0x01;
        EXPECT_EQ(protector.unprotect(flipped), std::unexpected(ProtectionError::Failed)) << i;
    }
    auto truncated = *blob;
    truncated.pop_back();
    EXPECT_EQ(protector.unprotect(truncated), std::unexpected(ProtectionError::Failed));
    EXPECT_EQ(protector.unprotect(std::span(blob->data(), 39)),
              std::unexpected(ProtectionError::Failed));
    EXPECT_EQ(protector.unprotect({}), std::unexpected(ProtectionError::Failed));
    EXPECT_EQ(other.unprotect(*blob), std::unexpected(ProtectionError::Failed));
}

TEST(SecretProtection, MissingOrExposedKeyIsNeverUsedToDecrypt) {
    TempDir dir;
    const fs::path key = dir.path() / "k" / "secret.key";
    SecretProtector protector(key);

    // Decrypting never creates a key.
    EXPECT_EQ(protector.unprotect(std::vector<std::uint8_t>(64)),
              std::unexpected(ProtectionError::KeyUnavailable));
    EXPECT_FALSE(fs::exists(key));

    auto blob = protector.protect(bytes("pw"));
    ASSERT_TRUE(blob.has_value());
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    EXPECT_EQ(protector.unprotect(*blob), std::unexpected(ProtectionError::KeyUnavailable));

    // Encrypting replaces the exposed key with a private one; the old blob
    // stays unreadable.
    auto fresh = protector.protect(bytes("pw2"));
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(protector.unprotect(*fresh), bytes("pw2"));
    // Failed, not KeyUnavailable: a usable key is in place again, but it is not the one this blob
    // was made with.
    EXPECT_EQ(protector.unprotect(*blob), std::unexpected(ProtectionError::Failed));

    // A key file of the wrong size is not a key either.
    { std::ofstream(key, std::ios::trunc) << "short"; }
    // The mode is put back to 0600 so that the size, 5 bytes instead of 32, is the only thing
    // wrong with the key.
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(protector.unprotect(*fresh), std::unexpected(ProtectionError::KeyUnavailable));
}

TEST(SecretProtection, KeyBehindASymlinkIsReplacedNotFollowed) {
    TempDir dir;
    const fs::path target = dir.path() / "elsewhere";
    { std::ofstream(target) << std::string(32, 'k'); }
    // Apart from being reached through a link, this file would pass as a key: 32 bytes, mode 0600.
    // The link alone must be what rules it out.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path key = dir.path() / "secret.key";
    fs::create_symlink(target, key);

    SecretProtector protector(key);
    auto blob = protector.protect(bytes("pw"));
    ASSERT_TRUE(blob.has_value());
    EXPECT_FALSE(fs::is_symlink(key));
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, std::string(32, 'k'));
    EXPECT_EQ(protector.unprotect(*blob), bytes("pw"));
}

TEST(SecretProtection, ConfigFolderThatCannotBeCreatedGivesKeyUnavailable) {
    TempDir dir;
    { std::ofstream(dir.path() / "config") << "a file where the folder should be"; }
    // A regular file in the middle of the path stops folder creation even for root, which a folder
    // without write permission would not.
    SecretProtector protector(dir.path() / "config" / "TavrineDownload" / "secret.key");
    EXPECT_EQ(protector.protect(bytes("pw")), std::unexpected(ProtectionError::KeyUnavailable));
}

TEST(SecretProtection, ConfigHomeFollowsXdgRules) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::optional<fs::path> expected;
    };
    // An empty or relative XDG_CONFIG_HOME counts as not set: "relative/cfg" with HOME "/home/u"
    // gives "/home/u/.config". A relative HOME is no use either and leaves no result.
    const Case cases[] = {
        {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, fs::path("/x/cfg")},
        {{{"XDG_CONFIG_HOME", "relative/cfg"}, {"HOME", "/home/u"}}, fs::path("/home/u/.config")},
        {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, fs::path("/home/u/.config")},
        {{{"HOME", "/home/u"}}, fs::path("/home/u/.config")},
        {{{"HOME", "home"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::config_home_from(c.env), c.expected);
    }
    EXPECT_EQ(platform::secret_key_path("/home/u/.config"),
              fs::path("/home/u/.config/TavrineDownload/secret-store.key"));
}
