#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "download_http/rename_without_replace.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using download_http::rename_without_replace;
using download_http::RenameOutcome;

using test_support::TempDir;

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool entry_exists(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

TEST(RenameWithoutReplace, MovesOnlyOntoAFreeName) {
    TempDir dir;
    write_text(dir / "file.bin.part", "all the bytes");
    EXPECT_EQ(rename_without_replace(dir / "file.bin.part", dir / "file.bin"),
              RenameOutcome::Moved);
    EXPECT_EQ(read_text(dir / "file.bin"), "all the bytes");
    EXPECT_FALSE(entry_exists(dir / "file.bin.part"));
}

// Whatever holds the name, nothing moves and both entries stay as they were.
TEST(RenameWithoutReplace, AnythingAtTheDestinationIsLeftAlone) {
    TempDir dir;
    write_text(dir / "f.part", "partial");
    write_text(dir / "file", "someone else's");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    for (const char* taken : {"file", "folder", "dangling"}) {
        EXPECT_EQ(rename_without_replace(dir / "f.part", dir / taken),
                  RenameOutcome::DestinationExists)
            << taken;
        EXPECT_EQ(read_text(dir / "f.part"), "partial") << taken;
    }
    EXPECT_EQ(read_text(dir / "file"), "someone else's");
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_FALSE(entry_exists(dir / "nowhere"));
}

TEST(RenameWithoutReplace, FailuresMoveNothing) {
    TempDir dir;
    // The partial file is gone: the check passes, the move fails, and
    // nothing appears at the destination.
    EXPECT_EQ(rename_without_replace(dir / "gone.part", dir / "gone"), RenameOutcome::Failed);
    EXPECT_FALSE(entry_exists(dir / "gone"));

    // The destination's folder is gone: "not found", then a failed move.
    write_text(dir / "f.part", "partial");
    EXPECT_EQ(rename_without_replace(dir / "f.part", dir / "missing" / "f"), RenameOutcome::Failed);
    EXPECT_EQ(read_text(dir / "f.part"), "partial");

    // A lookup that fails for another reason (a name too long) is no
    // licence to move.
    EXPECT_EQ(rename_without_replace(dir / "f.part", dir / std::string(300, 'n')),
              RenameOutcome::Failed);
    EXPECT_EQ(read_text(dir / "f.part"), "partial");
}

// Another process creates the destination while we finalize. Exactly one
// of us may have the name: if its creation succeeded, we must not have
// moved over it; if we moved, its exclusive create must have failed. The
// other side starts its create at a random moment from half a call before
// ours to one call after, so it sometimes lands between our check and our
// move (a checked plain rename fails this within a few dozen rounds).
TEST(RenameWithoutReplace, ADestinationCreatedDuringTheMoveIsNeverOverwritten) {
    using Clock = std::chrono::steady_clock;
    TempDir dir;

    // How long one call takes here.
    const auto t0 = Clock::now();
    for (int i = 0; i < 100; ++i) {
        write_text(dir / "warm.part", "x");
        ASSERT_EQ(rename_without_replace(dir / "warm.part", dir / ("warm" + std::to_string(i))),
                  RenameOutcome::Moved);
    }
    const auto call = (Clock::now() - t0) / 100;

    struct Round {
        fs::path dest;
        Clock::time_point start;
        bool created = false;
    };
    Round round;
    std::atomic<int> posted{0}, finished{0};
    std::atomic<bool> quit{false};
    std::thread other([&] {
        for (int seen = 0;;) {
            while (posted.load(std::memory_order_acquire) == seen)
                if (quit.load()) return;
            ++seen;
            while (Clock::now() < round.start) {
            }
            const int fd =
                ::open(round.dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            round.created = fd >= 0;
            if (fd >= 0) {
                (void)!::write(fd, "theirs", 6);
                ::close(fd);
            }
            finished.store(seen, std::memory_order_release);
        }
    });

    std::mt19937 rng(12345);
    int they_won = 0, we_won = 0;
    for (int i = 1; i <= 600; ++i) {
        const std::string name = "f" + std::to_string(i);
        const fs::path part = dir / (name + ".part"), dest = dir / name;
        write_text(part, "partial");
        const auto our_start = Clock::now() + std::chrono::microseconds(100) + call;
        round.dest = dest;
        // From half a call before ours to one call after its start.
        round.start = our_start - call / 2 + call * (rng() % 1500) / 1000;
        posted.store(i, std::memory_order_release);
        while (Clock::now() < our_start) {
        }
        const RenameOutcome outcome = rename_without_replace(part, dest);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (finished.load(std::memory_order_acquire) != i) ASSERT_LT(Clock::now(), deadline);

        if (round.created) {
            ++they_won;
            ASSERT_EQ(outcome, RenameOutcome::DestinationExists) << "round " << i;
            ASSERT_EQ(read_text(dest), "theirs") << "round " << i;
            ASSERT_EQ(read_text(part), "partial") << "round " << i;
        } else {
            ++we_won;
            ASSERT_EQ(outcome, RenameOutcome::Moved) << "round " << i;
            ASSERT_EQ(read_text(dest), "partial") << "round " << i;
            ASSERT_FALSE(entry_exists(part)) << "round " << i;
        }
    }
    quit = true;
    other.join();
    // Both sides must have won sometimes, or there was no race at all.
    EXPECT_GT(they_won, 0);
    EXPECT_GT(we_won, 0);
}

}  // namespace
