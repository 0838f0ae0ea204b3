/*
 * Holds the public rename and its two fallbacks to one contract: a free name receives the file, a
 * taken name is never replaced, and a failed move leaves the source in place. Each test runs its
 * whole scenario once for every entry of ways(), so a further fallback is covered by adding it to
 * that list. A fresh TempDir for each round keeps the rounds apart, as they use the same names.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "temp_dir.hpp"

namespace {

using platform::FileErrorKind;
using platform_test::read_text;
using platform_test::TempDir;
using platform_test::write_text;

using MoveFn = std::function<platform::FileResult<void>(const std::filesystem::path&,
                                                        const std::filesystem::path&)>;

// One implementation under test; the name goes into failure messages, as the loops would otherwise
// not show which one failed.
struct Way {
    const char* name;
    MoveFn move;
};

// The public call and each of its fallbacks must keep the same promise.
const std::vector<Way>& ways() {
    static const std::vector<Way> all = {
        {"rename_no_replace", platform::rename_no_replace},
        {"move_by_link", platform::detail::move_by_link},
        {"move_checked", platform::detail::move_checked},
    };
    return all;
}

TEST(RenameNoReplace, MovesToAFreeName) {
    for (const auto& way : ways()) {
        TempDir dir;
        write_text(dir / "f.part", "payload");
        auto r = way.move(dir / "f.part", dir / "f");
        ASSERT_TRUE(r.has_value()) << way.name << ": " << r.error().message();
        EXPECT_EQ(read_text(dir / "f"), "payload") << way.name;
        EXPECT_FALSE(std::filesystem::exists(dir / "f.part")) << way.name;
        // A move made by linking and then unlinking has two names for a moment. A count of 1 shows
        // that only the new one remains.
        EXPECT_EQ(std::filesystem::hard_link_count(dir / "f"), 1u) << way.name;
    }
}

// Whatever holds the name (a file, a folder, even a link to nowhere), it
// is not replaced and the partial file stays where it was.
TEST(RenameNoReplace, NeverReplacesAnExistingEntry) {
    for (const auto& way : ways()) {
        TempDir dir;
        write_text(dir / "f.part", "new");
        write_text(dir / "file", "old");
        std::filesystem::create_directory(dir / "folder");
        // A check that follows links would call this name free, so a move that relies on one would
        // replace the link.
        std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
        for (const char* taken : {"file", "folder", "dangling"}) {
            auto r = way.move(dir / "f.part", dir / taken);
            ASSERT_FALSE(r.has_value()) << way.name << " onto " << taken;
            EXPECT_EQ(r.error().kind, FileErrorKind::AlreadyExists)
                << way.name << " onto " << taken;
            // Checked after each attempt, because the next one uses the same source again.
            EXPECT_EQ(read_text(dir / "f.part"), "new") << way.name;
        }
        EXPECT_EQ(read_text(dir / "file"), "old");
        EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
        EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
        // No attempt may leave a second name for the file behind.
        EXPECT_EQ(std::filesystem::hard_link_count(dir / "f.part"), 1u) << way.name;
    }
}

TEST(RenameNoReplace, MissingSourceOrFolderCreatesNothing) {
    for (const auto& way : ways()) {
        TempDir dir;
        auto gone = way.move(dir / "gone.part", dir / "f");
        ASSERT_FALSE(gone.has_value()) << way.name;
        EXPECT_EQ(gone.error().kind, FileErrorKind::NotFound) << way.name;
        // symlink_status does not follow links, so even a dangling link left at the target name
        // would be noticed.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "f")))
            << way.name;

        write_text(dir / "f.part", "x");
        auto no_folder = way.move(dir / "f.part", dir / "missing" / "f");
        ASSERT_FALSE(no_folder.has_value()) << way.name;
        EXPECT_EQ(no_folder.error().kind, FileErrorKind::NotFound) << way.name;
        EXPECT_EQ(read_text(dir / "f.part"), "x") << way.name;
    }
}

}  // namespace
