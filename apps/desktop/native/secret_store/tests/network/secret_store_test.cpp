/*
 * Runs the file store against real folders and a real key file. Each fixture test gets its own
 * temporary root, and reaches past the store to inspect, damage or block its files before checking
 * what the store reports. Together they cover round trips, refused names, damaged content, storage
 * failures, concurrent writers and the size limit; a last test without the fixture pins the
 * message texts.
 */
#include "secret_store/secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using secret_store::FileSecretStore;
using secret_store::SecretBytes;
using secret_store::SecretStoreError;

namespace {

using Got = std::expected<std::optional<SecretBytes>, SecretStoreError>;
// Has the same type as get's result, so one EXPECT_EQ checks success and content together. This is
// a success without a value, which differs from found(""), a stored secret of zero bytes.
Got none() { return Got(std::nullopt); }
Got found(std::string_view text) { return Got(SecretBytes(text.begin(), text.end())); }

class SecretStoreTest : public ::testing::Test {
  protected:
    SecretStoreTest() {
        // mkdtemp replaces the X's in place, so the pattern must be a writable string; each test
        // then works in a folder of its own.
        std::string pattern = (fs::temp_directory_path() / "tavrine-secrets-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        data_ = root_ / "data";
        // Neither the data folder nor the config folder exists yet, which lets tests check that an
        // operation created nothing.
        store_.emplace(data_, platform::SecretProtector(root_ / "config" / "secret.key"));
    }
    ~SecretStoreTest() override { fs::remove_all(root_); }

    static SecretBytes bytes(std::string_view text) { return {text.begin(), text.end()}; }
    fs::path file(std::string_view name) const {
        return data_ / "secrets" / (std::string(name) + ".bin");
    }

    std::string read(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Writes straight to the path, without header or encryption, to plant damaged or stray files.
    void write(const fs::path& p, const std::string& content) const {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    }

    fs::path root_;
    fs::path data_;
    std::optional<FileSecretStore> store_;
};

}  // namespace

TEST_F(SecretStoreTest, RoundTripAndDelete) {
    auto& store = *store_;
    // The secrets folder is missing too at this point, which must read as "nothing stored" and not
    // as a failure.
    EXPECT_EQ(store.get("proxy-credential"), none());
    EXPECT_FALSE(fs::exists(data_)) << "reading creates nothing";

    ASSERT_TRUE(store.put("proxy-credential", bytes("p@ss word")).has_value());
    EXPECT_EQ(store.get("proxy-credential"), found("p@ss word"));

    // Format: magic, version 1, then a blob that is not the clear text.
    const std::string content = read(file("proxy-credential"));
    // More than the 5 header bytes, so there is a blob behind them.
    ASSERT_GT(content.size(), 5u);
    EXPECT_EQ(content.substr(0, 5), std::string("TSS1\x01", 5));
    EXPECT_EQ(content.find("p@ss word"), std::string::npos);
    EXPECT_FALSE(fs::exists(data_ / "secrets" / "proxy-credential.new"));
    struct stat st {};
    ASSERT_EQ(::stat(file("proxy-credential").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Replacing keeps one file with the new value; other names are apart.
    ASSERT_TRUE(store.put("proxy-credential", bytes("second")).has_value());
    ASSERT_TRUE(store.put("other_1", bytes("x")).has_value());
    EXPECT_EQ(store.get("proxy-credential"), found("second"));
    EXPECT_EQ(store.get("other_1"), found("x"));

    ASSERT_TRUE(store.remove("proxy-credential").has_value());
    EXPECT_EQ(store.get("proxy-credential"), none());
    // Covers both kinds of missing secret: one already removed, and on the next line one never
    // stored.
    EXPECT_TRUE(store.remove("proxy-credential").has_value());
    EXPECT_TRUE(store.remove("never-written").has_value());

    // An empty secret is still a stored one. This needs a blob of at least one byte even for empty
    // input, since get refuses a file that holds only the header.
    ASSERT_TRUE(store.put("empty", {}).has_value());
    EXPECT_EQ(store.get("empty"), found(""));
}

TEST_F(SecretStoreTest, RefusedNamesTouchNothing) {
    auto& store = *store_;
    // The names cover no characters at all, a dot, path separators, a space, a UTF-8 letter
    // outside ASCII and a bad last character after a good first one.
    for (const char* name : {"", "a.b", "a/b", "../x", "a b", "caf\xc3\xa9", "x\n"}) {
        EXPECT_EQ(store.get(name), std::unexpected(SecretStoreError::Unavailable)) << name;
        EXPECT_EQ(store.put(name, bytes("v")), std::unexpected(SecretStoreError::Unavailable))
            << name;
        EXPECT_EQ(store.remove(name), std::unexpected(SecretStoreError::Unavailable)) << name;
    }
    // Neither folder appears, because the name is checked before the key or the disk is used.
    EXPECT_FALSE(fs::exists(data_));
    EXPECT_FALSE(fs::exists(root_ / "config"));
}

TEST_F(SecretStoreTest, DamagedFilesReadAsUnreadable) {
    auto& store = *store_;
    ASSERT_TRUE(store.put("s", bytes("secret")).has_value());
    const std::string good = read(file("s"));

    // Returns a copy with the lowest bit of one byte inverted, so 0x41 becomes 0x40; `good` stays
    // intact for the other cases.
    auto flip = [&](std::size_t i) {
        std::string c = good;
        c[i] = static_cast<char>(c[i] ^ 0x01);
        return c;
    };
    // Four cases fail get's own header check: empty file, header only, version 2 and other magic.
    // The other five have a valid header and must be refused by the decryption. Index 6 is the
    // second byte of the blob, as the header takes 0 to 4. For half the blob, a file of 45 bytes
    // would keep 5 + 40 / 2 = 25.
    const std::pair<const char*, std::string> cases[] = {
        {"empty file", ""},
        {"header only", good.substr(0, 5)},
        {"truncated blob", good.substr(0, good.size() - 1)},
        {"half the blob", good.substr(0, 5 + (good.size() - 5) / 2)},
        {"version 2", std::string("TSS1\x02", 5) + good.substr(5)},
        {"other magic", "TSS2" + good.substr(4)},
        {"altered nonce", flip(6)},
        {"altered ciphertext", flip(good.size() - 1)},
        {"clear text", std::string("TSS1\x01", 5) + "secret"},
    };
    for (const auto& [what, content] : cases) {
        write(file("s"), content);
        EXPECT_EQ(store.get("s"), std::unexpected(SecretStoreError::Unreadable)) << what;
    }

    // Another user's key (here: another key file) cannot read it either.
    write(file("s"), good);
    FileSecretStore foreign(data_, platform::SecretProtector(root_ / "other.key"));
    // Storing a secret first shows that this store's key works, so the failure on "s" comes from
    // the wrong key and not from a missing one.
    ASSERT_TRUE(foreign.put("unrelated", bytes("z")).has_value());
    EXPECT_EQ(foreign.get("s"), std::unexpected(SecretStoreError::Unreadable));
    EXPECT_EQ(store.get("s"), found("secret"));

    // Without any key at all the secret is unreadable, not missing.
    FileSecretStore keyless(data_, std::nullopt);
    // The file passes the header check before the missing key is noticed. The put below stops
    // before it writes, so the stored secret survives.
    EXPECT_EQ(keyless.get("s"), std::unexpected(SecretStoreError::Unreadable));
    EXPECT_EQ(keyless.put("s", bytes("new")), std::unexpected(SecretStoreError::NoSecureStorage));
    EXPECT_EQ(store.get("s"), found("secret"));
}

TEST_F(SecretStoreTest, StorageFailuresKeepTheOldSecret) {
    auto& store = *store_;
    ASSERT_TRUE(store.put("s", bytes("old")).has_value());

    // The final name is taken by a folder: the rename fails, the temporary
    // file is removed, and nothing else changes.
    ASSERT_TRUE(store.put("t", bytes("t")).has_value());
    // Swaps the secret's file for a folder of the same name, which a file cannot be renamed over.
    fs::remove(file("t"));
    fs::create_directory(file("t"));
    EXPECT_EQ(store.put("t", bytes("new")), std::unexpected(SecretStoreError::NoSecureStorage));
    EXPECT_FALSE(fs::exists(data_ / "secrets" / "t.new"));
    // The path exists, so this must not read as "nothing stored"; the same goes for remove, which
    // may not claim success.
    EXPECT_EQ(store.get("t"), std::unexpected(SecretStoreError::NoSecureStorage));
    EXPECT_EQ(store.remove("t"), std::unexpected(SecretStoreError::NoSecureStorage));

    // A data directory that is a file: no folder can be made there.
    write(root_ / "plain-file", "x");
    // Here "secrets" would lie below a regular file. The system reports that differently from a
    // missing entry, so get fails instead of answering that nothing is stored.
    FileSecretStore blocked(root_ / "plain-file",
                            platform::SecretProtector(root_ / "config" / "secret.key"));
    EXPECT_EQ(blocked.put("s", bytes("v")), std::unexpected(SecretStoreError::NoSecureStorage));
    EXPECT_EQ(blocked.get("s"), std::unexpected(SecretStoreError::NoSecureStorage));

    // A read-only secrets folder (only meaningful when not root).
    if (::geteuid() != 0) {
        // Read and execute still let existing files be opened, but no new entry can be made, so
        // the temporary file cannot be created. Root ignores these bits, hence the check above.
        fs::permissions(data_ / "secrets", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(store.put("s", bytes("new")), std::unexpected(SecretStoreError::NoSecureStorage));
        // Write access must return before the puts further down and before the fixture deletes the
        // tree.
        fs::permissions(data_ / "secrets", fs::perms::owner_all);
    }
    EXPECT_EQ(store.get("s"), found("old"));

    // A stale temporary file from a crash is reused and never read.
    write(data_ / "secrets" / "s.new", "garbage");
    // get opens only the ".bin" file, so the garbage beside it changes nothing.
    EXPECT_EQ(store.get("s"), found("old"));
    ASSERT_TRUE(store.put("s", bytes("fresh")).has_value());
    EXPECT_EQ(store.get("s"), found("fresh"));
}

// Writers of one name share "<name>.new": they must take turns, or one
// writer's rename moves the other's half-written file into place.
TEST_F(SecretStoreTest, ConcurrentWritersOfOneNameLeaveAReadableSecret) {
    auto& store = *store_;
    constexpr int kWriters = 4;
    constexpr int kWrites = 10;
    std::vector<std::string> values;
    // One value per writer, 65536 times 'a', 'b', 'c' or 'd'. Equal lengths let the reader check
    // the size without knowing whose write came last.
    for (int w = 0; w < kWriters; ++w) values.emplace_back(64 * 1024, static_cast<char>('a' + w));
    // Stored before the reader starts, so a missing secret is never a proper answer and counts as
    // a bad read.
    ASSERT_TRUE(store.put("s", bytes(values[0])).has_value());

    // The threads only count failures; the main thread checks the totals after all of them have
    // been joined.
    std::atomic<int> failed_puts{0};
    std::atomic<int> bad_reads{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            const auto got = store.get("s");
            if (!got || !*got || (*got)->size() != values[0].size()) ++bad_reads;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // `w` is captured by value because the loop changes it while the threads run. The rest is
        // shared by reference and outlives the threads, which are joined below.
        writers.emplace_back([&, w] {
            for (int i = 0; i < kWrites; ++i) {
                if (!store.put("s", bytes(values[w]))) ++failed_puts;
            }
        });
    }
    // The writers finish before `done` is set, so the reader keeps reading during all 4 * 10 = 40
    // puts.
    for (auto& t : writers) t.join();
    done = true;
    reader.join();

    EXPECT_EQ(failed_puts.load(), 0);
    EXPECT_EQ(bad_reads.load(), 0);
    EXPECT_FALSE(fs::exists(data_ / "secrets" / "s.new"));
}

// A write refuses what a read would refuse: a secret whose file would pass
// the read's size limit is not written, and the one before it stays.
TEST_F(SecretStoreTest, ASecretTooLargeToReadBackIsNotWritten) {
    auto& store = *store_;
    ASSERT_TRUE(store.put("s", bytes("kept")).has_value());
    // 1048576 - 20 = 1048556 bytes. With the 5 header bytes only 15 are left, fewer than the
    // encryption adds, so the file would pass the limit although the secret alone does not.
    const std::string huge((std::size_t{1} << 20) - 20, 'x');
    EXPECT_EQ(store.put("s", bytes(huge)), std::unexpected(SecretStoreError::TooLarge));
    EXPECT_EQ(store.get("s"), found("kept"));
    // Somewhat less fits, and reads back.
    const std::string large((std::size_t{1} << 20) - 100, 'y');
    // 1048576 - 100 = 1048476 bytes leave 95 for the encryption after the header, which is enough.
    ASSERT_TRUE(store.put("s", bytes(large)).has_value());
    EXPECT_EQ(store.get("s"), found(large));
}

// Checks each error value against its full text, so rows swapped in the table or a changed wording
// fail here.
TEST(SecretStoreMessages, Texts) {
    using secret_store::message;
    EXPECT_EQ(message(SecretStoreError::NoSecureStorage),
              "this computer has no secure place to keep the password");
    EXPECT_EQ(message(SecretStoreError::Refused),
              "the secure store refused: unlock your keyring and try again");
    EXPECT_EQ(message(SecretStoreError::Unreadable),
              "the saved password could not be read and must be set again");
    EXPECT_EQ(message(SecretStoreError::Unavailable),
              "the secure store could not be used right now");
    EXPECT_EQ(message(SecretStoreError::TooLarge), "the password is too long to keep");
}
