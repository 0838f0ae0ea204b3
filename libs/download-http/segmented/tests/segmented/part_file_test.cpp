// The lanes' shared partial file: positioned writes, outcomes, openers.
#include "segmented/part_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "test_support/private_tmpfs.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using download_http::create_partial_file;
using download_http::FileOutcome;
using download_http::open_partial_file;
using download_http::PartFile;

// Exercises the partial file that several lanes write into at once. A PartFile comes from
// create_partial_file, which refuses a name that is already held, or from open_partial_file, which
// needs an existing regular file. After that, writes go to explicit offsets, and results come back
// as FileOutcome values, not exceptions. Each test works in its own temporary directory, and
// read_back fetches the whole content to compare it with what the lanes wrote.
std::string read_back(const PartFile& file) {
    auto len = file.len();
    EXPECT_TRUE(len.has_value());
    // A failed length is recorded above without ending the helper, so value_or gives an empty
    // string here instead of throwing.
    std::string out(static_cast<std::size_t>(len.value_or(0)), '\0');
    // Reads straight into the string's own storage. A short read would leave zero bytes at the
    // tail, which the caller's comparison then catches.
    auto got = file.file().read_at(0, std::as_writable_bytes(std::span(out.data(), out.size())));
    EXPECT_TRUE(got.has_value());
    return out;
}

TEST(PartFileTest, RefusesBadPositionsAndWritesNothing) {
    test_support::TempDir dir;
    auto file = create_partial_file(dir.path() / "a.part");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->write_all_at(-1, "abc"), FileOutcome::InvalidPosition);
    // Three bytes from INT64_MAX - 1 would end at INT64_MAX + 2, so the end of the write must be
    // checked for overflow as well as its start.
    EXPECT_EQ(file->write_all_at(INT64_MAX - 1, "abc"), FileOutcome::InvalidPosition);
    EXPECT_EQ(file->len().value(), 0);
    // An empty write at a valid position succeeds but does not stretch the file to offset 5.
    EXPECT_EQ(file->write_all_at(5, ""), FileOutcome::Success);
    EXPECT_EQ(file->len().value(), 0);
    EXPECT_EQ(file->set_len(-5), FileOutcome::InvalidPosition);
}

TEST(PartFileTest, SetLenSyncAndLength) {
    test_support::TempDir dir;
    auto file = create_partial_file(dir.path() / "a.part");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->set_len(100), FileOutcome::Success);
    EXPECT_EQ(file->len().value(), 100);
    // The set length is no limit on writes: three bytes at 98 end at 101, so the file grows by
    // one.
    EXPECT_EQ(file->write_all_at(98, "xyz"), FileOutcome::Success);
    EXPECT_EQ(file->len().value(), 101);
    EXPECT_EQ(file->sync(), FileOutcome::Success);
    EXPECT_EQ(file->set_len(3), FileOutcome::Success);
    EXPECT_EQ(file->len().value(), 3);
}

TEST(PartFileTest, ConcurrentLanesWritingAdjacentRangesConcatenate) {
    test_support::TempDir dir;
    auto file = create_partial_file(dir.path() / "a.part");
    ASSERT_TRUE(file.has_value());
    // 1,048,576 bytes per lane make 256 slices of 4,096, enough for the two threads to interleave.
    constexpr std::size_t kLen = 1 << 20;
    const std::string a(kLen, 'a');
    const std::string b(kLen, 'b');
    // Copies share the file; each writes its own range, in small slices.
    const PartFile left = *file;
    const PartFile right = *file;
    auto write = [](const PartFile& f, const std::string& data, std::int64_t base) {
        for (std::size_t at = 0; at < data.size(); at += 4096) {
            ASSERT_EQ(f.write_all_at(base + static_cast<std::int64_t>(at),
                                     std::string_view(data).substr(at, 4096)),
                      FileOutcome::Success);
        }
    };
    // std::thread copies its arguments unless they are wrapped in std::cref. The references stay
    // valid because both threads are joined before the locals go away.
    std::thread t1(write, std::cref(left), std::cref(a), 0);
    std::thread t2(write, std::cref(right), std::cref(b), static_cast<std::int64_t>(kLen));
    t1.join();
    t2.join();
    // A shared file cursor or a wrong base would mix the two letters or leave a hole, and the
    // comparison would fail.
    EXPECT_EQ(read_back(*file), a + b);
}

TEST(PartFileTest, OpenersClassifyWhatHoldsTheName) {
    test_support::TempDir dir;
    const auto part = dir.path() / "x.part";
    EXPECT_EQ(open_partial_file(part).error(), FileOutcome::Missing);
    // The returned PartFile is dropped at once but the file stays on disk, so the second create
    // finds the name taken.
    ASSERT_TRUE(create_partial_file(part).has_value());
    EXPECT_EQ(create_partial_file(part).error(), FileOutcome::NotUsable);
    EXPECT_TRUE(open_partial_file(part).has_value());

    std::filesystem::create_directory(dir.path() / "d.part");
    EXPECT_EQ(open_partial_file(dir.path() / "d.part").error(), FileOutcome::NotUsable);
    EXPECT_EQ(create_partial_file(dir.path() / "d.part").error(), FileOutcome::NotUsable);

    // A link is never followed, even to a regular file.
    std::filesystem::create_symlink(part, dir.path() / "l.part");
    EXPECT_EQ(open_partial_file(dir.path() / "l.part").error(), FileOutcome::NotUsable);
    EXPECT_EQ(create_partial_file(dir.path() / "l.part").error(), FileOutcome::NotUsable);
    // A dangling link holds the name too.
    std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.part");
    EXPECT_EQ(create_partial_file(dir.path() / "dangling.part").error(), FileOutcome::NotUsable);
    // Creating through the dangling link must not have made its target.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));

    // A missing parent folder is told apart from a name that is taken: Missing here, NotUsable
    // above.
    EXPECT_EQ(create_partial_file(dir.path() / "no" / "folder.part").error(), FileOutcome::Missing);
}

TEST(PartFileTest, ClassifyPathStateOfAnOpenRegularFile) {
    test_support::TempDir dir;
    auto file = create_partial_file(dir.path() / "a.part");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(download_http::classify_path_state(file->file()), FileOutcome::Success);
}

TEST(PartFileTest, FullVolumeDuringAWriteIsVolumeFull) {
    test_support::TempDir dir;
    // The callback reports by string: empty means the expected outcome was seen, other text says
    // what went wrong.
    test_support::run_on_private_tmpfs(dir.path(), "256k", [&]() -> std::string {
        auto file = create_partial_file(dir.path() / "big.part");
        if (!file) return "create failed";
        const std::string chunk(64 * 1024, 'z');
        // Offsets advance by the chunk size, so no space is reused. Four chunks of 64 KiB already
        // add up to 256 KiB, so the fifth cannot fit; the bound of 64 just keeps the loop finite.
        for (int i = 0; i < 64; ++i) {
            auto outcome = file->write_all_at(static_cast<std::int64_t>(i) * 65536, chunk);
            if (outcome == FileOutcome::VolumeFull) return "";
            if (outcome != FileOutcome::Success) {
                return "outcome " + std::string(download_http::as_str(outcome));
            }
        }
        return "the volume never filled";
    });
}

}  // namespace
