// The end of a run on either road: the move into place, what a file that
// appeared at the destination meanwhile does to it, and the digest an
// expected SHA-256 given while the transfer ran is checked against.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <future>
#include <thread>

#include "persistence/details.hpp"
#include "run_fixture.hpp"
#include "runner/file_name.hpp"
#include "segmented/driver.hpp"

namespace {

using namespace std::chrono_literals;
using download_core::DownloadId;
using download_core::DownloadStatus;
using download_core::IntegrityVerdict;
namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1024 * 1024;

struct Road {
    const char* name;
    std::int64_t size;
    bool ranged;
};
// The single stream, and the segmented engine (a strong ETag, ranges, 16 MiB or more).
constexpr Road kRoads[] = {{"single", 300'000, false}, {"segmented", 20 * kMiB, true}};

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class EndOfDownloadTest : public run_testing::RunFixture {
  protected:
    // The engine's logger is made once, from the default logger of the
    // moment: dropped, so a later test's log capture sees the engine too.
    ~EndOfDownloadTest() override { spdlog::drop(segmented::driver::kLogTarget); }

    // Runs `id` while its body waits at `gate`; `meanwhile` runs once the
    // row says "downloading", then the gate opens.
    template <class F>
    void run_gated(const DownloadId& id, const std::shared_ptr<test_support::Gate>& gate,
                   F meanwhile) {
        std::thread opener([&] {
            for (int i = 0; i < 800; ++i) {
                if (row(id).status == DownloadStatus::Downloading) break;
                std::this_thread::sleep_for(10ms);
            }
            meanwhile();
            gate->release();
        });
        run(id);
        opener.join();
    }

    test_support::Resource gated(const Road& road, std::shared_ptr<test_support::Gate> gate) {
        auto resource = file(road.size, road.ranged);
        resource.gate = std::move(gate);
        return resource;
    }
};

TEST_F(EndOfDownloadTest, AFileThatTakesTheDestinationMeanwhileIsNeverReplaced) {
    for (const auto& road : kRoads) {
        SCOPED_TRACE(road.name);
        const std::string name = std::string(road.name) + "-taken.bin";
        auto gate = std::make_shared<test_support::Gate>();
        server_.set("/" + name, gated(road, gate));
        const auto id = claimed("/" + name, name);
        const fs::path destination = folder() / name;
        run_gated(id, gate, [&] { std::ofstream(destination, std::ios::binary) << "theirs"; });

        const auto r = row(id);
        EXPECT_EQ(r.status, DownloadStatus::Interrupted) << r.last_error.value_or("");
        EXPECT_EQ(r.destination, destination.string());
        EXPECT_EQ(read_all(destination), "theirs");
        const fs::path part = runner::part_path(destination.string());
        ASSERT_TRUE(fs::exists(part));
        EXPECT_EQ(fs::file_size(part), static_cast<std::uintmax_t>(road.size));
        EXPECT_FALSE(r.actual_sha256.has_value());
        EXPECT_EQ(sink_->last()["status"], "interrupted");
        for (const auto& s : sink_->statuses()) EXPECT_NE(s, "completed");
    }
}

// A file that takes the partial file's place after the run looked at it
// (another program's, or on a disk that ignores case another download's
// "RENAMED.BIN.part") is never emptied or written into: the run stops
// short of opening it.
TEST_F(EndOfDownloadTest, AFileThatTakesThePartialPlaceMeanwhileIsNeverWritten) {
    for (const auto& road : kRoads) {
        SCOPED_TRACE(road.name);
        const std::string name = std::string(road.name) + "-renamed.bin";
        auto resource = file(road.size, road.ranged);
        // A name of the server's own: the run prepares it, then asks for the
        // body, whose answer is slow to come.
        resource.content_disposition = "attachment; filename=\"" + name + "\"";
        resource.head_delay = 800ms;
        server_.set("/" + name, resource);
        const auto id = claimed("/" + name, std::string(road.name) + "-f.bin");
        const fs::path part = folder() / (name + ".part");
        std::thread other([&] {
            for (int i = 0; i < 800; ++i) {
                if (row(id).status == DownloadStatus::Downloading) break;
                std::this_thread::sleep_for(10ms);
            }
            std::ofstream(part, std::ios::binary) << "theirs";
        });
        run(id);
        other.join();

        const auto r = row(id);
        EXPECT_EQ(r.status, DownloadStatus::Interrupted) << r.last_error.value_or("");
        EXPECT_EQ(r.last_error, "another file already exists in this download's place");
        EXPECT_EQ(read_all(part), "theirs");
        EXPECT_FALSE(fs::exists(folder() / name));
        for (const auto& s : sink_->statuses()) EXPECT_NE(s, "completed");
    }
}

// The expected digest may be given, changed or cleared while the transfer
// runs: the verdict afterwards is the one of the file on disk.
TEST_F(EndOfDownloadTest, AnExpectedDigestGivenDuringTheTransferIsCheckedAgainstTheFile) {
    struct Given {
        const char* name;
        bool right;  // the file's own digest, else a wrong one
        bool clear;  // then cleared again before the end
        IntegrityVerdict verdict;
    };
    const Given cases[] = {{"right", true, false, IntegrityVerdict::Verified},
                           {"wrong", false, false, IntegrityVerdict::Mismatch},
                           {"cleared", false, true, IntegrityVerdict::NotVerified}};
    for (const auto& road : kRoads) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(road.name) + " " + c.name);
            const std::string name = std::string(road.name) + "-" + c.name + ".bin";
            auto gate = std::make_shared<test_support::Gate>();
            auto resource = gated(road, gate);
            const std::string sha = resource.body.sha256();
            server_.set("/" + name, resource);
            const auto id = claimed("/" + name, name);
            // A stale answer from before must not survive either.
            exec("UPDATE downloads SET expected_sha256 = ?, actual_sha256 = ? WHERE id = ?",
                 {std::string(64, 'b'), std::string(64, 'b'), id.text()});
            run_gated(id, gate, [&] {
                const auto given =
                    download_core::Sha256Hex::parse(c.right ? sha : std::string(64, 'c'));
                ASSERT_TRUE(store_.run(persistence::set_expected_sha256, id, *given).has_value());
                if (c.clear) {
                    ASSERT_TRUE(
                        store_.run(persistence::set_expected_sha256, id, std::nullopt).has_value());
                }
            });

            const auto r = row(id);
            ASSERT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
            EXPECT_EQ(fs::file_size(*r.destination), static_cast<std::uintmax_t>(road.size));
            EXPECT_EQ(r.downloaded_bytes, road.size);
            EXPECT_EQ(r.expected_size, road.size);
            ASSERT_TRUE(r.actual_sha256.has_value());
            EXPECT_EQ(r.actual_sha256->as_str(), sha);
            EXPECT_EQ(download_core::classify_integrity(r.expected_sha256, r.actual_sha256),
                      c.verdict);
            const auto last = sink_->last();
            EXPECT_EQ(last["status"], "completed");
            EXPECT_EQ(last["downloadedBytes"], road.size);
            EXPECT_EQ(last["expectedSize"], road.size);
        }
    }
}

// A server whose HEAD names no real length (here 0): the file's own length,
// which the transfer stored, is what the completion announces.
TEST_F(EndOfDownloadTest, TheCompletionAnnouncesTheSizeTheTransferFound) {
    auto resource = file(300'000, false);
    resource.head_status = 200;  // HEAD: 200 with Content-Length 0
    server_.set("/head-zero.bin", resource);
    const auto id = claimed("/head-zero.bin", "head-zero.bin");
    run(id);
    const auto r = row(id);
    ASSERT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
    EXPECT_EQ(fs::file_size(*r.destination), 300'000u);
    EXPECT_EQ(r.expected_size, 300'000);
    const auto last = sink_->last();
    EXPECT_EQ(last["status"], "completed");
    EXPECT_EQ(last["downloadedBytes"], 300'000);
    EXPECT_EQ(last["expectedSize"], 300'000);
}

}  // namespace
