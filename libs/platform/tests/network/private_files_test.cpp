// Small private files: written atomically beside their final name, read
// whole with a size cap, removed; the secret store and the key file use
// nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using platform::FileErrorKind;
using platform::Placement;
using platform::PrivateWrite;
using test_support::TempDir;

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A name that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The view borrows the string's memory. A call such as as_bytes("new") works because the temporary
// string lives until the end of the full expression, which includes the write; keeping the span in
// a variable would leave it dangling.
std::span<const std::byte> as_bytes(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// bits: a regular file with st_mode 0100600 compares equal to 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Sorted because the order of a directory walk is unspecified; that lets a test compare the whole
// listing at once and notice a leftover whatever its name.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(WritePrivateFile, PlacesAPrivateFileAndLeavesNoTemporaryName) {
    struct Case {
        const char* name;
        bool target_exists;
        Placement placement;
        bool fixed_temp;
        FileErrorKind error;  // NotFound: no error expected
        std::string after;
    };
    const Case cases[] = {
        {"replace, free name", false, Placement::Replace, false, FileErrorKind::NotFound, "new"},
        {"replace, taken name", true, Placement::Replace, false, FileErrorKind::NotFound, "new"},
        {"no replace, free name", false, Placement::NoReplace, false, FileErrorKind::NotFound,
         "new"},
        {"no replace, taken name", true, Placement::NoReplace, false, FileErrorKind::AlreadyExists,
         "old"},
        {"fixed temp, replace", true, Placement::Replace, true, FileErrorKind::NotFound, "new"},
        {"fixed temp, no replace", true, Placement::NoReplace, true, FileErrorKind::AlreadyExists,
         "old"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto target = dir.path() / "secret.bin";
        if (c.target_exists) write_text(target, "old");
        PrivateWrite how;
        how.placement = c.placement;
        // Without a fixed name the test cannot know what the temporary file is called, so only the
        // directory listing below can reveal one left behind.
        if (c.fixed_temp) how.temp = dir.path() / "secret.new";

        const auto written = platform::write_private_file(target, as_bytes("new"), how);
        if (c.error == FileErrorKind::NotFound) {
            EXPECT_TRUE(written.has_value()) << c.name << ": " << written.error().message();
            EXPECT_EQ(mode_of(target), 0600u) << c.name;
        } else {
            ASSERT_FALSE(written.has_value()) << c.name;
            EXPECT_EQ(written.error().kind, c.error) << c.name;
        }
        EXPECT_EQ(read_text(target), c.after) << c.name;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"secret.bin"}) << c.name;
    }
}

TEST(WritePrivateFile, ReusesALeftoverTemporaryFileButNeverFollowsALink) {
    TempDir dir;
    const auto target = dir.path() / "s.bin";
    PrivateWrite how;
    how.temp = dir.path() / "s.new";

    // Left by a crash: longer than the new contents and readable by others.
    write_text(how.temp, "stale bytes from an earlier write");
    // Replaces the mode outright with 0644, whatever the umask gave. The write has to tighten it
    // itself, since a creation mode has no effect on a file that already exists.
    fs::permissions(how.temp, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read);
    // The leftover holds 33 bytes and the new text 5. Overwritten without being cut, the file
    // would read "fresh bytes from an earlier write".
    ASSERT_TRUE(platform::write_private_file(target, as_bytes("fresh"), how).has_value());
    EXPECT_EQ(read_text(target), "fresh");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(fs::exists(how.temp));

    // A link planted under the temporary name: refused, its target untouched.
    const auto elsewhere = dir.path() / "elsewhere";
    write_text(elsewhere, "keep");
    fs::create_symlink(elsewhere, how.temp);
    const auto refused = platform::write_private_file(target, as_bytes("evil"), how);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FileErrorKind::NotRegularFile);
    EXPECT_EQ(read_text(elsewhere), "keep");
    EXPECT_EQ(read_text(target), "fresh");
}

TEST(WritePrivateFile, FailedMoveRemovesTheTemporaryFile) {
    TempDir dir;
    const auto target = dir.path() / "s.bin";
    fs::create_directory(target);  // rename cannot replace a folder with a file
    PrivateWrite how;
    how.temp = dir.path() / "s.new";
    EXPECT_FALSE(platform::write_private_file(target, as_bytes("x"), how).has_value());
    EXPECT_FALSE(fs::exists(how.temp));
    // The same failure with the default temporary name, which the test does not know; the listing
    // proves that nothing but the folder remains.
    EXPECT_FALSE(platform::write_private_file(target, as_bytes("x")).has_value());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"s.bin"});
}

// Writers sharing one temporary name must not write it at the same time:
// one writer's rename would otherwise move the other's half-written (or
// just truncated) bytes into place.
TEST(WritePrivateFile, WritersOfOneTemporaryNameNeverPlaceATornFile) {
    TempDir dir;
    const auto target = dir.path() / "s.bin";
    PrivateWrite how;
    how.temp = dir.path() / "s.new";
    constexpr int kWriters = 4;
    constexpr int kWrites = 25;
    constexpr std::size_t kSize = 256 * 1024;
    std::vector<std::string> contents;
    // Each writer owns one letter, 'a' to 'd', and fills its whole buffer with it, so a mixture of
    // two writers shows as a second letter in the file.
    for (int w = 0; w < kWriters; ++w) contents.emplace_back(kSize, static_cast<char>('a' + w));
    // The target must exist before the reader starts; a missing file would read as an empty string
    // and count as torn.
    ASSERT_TRUE(platform::write_private_file(target, as_bytes(contents[0]), how).has_value());

    std::atomic<int> failures{0};
    std::atomic<int> torn{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string seen = read_text(target);
            // The length is compared first, so a truncated or empty read is torn at once; only a
            // full-length one is searched for a byte unlike its first.
            const bool whole = seen.size() == kSize && seen.find_first_not_of(seen[0]) == seen.npos;
            if (!whole) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // w is copied because the loop changes it while the thread runs; the rest is shared by
        // reference, with contents only read and failures atomic.
        writers.emplace_back([&, w] {
            for (int i = 0; i < kWrites; ++i) {
                if (!platform::write_private_file(target, as_bytes(contents[w]), how)) ++failures;
            }
        });
    }
    for (auto& t : writers) t.join();
    // Set only after the writers have joined, so the reader keeps checking through all 4 x 25
    // writes, and then ends its loop so that its own join returns.
    done = true;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_FALSE(fs::exists(how.temp));
}

TEST(KeepPrivate, TakesOthersOffTheUsersOwnRegularFilesOnly) {
    TempDir dir;
    const fs::path open = dir.path() / "open";
    write_text(open, "x");
    // chmod sets exact bits regardless of the umask. From 0664 only the group and other bits go,
    // leaving 0600.
    ASSERT_EQ(::chmod(open.c_str(), 0664), 0);
    const fs::path own = dir.path() / "own";
    write_text(own, "x");
    // 0400 tells removing bits apart from setting a fixed mode: forcing 0600 would add owner
    // write.
    ASSERT_EQ(::chmod(own.c_str(), 0400), 0);
    const fs::path target = dir.path() / "target";
    write_text(target, "x");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    const fs::path link = dir.path() / "link";
    fs::create_symlink(target, link);
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

    EXPECT_TRUE(platform::keep_private(open));
    EXPECT_EQ(mode_of(open), 0600u);
    EXPECT_TRUE(platform::keep_private(own));
    EXPECT_EQ(mode_of(own), 0400u) << "only taken away, never given";
    EXPECT_TRUE(platform::keep_private(link));
    EXPECT_EQ(mode_of(target), 0644u) << "a link is never followed";
    EXPECT_TRUE(platform::keep_private(fifo));
    EXPECT_EQ(mode_of(fifo), 0644u);
    EXPECT_TRUE(platform::keep_private(dir.path() / "missing"));
    // Giving a file to another user needs root, so this part is left out otherwise. Root could
    // change the mode of that file without an error, so the unchanged 0644 shows that the owner is
    // looked at, not merely that a chmod failed.
    if (::geteuid() == 0) {
        // Another user's file stays theirs to decide.
        const fs::path theirs = dir.path() / "theirs";
        write_text(theirs, "x");
        ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(platform::keep_private(theirs));
        EXPECT_EQ(mode_of(theirs), 0644u);
    }
}

TEST(ReadToEnd, ReadsWholeFilesUpToTheCap) {
    TempDir dir;
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t cap;
        bool too_large;
    };
    // The cap is inclusive: 16 bytes with a cap of 16 are read whole, 17 are refused as TooLarge
    // rather than cut to 16.
    const Case cases[] = {
        {"empty", 0, 16, false},
        {"below the cap", 10, 16, false},
        {"at the cap", 16, 16, false},
        {"one over the cap", 17, 16, true},
        {"larger than a read step", 10000, 20000, false},
    };
    for (const auto& c : cases) {
        const auto path = dir.path() / c.name;
        const std::string text(c.size, 'x');
        write_text(path, text);
        auto file = platform::open_for_reading(path);
        ASSERT_TRUE(file.has_value()) << c.name;
        const auto read = file->read_to_end(c.cap);
        if (c.too_large) {
            ASSERT_FALSE(read.has_value()) << c.name;
            EXPECT_EQ(read.error().kind, FileErrorKind::TooLarge) << c.name;
        } else {
            ASSERT_TRUE(read.has_value()) << c.name;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(read->data()), read->size()), text)
                << c.name;
        }
    }
}

TEST(OpenForReading, RefusesLinksAndSpecialFilesWithoutBlocking) {
    TempDir dir;
    write_text(dir.path() / "file", "x");
    fs::create_symlink(dir.path() / "file", dir.path() / "link");
    fs::create_directory(dir.path() / "folder");
    // A plain open of a FIFO for reading waits for a writer. None exists here, so a blocking open
    // would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    for (const char* name : {"link", "folder", "fifo"}) {
        const auto opened = platform::open_for_reading(dir.path() / name);
        ASSERT_FALSE(opened.has_value()) << name;
        EXPECT_EQ(opened.error().kind, FileErrorKind::NotRegularFile) << name;
    }
    const auto missing = platform::open_for_reading(dir.path() / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, FileErrorKind::NotFound);
    EXPECT_EQ(missing.error().os_error, ENOENT);
}

TEST(OpenForReading, ReportsOwnerAndPermissions) {
    TempDir dir;
    const auto path = dir.path() / "file";
    write_text(path, "x");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto file = platform::open_for_reading(path);
    ASSERT_TRUE(file.has_value());
    const auto meta = file->metadata();
    ASSERT_TRUE(meta.has_value());
    EXPECT_TRUE(meta->owned_by_user);
    EXPECT_EQ(meta->permissions, 0640u);
}

TEST(RemoveFile, RemovesAndReportsAMissingName) {
    TempDir dir;
    const auto path = dir.path() / "file";
    write_text(path, "x");
    EXPECT_TRUE(platform::remove_file(path).has_value());
    EXPECT_FALSE(fs::exists(path));
    // Removing a name that is gone is an error, not a silent success, so a caller that does not
    // mind must accept NotFound.
    const auto again = platform::remove_file(path);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, FileErrorKind::NotFound);
}
