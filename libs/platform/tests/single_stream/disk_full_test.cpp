// A full disk, made real: a 1 MiB tmpfs mounted in a private mount
// namespace of a child process, so nothing outside the test sees it.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/files.hpp"
#include "temp_dir.hpp"
#include "test_support/private_tmpfs.hpp"

namespace {

using platform::FileErrorKind;
using platform::OpenMode;

constexpr std::uint64_t kTmpfsBytes = 1024 * 1024;

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 17) & 0xff);
    return s;
}

// Runs in the child: returns "" on success, else what went wrong.
std::string fill_the_disk(const std::filesystem::path& mnt) {
    auto free_before = platform::free_space(mnt);
    if (!free_before) return "free_space failed: " + free_before.error().message();
    if (*free_before != kTmpfsBytes)
        return "free space of the new tmpfs is " + std::to_string(*free_before);
    auto below = platform::free_space(mnt / "not" / "yet");
    if (!below || *below != kTmpfsBytes) return "free space below the mount differs";

    auto f = platform::open_partial_file(mnt / "big.part", OpenMode::CreateNew);
    if (!f) return "open failed: " + f.error().message();

    // 64 KiB chunks until the disk refuses one.
    const std::string data = pattern(4 * kTmpfsBytes);
    constexpr std::size_t kChunk = 64 * 1024;
    std::size_t acknowledged = 0;
    platform::FileError error;
    for (;;) {
        if (acknowledged + kChunk > data.size()) return "the disk never filled up";
        auto r = f->write_all_at(static_cast<std::int64_t>(acknowledged),
                                 std::string_view(data).substr(acknowledged, kChunk));
        if (!r) {
            error = r.error();
            break;
        }
        acknowledged += kChunk;
    }
    if (error.kind != FileErrorKind::DiskFull) return "classified as: " + error.message();
    if (error.os_error != ENOSPC) return "errno " + std::to_string(error.os_error);
    if (error.message() != "the disk is full") return "message: " + error.message();
    if (acknowledged == 0) return "nothing was written before the disk filled";

    if (auto s = f->sync(); !s) return "sync after disk full failed: " + s.error().message();
    auto size = f->size();
    if (!size) return "size failed";
    // The refused chunk may have been written in part (a short write, then
    // ENOSPC on the rest); everything acknowledged must be there intact.
    if (*size < static_cast<std::int64_t>(acknowledged)) return "file shorter than acknowledged";
    std::string back(static_cast<std::size_t>(*size), '\0');
    auto n = f->read_at(0, std::as_writable_bytes(std::span(back.data(), back.size())));
    if (!n || *n != back.size()) return "read back failed";
    if (back != data.substr(0, back.size()))
        return "data written before the disk filled was damaged";

    // One big write that only partly fits: a short write, then ENOSPC.
    if (!f->set_size(static_cast<std::int64_t>(acknowledged / 2))) return "set_size failed";
    auto big = f->write_all_at(static_cast<std::int64_t>(acknowledged / 2), data);
    if (big || big.error().kind != FileErrorKind::DiskFull)
        return "one large write was not disk full";

    // The same through a gathered write.
    if (!f->set_size(static_cast<std::int64_t>(acknowledged / 2))) return "set_size failed";
    const auto all = std::as_bytes(std::span(data.data(), data.size()));
    const std::vector<std::span<const std::byte>> halves{all.first(all.size() / 2),
                                                         all.subspan(all.size() / 2)};
    auto gathered = f->write_all_at(static_cast<std::int64_t>(acknowledged / 2), halves);
    if (gathered || gathered.error().kind != FileErrorKind::DiskFull)
        return "one large gathered write was not disk full";

    auto after = platform::free_space(mnt);
    if (!after || *after >= kTmpfsBytes / 4) return "free space did not drop";
    return {};
}

TEST(DiskFull, WritesStopWithDiskFullAndKeepWhatWasWritten) {
    platform_test::TempDir dir;
    test_support::run_on_private_tmpfs(dir.path(), "1m", [&] { return fill_the_disk(dir.path()); });
    if (HasFatalFailure() || IsSkipped()) return;
    // The mount died with the child's namespace.
    EXPECT_FALSE(std::filesystem::exists(dir / "big.part"));
}

}  // namespace
