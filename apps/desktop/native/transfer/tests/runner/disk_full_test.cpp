// Runs onto a full volume: a small tmpfs mounted in a private mount
// namespace of a child process, where the whole fixture (runtime, server,
// store) is built after the fork. The single stream and the segmented
// engine end the same way: "disk_full", saying the volume is full.
#include <gtest/gtest.h>

#include "run_fixture.hpp"
#include "test_support/private_tmpfs.hpp"

namespace {

using download_core::DownloadStatus;
namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1024 * 1024;

struct ChildRun : run_testing::RunFixture {
    void TestBody() override {}

    // Runs a download of `size` bytes (ranged: the segmented engine takes
    // it) into `folder`; "" when it ended as a full volume should.
    std::string run_into(const fs::path& volume, std::int64_t size, bool ranged) {
        server_.set("/big.bin", file(size, ranged));
        download_core::NewDownload request{
            download_core::parse_source_url(server_.url("/big.bin")).value(), std::nullopt,
            std::nullopt, std::nullopt, std::nullopt};
        std::vector<std::string> candidates{(volume / "big.bin").string()};
        const auto id = store_.run(persistence::create_download, request, candidates).value().id;
        exec("UPDATE downloads SET status = 'probing' WHERE id = ?", {id.text()});
        run(id);
        const auto r = row(id);
        if (r.status != DownloadStatus::DiskFull)
            return "status " + std::string(download_core::as_str(r.status)) + ": " +
                   r.last_error.value_or("");
        if (r.last_error != "the destination volume is full")
            return "message: " + r.last_error.value_or("");
        if (sink_->last()["status"] != "disk_full") return "announced " + sink_->last().dump();
        if (fs::exists(volume / "big.bin")) return "the destination appeared";
        return {};
    }
};

TEST(RunDiskFull, BothRoadsEndInDiskFullSayingTheVolumeIsFull) {
    struct Case {
        const char* name;
        std::int64_t size;
        bool ranged;
    };
    const Case cases[] = {{"single stream", 12 * kMiB, false}, {"segmented", 24 * kMiB, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const auto volume = dir.path() / "volume";
        fs::create_directory(volume);
        test_support::run_on_private_tmpfs(volume, "8m", [&] {
            ChildRun run;
            return run.run_into(volume, c.size, c.ranged);
        });
    }
}

}  // namespace
