/*
 * Runs the platform file layer against a real file system and checks what it leaves on disk.
 * Nearly every test builds its entries in its own TempDir, calls one part of the API, and checks
 * the returned result together with evidence from elsewhere, such as read_text, stat or fcntl.
 * Refusals are checked twice: the error has the right kind, and neighbouring files are unchanged.
 * The helpers at the top make recognisable content, read a whole file through an open handle, and
 * create a socket entry.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace {

using platform::EntryKind;
using platform::FileErrorKind;
using platform::OpenMode;
using platform_test::read_text;
using platform_test::TempDir;
using platform_test::write_text;

// Byte i is (i * 31 + seed) mod 256, so seed 1 starts 1, 32, 63. As 31 is odd, 256 bytes in a row
// all differ before the sequence repeats, and another seed gives other bytes at the same
// positions. Data from two writers can thus be told apart.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xff);
    return s;
}

// Asks the handle for its size, then reads that many bytes from offset 0. A failure is reported
// with EXPECT, since ASSERT cannot be used in a function that returns a value, and the result is
// then empty.
std::string read_all(const platform::File& f) {
    auto size = f.size();
    EXPECT_TRUE(size.has_value());
    std::string out(static_cast<std::size_t>(size.value_or(0)), '\0');
    auto n = f.read_at(0, std::as_writable_bytes(std::span(out.data(), out.size())));
    EXPECT_TRUE(n.has_value());
    // Cut to the count really read, so that a short read shows up as a shorter string and not as
    // trailing zeros.
    out.resize(n.value_or(0));
    return out;
}

// Binding is what creates the socket entry in the folder, and the entry stays after the descriptor
// is closed. A failed ASSERT leaves only this helper; the calling test goes on.
void make_socket(const std::filesystem::path& p) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, because strcpy also writes the closing NUL into sun_path.
    ASSERT_LT(p.string().size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, p.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0)
        << std::strerror(errno);
    ::close(s);
}

// Every entry that is not a regular file is refused in every mode, without
// blocking (a FIFO nobody reads) and without touching what a link points to.
TEST(OpenPartialFile, RefusesEverythingButRegularFiles) {
    TempDir dir;
    // The witness for the link cases: following the link with CreateOrTruncate would empty this
    // file.
    write_text(dir / "target", "keep me");
    std::filesystem::create_symlink(dir / "target", dir / "link");
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    make_socket(dir / "sock");

    struct Case {
        std::string name;
        std::filesystem::path path;
        OpenMode mode;
        FileErrorKind expected;
    };
    // The mode decides the error for a link: CreateNew only cares that the name is taken and
    // reports AlreadyExists, while the other modes report NotRegularFile. A path that goes through
    // a regular file ("target/file") counts as NotFound, just like a missing folder.
    const std::vector<Case> cases = {
        {"link, existing", dir / "link", OpenMode::OpenExisting, FileErrorKind::NotRegularFile},
        {"link, truncate", dir / "link", OpenMode::CreateOrTruncate, FileErrorKind::NotRegularFile},
        {"link, new", dir / "link", OpenMode::CreateNew, FileErrorKind::AlreadyExists},
        {"dangling link, truncate", dir / "dangling", OpenMode::CreateOrTruncate,
         FileErrorKind::NotRegularFile},
        {"dangling link, new", dir / "dangling", OpenMode::CreateNew, FileErrorKind::AlreadyExists},
        {"folder, existing", dir / "folder", OpenMode::OpenExisting, FileErrorKind::NotRegularFile},
        {"folder, truncate", dir / "folder", OpenMode::CreateOrTruncate,
         FileErrorKind::NotRegularFile},
        {"fifo, existing", dir / "fifo", OpenMode::OpenExisting, FileErrorKind::NotRegularFile},
        {"fifo, truncate", dir / "fifo", OpenMode::CreateOrTruncate, FileErrorKind::NotRegularFile},
        {"socket, existing", dir / "sock", OpenMode::OpenExisting, FileErrorKind::NotRegularFile},
        {"device, existing", "/dev/null", OpenMode::OpenExisting, FileErrorKind::NotRegularFile},
        {"missing file", dir / "missing", OpenMode::OpenExisting, FileErrorKind::NotFound},
        {"missing folder", dir / "no" / "file", OpenMode::CreateOrTruncate,
         FileErrorKind::NotFound},
        {"file as folder", dir / "target" / "file", OpenMode::CreateNew, FileErrorKind::NotFound},
        {"taken name", dir / "target", OpenMode::CreateNew, FileErrorKind::AlreadyExists},
    };
    for (const auto& c : cases) {
        auto f = platform::open_partial_file(c.path, c.mode);
        // Stops here on an unexpected success, since error() below may only be asked of a failed
        // result.
        ASSERT_FALSE(f.has_value()) << c.name;
        EXPECT_EQ(f.error().kind, c.expected) << c.name << ": " << f.error().message();
    }
    EXPECT_EQ(read_text(dir / "target"), "keep me");
    // CreateOrTruncate through the dangling link would have created this file.
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

// Takes one file through the three modes in turn, each step building on the content the step
// before left: "hello", then "hello world", then nothing.
TEST(OpenPartialFile, ModesCreateKeepOrEmpty) {
    TempDir dir;
    const auto p = dir / "a.part";

    auto created = platform::open_partial_file(p, OpenMode::CreateNew);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    ASSERT_TRUE(created->write_all_at(0, "hello"));
    // Closing is explicit because it returns a result of its own; afterwards the object remains
    // but holds no open file.
    ASSERT_TRUE(created->close());
    EXPECT_FALSE(created->is_open());

    auto existing = platform::open_partial_file(p, OpenMode::OpenExisting);
    ASSERT_TRUE(existing.has_value());
    EXPECT_EQ(read_all(*existing), "hello");
    // A resume writes at the end it knows of.
    ASSERT_TRUE(existing->write_all_at(5, " world"));
    // Read through a separate stream while the handle is still open, so the bytes must have left
    // the process without a close or sync.
    EXPECT_EQ(read_text(p), "hello world");

    // The earlier handle is still open on the same file, which does not keep this mode from
    // emptying it.
    auto emptied = platform::open_partial_file(p, OpenMode::CreateOrTruncate);
    ASSERT_TRUE(emptied.has_value());
    EXPECT_EQ(emptied->size().value(), 0);
    auto meta = emptied->metadata();
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->kind, EntryKind::File);

    // The descriptor must not leak into child processes.
    EXPECT_TRUE(::fcntl(emptied->native_handle(), F_GETFD) & FD_CLOEXEC);
    // Opening must not hang on a FIFO, but the handle that comes out has to be an ordinary
    // blocking one.
    EXPECT_FALSE(::fcntl(emptied->native_handle(), F_GETFL) & O_NONBLOCK);
}

TEST(PartialFileIo, WritesAtOffsetsSyncAndReadBack) {
    TempDir dir;
    const auto p = dir / "data.part";
    // The pieces cover 0 to 100000 and 200000 to 270000, which leaves a hole of 100000 bytes
    // between them.
    const std::string a = pattern(100000, 1), b = pattern(70000, 2);
    {
        auto f = platform::open_partial_file(p, OpenMode::CreateNew);
        ASSERT_TRUE(f.has_value());
        // Out of order, with a hole between them that reads as zeros.
        ASSERT_TRUE(f->write_all_at(200000, b));
        ASSERT_TRUE(f->write_all_at(0, a));
        ASSERT_TRUE(f->write_all_at(150000, std::string_view{}));  // empty: nothing to do
        ASSERT_TRUE(f->sync());
        // The end of the furthest write, 200000 + 70000. The empty write at 150000 neither moves
        // the end nor fills the hole.
        EXPECT_EQ(f->size().value(), 270000);
    }
    // The first handle went away with its block, so this one sees only what the file itself holds.
    auto f = platform::open_partial_file(p, OpenMode::OpenExisting);
    ASSERT_TRUE(f.has_value());
    const std::string all = read_all(*f);
    ASSERT_EQ(all.size(), 270000u);
    EXPECT_EQ(all.substr(0, a.size()), a);
    EXPECT_EQ(all.substr(a.size(), 100000), std::string(100000, '\0'));
    EXPECT_EQ(all.substr(200000), b);

    // Reading past the end stops at the end.
    std::string tail(10, 'x');
    // Ten bytes are asked for at 269995, but the file ends at 270000: five come back, and that is
    // a success, not an error.
    auto n = f->read_at(269995, std::as_writable_bytes(std::span(tail.data(), tail.size())));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 5u);

    // Shrinking and then growing must not bring old bytes back: after 1000 and then 4096, the last
    // 3096 bytes are zeros although data once stood there.
    ASSERT_TRUE(f->set_size(1000));
    EXPECT_EQ(f->size().value(), 1000);
    ASSERT_TRUE(f->set_size(4096));
    EXPECT_EQ(read_all(*f), a.substr(0, 1000) + std::string(3096, '\0'));
}

// More pieces than one system call takes, empty ones among them, and one
// piece larger than the rest together: all land in order from the offset.
TEST(PartialFileIo, GatheredWriteLandsEveryPieceInOrder) {
    TempDir dir;
    auto f = platform::open_partial_file(dir / "gathered.part", OpenMode::CreateNew);
    ASSERT_TRUE(f.has_value());
    // 3000 pieces of 7 bytes make 21000, and the last piece has 300000, so the source is 321000
    // bytes long.
    const std::string source = pattern(3000 * 7 + 300000, 5);
    std::vector<std::span<const std::byte>> pieces;
    const auto bytes = std::as_bytes(std::span(source.data(), source.size()));
    std::size_t at = 0;
    for (int i = 0; i < 3000; ++i) {
        pieces.push_back(bytes.subspan(at, 7));
        at += 7;
        // Adds an empty piece after pieces 0, 100 and so on up to 2900, 30 in all. With the large
        // one that makes 3031 pieces, while Linux takes at most 1024 in one gathered write, so the
        // call has to be split.
        if (i % 100 == 0) pieces.push_back({});
    }
    pieces.push_back(bytes.subspan(at));
    // Starting at 10 instead of 0 shows that the offset is applied once to the whole sequence and
    // carried on from one system call to the next.
    ASSERT_TRUE(f->write_all_at(10, pieces));
    const std::string all = read_all(*f);
    ASSERT_EQ(all.size(), source.size() + 10);
    EXPECT_EQ(all.substr(0, 10), std::string(10, '\0'));
    // Compared with == inside EXPECT_TRUE, so that a mismatch does not print two strings of 321000
    // bytes.
    EXPECT_TRUE(all.substr(10) == source);

    // Nothing at all to write is no error and writes nothing.
    ASSERT_TRUE(f->write_all_at(5, std::span<const std::span<const std::byte>>{}));
    // Still 321010: the empty list changed nothing, even though its offset lies inside the file.
    EXPECT_EQ(f->size().value(), static_cast<std::int64_t>(source.size() + 10));
}

// A position is valid only if the offset is not negative and offset plus length still fits in a
// signed 64-bit number. The file starts empty, so its size at the end shows whether a refused call
// wrote something.
TEST(PartialFileIo, RefusesInvalidPositionsWithoutWriting) {
    TempDir dir;
    auto f = platform::open_partial_file(dir / "x.part", OpenMode::CreateNew);
    ASSERT_TRUE(f.has_value());
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const std::string abc = "abc";
    const auto abc_bytes = std::as_bytes(std::span(abc.data(), abc.size()));
    // Two pieces of 3 bytes. At kMax - 4 the first alone would end at kMax - 1 and fit, but both
    // together end 2 past the maximum. The total has to be checked before the first byte is
    // written.
    const std::vector<std::span<const std::byte>> gathered{abc_bytes, abc_bytes};

    // The calls run while this list is built; the loop below only looks at their results.
    const std::vector<std::pair<std::string, platform::FileResult<void>>> results = {
        {"negative offset", f->write_all_at(-1, "abc")},
        {"offset + length overflows", f->write_all_at(kMax - 1, "abc")},
        {"gathered length overflows", f->write_all_at(kMax - 4, gathered)},
        {"negative length", f->set_size(-5)},
    };
    for (const auto& [name, r] : results) {
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error().kind, FileErrorKind::InvalidPosition) << name;
        // Zero because the position is refused by the library's own check and not by a system
        // call.
        EXPECT_EQ(r.error().os_error, 0) << name;
    }
    std::string buf(4, '\0');
    auto bad_read = f->read_at(-1, std::as_writable_bytes(std::span(buf.data(), buf.size())));
    ASSERT_FALSE(bad_read.has_value());
    EXPECT_EQ(bad_read.error().kind, FileErrorKind::InvalidPosition);
    EXPECT_EQ(f->size().value(), 0);
}

// Lanes share one handle and write neighbouring ranges at the same time.
TEST(PartialFileIo, ConcurrentWritersOfAdjacentRanges) {
    TempDir dir;
    auto f = platform::open_partial_file(dir / "lanes.part", OpenMode::CreateNew);
    ASSERT_TRUE(f.has_value());
    constexpr int kLanes = 4;
    // 256 KiB for each lane, written as 64 blocks of 4096 bytes, for a file of 1 MiB.
    constexpr std::size_t kRange = 256 * 1024;
    // Filled before the first thread starts and not changed afterwards, so the lanes can read it
    // without a lock.
    std::vector<std::string> parts;
    for (int i = 0; i < kLanes; ++i) parts.push_back(pattern(kRange, static_cast<unsigned>(i + 7)));
    std::vector<std::thread> lanes;
    // int and not bool: std::vector<bool> packs several flags into one byte, and lanes storing
    // their results at the same time would race.
    std::vector<int> ok(kLanes, 0);
    for (int i = 0; i < kLanes; ++i) {
        // The index is copied, as the loop variable changes while the lanes run. The rest is
        // shared by reference and outlives them because of the joins below.
        lanes.emplace_back([&, i] {
            const auto& part = parts[static_cast<std::size_t>(i)];
            bool good = true;
            // Each block goes to i * kRange + off: the second block of lane 2 lands at 2 * 262144
            // + 4096 = 528384. After a failure the lane writes no more, since && skips the call.
            for (std::size_t off = 0; off < kRange; off += 4096)
                good = good && f->write_all_at(static_cast<std::int64_t>(i * kRange + off),
                                               std::string_view(part).substr(off, 4096))
                                   .has_value();
            ok[static_cast<std::size_t>(i)] = good;
        });
    }
    for (auto& t : lanes) t.join();
    // Read only after the joins, which make the lanes' stores visible here.
    for (int i = 0; i < kLanes; ++i) EXPECT_TRUE(ok[static_cast<std::size_t>(i)]) << "lane " << i;
    std::string expected;
    for (const auto& part : parts) expected += part;
    EXPECT_EQ(read_all(*f), expected);
}

TEST(Metadata, SeesEntriesWithoutFollowingLinks) {
    TempDir dir;
    write_text(dir / "file", "12345");
    std::filesystem::create_symlink(dir / "file", dir / "link");
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    // One path with two expected answers: the entry itself, and what it leads to. They differ only
    // for the link.
    struct Case {
        std::filesystem::path path;
        EntryKind lstat_kind;
        EntryKind stat_kind;
    };
    for (const Case& c : {Case{dir / "file", EntryKind::File, EntryKind::File},
                          Case{dir / "link", EntryKind::Link, EntryKind::File},
                          Case{dir / "folder", EntryKind::Directory, EntryKind::Directory},
                          Case{dir / "fifo", EntryKind::Special, EntryKind::Special},
                          Case{"/dev/null", EntryKind::Special, EntryKind::Special}}) {
        auto l = platform::symlink_metadata(c.path);
        auto s = platform::metadata(c.path);
        ASSERT_TRUE(l.has_value() && s.has_value()) << c.path;
        EXPECT_EQ(l->kind, c.lstat_kind) << c.path;
        EXPECT_EQ(s->kind, c.stat_kind) << c.path;
    }
    // The 5 bytes of "12345": the size is that of the target and not the length of the path stored
    // in the link.
    EXPECT_EQ(platform::metadata(dir / "link")->size, 5);

    // Three ways to be missing: no such name, no such folder, and a path that goes through a
    // regular file. All are NotFound.
    for (const auto& missing : {dir / "none", dir / "none" / "deeper", dir / "file" / "below"}) {
        auto m = platform::symlink_metadata(missing);
        ASSERT_FALSE(m.has_value()) << missing;
        EXPECT_EQ(m.error().kind, FileErrorKind::NotFound) << missing;
    }
    // A dangling link exists for lstat but not for stat.
    std::filesystem::create_symlink(dir / "gone", dir / "dangling");
    EXPECT_EQ(platform::symlink_metadata(dir / "dangling")->kind, EntryKind::Link);
    EXPECT_EQ(platform::metadata(dir / "dangling").error().kind, FileErrorKind::NotFound);
}

// An open folder answers by name what symlink_metadata of the joined path
// answers, and never looks outside the folder.
TEST(OpenFolder, AnswersByNameAsTheJoinedPathWould) {
    TempDir dir;
    std::filesystem::create_directories(dir / "f" / "sub");
    write_text(dir / "f" / "file", "x");
    // Exists beside the folder, so "../outside" would be found if the name were resolved as a
    // path. The refusal is an error, unlike the plain false given for a name that is not there.
    write_text(dir / "outside", "x");
    std::filesystem::create_symlink(dir / "gone", dir / "f" / "dangling");
    std::filesystem::create_symlink(dir / "f", dir / "via-link");
    // The folder itself may be reached through a link; only the entries inside it are not
    // followed.
    for (const auto& folder : {dir / "f", dir / "via-link"}) {
        SCOPED_TRACE(folder);
        auto opened = platform::OpenFolder::open(folder);
        ASSERT_TRUE(opened.has_value());
        // "dangling" counts as present because the entry exists, even though it leads nowhere. An
        // absent name is a successful answer of false, so has_value is expected for all five.
        for (const char* name : {"file", "sub", "dangling", "none", "file.part"}) {
            SCOPED_TRACE(name);
            auto answer = opened->has_entry(name);
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(*answer, platform::symlink_metadata(dir / "f" / name).has_value());
        }
        // Names that would reach past the folder are refused, not asked.
        for (const std::string name : {std::string("../outside"), std::string(".."),
                                       std::string("."), std::string(), std::string("file\0x", 6)})
            EXPECT_FALSE(opened->has_entry(name).has_value()) << name;
        // Entries made after the opening are seen.
        write_text(dir / "f" / "later", "x");
        EXPECT_TRUE(opened->has_entry("later").value_or(false));
        // Removed so that the second round starts from the same entries as the first.
        std::filesystem::remove(dir / "f" / "later");
    }
    auto missing = platform::OpenFolder::open(dir / "none");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, FileErrorKind::NotFound);
    // A regular file cannot be opened as a folder.
    EXPECT_FALSE(platform::OpenFolder::open(dir / "f" / "file").has_value());
}

// A path with a NUL byte (an edited record) names no file. The system call
// would read it only up to the NUL: another file, which must stay untouched.
TEST(Metadata, APathWithANulByteNamesNoFile) {
    TempDir dir;
    write_text(dir / "a.iso", "12345");
    // Built through std::string, which keeps the NUL. As a C string the path would end after
    // "a.iso", a file that exists.
    const std::filesystem::path cut = (dir / "a.iso").string() + std::string(1, '\0') + ".part";
    EXPECT_FALSE(platform::metadata(cut).has_value());
    EXPECT_FALSE(platform::symlink_metadata(cut).has_value());
    EXPECT_FALSE(platform::open_for_reading(cut).has_value());
    // Cut at the NUL, this call would empty a.iso, the removal would delete it, and the rename
    // would move it to b.iso. The two checks at the end would notice each of these.
    EXPECT_FALSE(platform::open_partial_file(cut, OpenMode::CreateOrTruncate).has_value());
    EXPECT_FALSE(platform::remove_file(cut).has_value());
    EXPECT_FALSE(platform::rename_no_replace(cut, dir / "b.iso").has_value());
    EXPECT_EQ(read_text(dir / "a.iso"), "12345");
    EXPECT_FALSE(std::filesystem::exists(dir / "b.iso"));
}

// Maps system error numbers to the kinds callers decide by, while os_error keeps the exact number.
// ENOTDIR is NotFound because a path below a regular file names nothing, and both ENOSPC and
// EDQUOT mean that no more can be stored.
TEST(FileError, ClassifiesByMeaning) {
    const std::vector<std::pair<int, FileErrorKind>> table = {
        {ENOENT, FileErrorKind::NotFound},      {ENOTDIR, FileErrorKind::NotFound},
        {EEXIST, FileErrorKind::AlreadyExists}, {ENOSPC, FileErrorKind::DiskFull},
        {EDQUOT, FileErrorKind::DiskFull},      {EIO, FileErrorKind::Other},
        {EACCES, FileErrorKind::Other},         {EROFS, FileErrorKind::Other},
    };
    for (const auto& [err, kind] : table) {
        const auto e = platform::FileError::from_errno(err);
        EXPECT_EQ(e.kind, kind) << err;
        EXPECT_EQ(e.os_error, err);
    }
    EXPECT_EQ(platform::FileError::from_errno(ENOSPC).message(), "the disk is full");
    // Kind Other adds the system's own text for the number, while a full disk has a fixed message.
    // A default error has no number and so no text after the colon.
    EXPECT_EQ(platform::FileError::from_errno(EIO).message(),
              "file operation failed: Input/output error");
    EXPECT_EQ(platform::FileError{}.message(), "file operation failed");
}

// f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The cast comes
// before the multiplication so that the product is computed in 64 bits.
std::uint64_t statvfs_available(const std::filesystem::path& p) {
    struct statvfs v {};
    EXPECT_EQ(::statvfs(p.c_str(), &v), 0);
    return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

TEST(FreeSpace, MeasuresTheNearestExistingFolder) {
    TempDir dir;
    // Free space moves while other processes write: compare with slack.
    const auto near = [](std::uint64_t a, std::uint64_t b) {
        // The smaller value is taken from the larger, as an unsigned difference would otherwise
        // wrap to a huge number. Up to 64 MiB apart counts as equal.
        const std::uint64_t d = a > b ? a - b : b - a;
        return d <= 64u * 1024 * 1024;
    };
    const std::uint64_t expected = statvfs_available(dir.path());

    auto here = platform::free_space(dir.path());
    ASSERT_TRUE(here.has_value()) << here.error().message();
    EXPECT_TRUE(near(*here, expected)) << *here << " vs " << expected;

    // None of the three levels exists, so the search has to climb back to the temporary folder.
    // The call only measures and must succeed before the folder is made.
    auto not_yet = platform::free_space(dir / "not" / "created" / "yet");
    ASSERT_TRUE(not_yet.has_value());
    EXPECT_TRUE(near(*not_yet, expected));

    // A relative folder that does not exist is measured at the working folder.
    auto relative = platform::free_space("no-such-folder-here/below");
    ASSERT_TRUE(relative.has_value());
    EXPECT_TRUE(near(*relative, statvfs_available(".")));
}

TEST(MakePrivateDirs, CreatesMissingFoldersPrivateAndKeepsExistingOnes) {
    TempDir dir;
    // Set to something other than 0700, so that the check below can tell whether the existing
    // folder was changed.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto mode_of = [](const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // Drops the file type bits and keeps the permissions: 040755 becomes 0755.
        return st.st_mode & 07777;
    };

    ASSERT_TRUE(platform::make_private_dirs(dir / "a" / "b"));
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(dir.path()), 0755u);  // already there: left alone
    // Asking again for folders that are already there is a success.
    EXPECT_TRUE(platform::make_private_dirs(dir / "a" / "b"));

    write_text(dir / "file", "x");
    const auto blocked = platform::make_private_dirs(dir / "file" / "c");
    ASSERT_FALSE(blocked);
    // The raw number is compared here, because the kind NotFound would not tell a file in the way
    // from a missing folder.
    EXPECT_EQ(blocked.error().os_error, ENOTDIR);
}

}  // namespace
