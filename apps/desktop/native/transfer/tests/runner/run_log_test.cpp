// What a run logs (against the test server on 127.0.0.1, a real store and
// real files), and the name a fresh start settles on when its recorded one
// is taken or the server names the file differently.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "run_fixture.hpp"
#include "runtime_test/captured_log.hpp"

namespace {

using namespace std::chrono_literals;
using download_core::DownloadId;
using download_core::DownloadStatus;
using run_testing::CapturingSink;
using runtime_test::LogLine;
namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1024 * 1024;
// The target on the runner's own lines; it tells them from lines other parts log with the same
// message.
constexpr std::string_view kRunner = "qel_desktop_lib::runner";

// The log capture is in place before the runtime and the network parts.
struct CapturedLogFirst {
    runtime_test::CapturedLog log_;
};

// Base classes are built from left to right, so the capture comes up before the fixture's
// constructor runs and goes away after the fixture's members are destroyed. Swapping the two
// bases, or making the capture a member of this class, would lose that.
class RunLogTest : public CapturedLogFirst, public run_testing::RunFixture {
  protected:
    // Runs `id` and sends `stop` once the transfer reports a speed.
    void run_and_stop(const DownloadId& id, runtime::ControlValue stop) {
        // The sink is shared by the runs of a test, so the last event may still be an earlier
        // run's. That one carries a final status such as "completed" or "paused", not
        // "downloading", and cannot set off the stop too early. Before the first event there is
        // nothing to look at, hence the null check.
        run_sending(id, stop, [&] {
            const auto p = sink_->last();
            return !p.is_null() && p["status"] == "downloading" && !p["speedBps"].is_null();
        });
    }

    // The runner's lines for `id`, by message.
    std::vector<LogLine> runner_lines(const DownloadId& id, std::string_view message) const {
        // The log holds the lines of the whole test, so the download's id is what keeps one case's
        // lines out of the next one's counts.
        std::vector<LogLine> out;
        for (auto& l : log_.with(message))
            if (l.target == kRunner && l.field("download") == id.text()) out.push_back(l);
        return out;
    }
};

TEST_F(RunLogTest, ASegmentedRunLogsItsStartAndItsLanesWithoutTheAddressPathOrQuery) {
    // 20 MiB with ranges is enough for the engine to split the file, which the "segment_opened"
    // lines below depend on.
    server_.set("/big-secret-path", file(20 * kMiB, true));
    const auto id = claimed("/big-secret-path?sig=SECRET", "big.bin");
    run(id);
    ASSERT_EQ(row(id).status, DownloadStatus::Completed) << row(id).last_error.value_or("");

    const auto started = runner_lines(id, "download attempt started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].level, spdlog::level::info);
    // The full list of keys is compared, so a field added to this line fails here and has to be
    // looked at.
    EXPECT_EQ(started[0].keys(), (std::vector<std::string>{"download", "source"}));
    EXPECT_EQ(started[0].field("source"), "http://127.0.0.1:" + std::to_string(server_.port()));
    const auto opened = log_.with("segment_opened");
    EXPECT_FALSE(opened.empty());
    for (const auto& l : opened) EXPECT_EQ(l.target, "tavrine::adaptive");
    EXPECT_FALSE(log_.with("request_lifecycle").empty());
    // The single stream's result lines are its own.
    EXPECT_TRUE(runner_lines(id, "download finalized").empty());
    // Goes over the captured lines of all targets, not just the runner's: the query's value and
    // the path must not turn up in another part's text either.
    for (const auto& l : log_.lines()) {
        EXPECT_EQ(l.text.find("SECRET"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("secret-path"), std::string::npos) << l.text;
    }
}

// One log and one store serve all the cases; each case has its own path, file and download id. For
// each, the four result messages are counted, so a line that belongs to another outcome fails as
// well as a missing one.
TEST_F(RunLogTest, SingleStreamResultsAreLoggedAndARetriedFailureIsNot) {
    struct Case {
        const char* name;
        test_support::Resource resource;
        std::optional<runtime::ControlValue> stop;
        DownloadStatus status;
        std::vector<std::string> lines;  // "<message>" at the level it names
    };
    auto slow = file(16 * kMiB, false);
    // 16 MiB at 2 MiB/s takes about 8 s, which leaves time for a speed to be reported and the stop
    // to arrive before the file is complete.
    slow.rate_limit = 2 * kMiB;
    auto missing = file(1000, false);
    missing.status = 404;
    missing.head_status = 200;  // the probe passes; the transfer's GET fails
    // Copied after `head_status` is set, so the probe passes here too and the 503 meets the GET.
    // It ends in a retry wait where the 404 ends in failure.
    auto busy = missing;
    busy.status = 503;
    const Case cases[] = {
        {"completed",
         file(300'000, false),
         std::nullopt,
         DownloadStatus::Completed,
         {"download finalized"}},
        {"paused", slow, runtime::control_pause, DownloadStatus::Paused, {"download paused"}},
        {"canceled",
         slow,
         runtime::control_cancel,
         DownloadStatus::Canceled,
         {"download canceled"}},
        {"failed", missing, std::nullopt, DownloadStatus::Failed, {"download attempt failed"}},
        {"retried", busy, std::nullopt, DownloadStatus::RetryWait, {}},
    };
    const std::vector<std::string> results{"download finalized", "download paused",
                                           "download canceled", "download attempt failed"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/") + c.name;
        server_.set(path, c.resource);
        const auto id = claimed(path, std::string(c.name) + ".bin");
        // A refused range probe fails the engine's own attempt: the failures
        // here run with the engine off to reach the single stream.
        services_->segmented_engine = c.status == DownloadStatus::Completed ||
                                      c.status == DownloadStatus::Paused ||
                                      c.status == DownloadStatus::Canceled;
        if (c.stop)
            run_and_stop(id, *c.stop);
        else
            run(id);
        EXPECT_EQ(row(id).status, c.status) << row(id).last_error.value_or("");
        for (const auto& message : results) {
            const auto lines = runner_lines(id, message);
            const bool wanted = std::find(c.lines.begin(), c.lines.end(), message) != c.lines.end();
            // ASSERT, as `lines[0]` is read below. An unwanted message must have no line at all:
            // the retried case expects zero for all four.
            ASSERT_EQ(lines.size(), wanted ? 1u : 0u) << message;
            if (!wanted) continue;
            if (message == "download attempt failed") {
                EXPECT_EQ(lines[0].level, spdlog::level::warn);
                EXPECT_EQ(lines[0].keys(), (std::vector<std::string>{"download", "error"}));
                EXPECT_EQ(lines[0].field("error"), "the server responded with HTTP status 404");
            } else {
                EXPECT_EQ(lines[0].level, spdlog::level::info);
                EXPECT_EQ(lines[0].keys(), (std::vector<std::string>{"download"}));
            }
        }
        // The start is logged whatever the outcome, also for the attempt that will be retried.
        EXPECT_EQ(runner_lines(id, "download attempt started").size(), 1u);
    }
    // A server without ranges never opens a lane.
    EXPECT_TRUE(log_.with("segment_opened").empty());
}

TEST_F(RunLogTest, AFreshStartRenamesThroughTheStoredMask) {
    struct Case {
        const char* name;
        std::string mask;  // as stored; "*bogus*" no longer parses
        std::string recorded;
        bool taken;  // someone else's file at the recorded name
        std::optional<std::string> server_name;
        std::string want;
    };
    // The mask is applied to the server's name for the file, or else to the address's:
    // "report.pdf" gives "report-copy.pdf", "a.bin" gives "a-copy.bin". The latter is the recorded
    // name and is taken, so a number is added. With an unreadable mask the recorded name stands
    // and "other.pdf" is ignored; a number is still added if it is taken.
    const Case cases[] = {
        {"taken, same name", "*name*-copy.*ext*", "a-copy.bin", true, std::nullopt,
         "a-copy (1).bin"},
        {"server names it", "*name*-copy.*ext*", "b-copy.bin", false, "report.pdf",
         "report-copy.pdf"},
        {"same name kept", "*name*-copy.*ext*", "c-copy.bin", false, std::nullopt, "c-copy.bin"},
        {"mask unreadable, taken", "*bogus*", "d.bin", true, "other.pdf", "d (1).bin"},
        {"mask unreadable, free", "*bogus*", "e.bin", false, "other.pdf", "e.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first letter names the address, so "a-copy.bin" is served as "/a.bin" and the mask
        // leads back to the recorded name.
        const std::string stem = c.recorded.substr(0, 1);
        auto resource = file(2000, false);
        if (c.server_name)
            resource.content_disposition = "attachment; filename=\"" + *c.server_name + "\"";
        server_.set("/" + stem + ".bin", resource);
        const auto id = claimed("/" + stem + ".bin", c.recorded,
                                download_core::RenameInputs{"*name*-copy.*ext*", 1, 0, {}});
        // The download is created with a mask that parses, and the case's own is written over it
        // in the row, so "*bogus*" is first met when the run reads it.
        exec("UPDATE downloads SET rename_mask = ? WHERE id = ?", {c.mask, id.text()});
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the run looks for a free name.
        if (c.taken) std::ofstream(folder() / c.recorded) << "someone else's";
        run(id);
        const auto r = row(id);
        EXPECT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
        EXPECT_EQ(r.destination, (folder() / c.want).string());
        // The size tells the download from the other file, whose text is 14 bytes.
        EXPECT_EQ(fs::file_size(folder() / c.want), 2000u);
        // Picking another name is not enough: the file that was there first must still hold its
        // own text.
        if (c.taken) {
            std::ifstream other(folder() / c.recorded);
            std::string text((std::istreambuf_iterator<char>(other)),
                             std::istreambuf_iterator<char>());
            EXPECT_EQ(text, "someone else's");
        }
    }
}

}  // namespace
