// A fresh transfer whose caller's last steps run in the trip that opens the
// partial file (`before_open`): the request is out before them, the
// validators commit in their transaction, and whatever ends the transfer
// before they let it through leaves nothing written or opened.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "downloader_env.hpp"
#include "persistence/details.hpp"
#include "persistence/status.hpp"

namespace single_stream_test {
namespace {

// What the caller's steps saw each time they were asked.
struct Asked {
    std::atomic<int> times{0};
    std::atomic<bool> partial_there{false};
    std::atomic<std::size_t> requests_by_then{0};
};

class BeforeOpenTest : public EnvTest {
  protected:
    // A request whose steps answer `let_through`, recording "downloading"
    // with the validators when they do.
    hd::SingleStreamRequest request(const download_core::DownloadId& id, const std::string& url,
                                    const std::filesystem::path& dest, Handles& handles,
                                    std::shared_ptr<Asked> asked, bool let_through) {
        auto request = env().request(id, {.url = url, .destination = dest}, handles);
        request.before_open = [this, asked, id, dest,
                               let_through](const hd::ValidatorsWrite& validators) {
            ++asked->times;
            asked->partial_there = std::filesystem::exists(part(dest));
            asked->requests_by_then = server().requests().size();
            if (!let_through) return false;
            auto written = env().store().write(
                [&](persistence::Connection& c) -> std::expected<void, persistence::StoreError> {
                    if (auto set = persistence::set_status(
                            c, id, download_core::DownloadStatus::Downloading);
                        !set)
                        return set;
                    return validators(c);
                });
            return written.has_value();
        };
        return request;
    }

    download_core::DownloadRecord record(const download_core::DownloadId& id) {
        return env().store().run(persistence::get_download, id).value();
    }
};

TEST_F(BeforeOpenTest, TheStepsRunOnceTheAnswerIsInAndCommitItsValidators) {
    const auto body = Body::generated(48 * 1024, 4);
    Resource r;
    r.body = body;
    r.etag = "\"v1\"";
    server().set("/f", r);
    const auto dest = path("f.bin");
    const auto id = env().new_download(server().url("/f"), dest);
    auto asked = std::make_shared<Asked>();
    Handles h;
    const auto out = env().run(request(id, server().url("/f"), dest, h, asked, true), h);
    ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
    EXPECT_EQ(file_sha256(dest), body.sha256());
    EXPECT_EQ(asked->times, 1);
    // The request had gone out; the partial file was not there yet.
    EXPECT_EQ(asked->requests_by_then, 1u);
    EXPECT_FALSE(asked->partial_there);
    const auto row = record(id);
    EXPECT_EQ(row.source_validators.etag, "\"v1\"");
    EXPECT_EQ(row.expected_size, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(server().requests("/f").size(), 1u);
}

TEST_F(BeforeOpenTest, StepsThatRefuseLeaveNothingWrittenOrOpened) {
    Resource r;
    r.body = Body::generated(16 * 1024, 5);
    r.etag = "\"v2\"";
    server().set("/r", r);
    const auto dest = path("r.bin");
    const auto id = env().new_download(server().url("/r"), dest);
    const auto before = record(id);
    auto asked = std::make_shared<Asked>();
    Handles h;
    const auto out = env().run(request(id, server().url("/r"), dest, h, asked, false), h);
    EXPECT_NE(as<hd::Withheld>(out), nullptr) << describe(out);
    EXPECT_EQ(asked->times, 1);
    EXPECT_FALSE(std::filesystem::exists(part(dest)));
    EXPECT_FALSE(std::filesystem::exists(dest));
    const auto row = record(id);
    EXPECT_EQ(row.status, before.status);
    EXPECT_EQ(row.source_validators, before.source_validators);
    EXPECT_EQ(row.expected_size, before.expected_size);
}

// A request that fails is the transfer's failure once the steps have let it
// through (they record what comes before it); steps that refuse withhold it.
TEST_F(BeforeOpenTest, AFailedRequestAsksTheStepsFirst) {
    struct Case {
        const char* name;
        int status;
        bool let_through;
    };
    for (const Case c :
         {Case{"not found, let through", 404, true}, Case{"busy, let through", 503, true},
          Case{"not found, refused", 404, false}}) {
        SCOPED_TRACE(c.name);
        Resource r;
        r.status = c.status;
        r.body = Body::text("no\n");
        const std::string route = "/fail-" + std::to_string(c.status) + (c.let_through ? "t" : "r");
        server().set(route, r);
        const auto dest = path(route.substr(1));
        const auto id = env().new_download(server().url(route), dest);
        auto asked = std::make_shared<Asked>();
        Handles h;
        const auto out =
            env().run(request(id, server().url(route), dest, h, asked, c.let_through), h);
        EXPECT_EQ(asked->times, 1);
        EXPECT_FALSE(std::filesystem::exists(part(dest)));
        if (c.let_through) {
            ASSERT_NE(as<hd::Failed>(out), nullptr) << describe(out);
            EXPECT_EQ(as<hd::Failed>(out)->error.kind, Kind::HttpStatus);
            EXPECT_EQ(record(id).status, download_core::DownloadStatus::Downloading);
            // No answer to keep: the row's validators are as they were.
            EXPECT_FALSE(record(id).source_validators.etag.has_value());
        } else {
            EXPECT_NE(as<hd::Withheld>(out), nullptr) << describe(out);
        }
    }
}

// The steps ride on the body's first write, yet a body slow to come does
// not hold them back: they are recorded, and the file opened, while the
// body still waits; nothing is reported before them.
TEST_F(BeforeOpenTest, ABodySlowToComeHasItsStepsRecordedFirst) {
    const auto body = Body::generated(64 * 1024, 6);
    auto gate = std::make_shared<test_support::Gate>();
    Resource r;
    r.body = body;
    r.etag = "\"v3\"";
    r.gate = gate;
    server().set("/slow", r);
    const auto dest = path("slow.bin");
    const auto id = env().new_download(server().url("/slow"), dest);
    auto asked = std::make_shared<Asked>();
    Handles h;
    auto future = runtime::spawn(
        env().runtime().executor(),
        hd::download(env().downloader(), request(id, server().url("/slow"), dest, h, asked, true)),
        asio::use_future);
    for (int i = 0; i < 400 && !std::filesystem::exists(part(dest)); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(asked->times, 1);
    EXPECT_TRUE(std::filesystem::exists(part(dest)));
    EXPECT_EQ(record(id).status, download_core::DownloadStatus::Downloading);
    EXPECT_EQ(record(id).source_validators.etag, "\"v3\"");
    gate->release();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const auto out = future.get();
    ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
    EXPECT_EQ(file_sha256(dest), body.sha256());
    EXPECT_EQ(asked->times, 1);
}

// Progress that comes while the steps are still being recorded (a store
// kept busy) waits for them: a report, and what the caller stores of it,
// never comes before the status the steps write.
TEST_F(BeforeOpenTest, NoProgressIsReportedBeforeTheSteps) {
    Resource r;
    r.body = Body::generated(96 * 1024, 8);
    r.rate_limit = 128 * 1024;
    server().set("/steady", r);
    const auto dest = path("steady.bin");
    const auto id = env().new_download(server().url("/steady"), dest);
    auto asked = std::make_shared<Asked>();
    auto recorded = std::make_shared<std::atomic<bool>>(false);
    auto early = std::make_shared<std::atomic<int>>(0);
    Handles h;
    h.reports->hook = [recorded, early](const hd::TransferProgress&) {
        if (!recorded->load()) ++*early;
    };
    auto req = request(id, server().url("/steady"), dest, h, asked, true);
    auto steps = std::move(req.before_open);
    req.before_open = [steps, recorded](const hd::ValidatorsWrite& validators) {
        // Longer than the report interval: reports fall due meanwhile.
        std::this_thread::sleep_for(500ms);
        const bool through = steps(validators);
        recorded->store(through);
        return through;
    };
    const auto out = env().run(std::move(req), h);
    ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
    EXPECT_TRUE(recorded->load());
    EXPECT_EQ(*early, 0);
    EXPECT_FALSE(h.reports->all().empty());
}

// A stop that comes before the steps ran is the caller's: the transfer
// ends Withheld without asking them, and opens nothing.
TEST_F(BeforeOpenTest, AStopBeforeTheStepsIsWithheldUnasked) {
    env().downloader().response_head_limit = 30s;
    for (const auto stop : {runtime::control_pause, runtime::control_cancel}) {
        SCOPED_TRACE(stop);
        Resource r;
        r.body = Body::generated(1000);
        r.stall = test_support::Stall::BeforeHead;
        const std::string route = "/quiet-" + std::to_string(stop);
        server().set(route, r);
        const auto dest = path(route.substr(1));
        const auto id = env().new_download(server().url(route), dest);
        auto asked = std::make_shared<Asked>();
        Handles h;
        auto future =
            runtime::spawn(env().runtime().executor(),
                           hd::download(env().downloader(),
                                        request(id, server().url(route), dest, h, asked, true)),
                           asio::use_future);
        ASSERT_TRUE(server().wait_for_requests(1, 10s));
        h.control->send(stop);
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        const auto out = future.get();
        EXPECT_NE(as<hd::Withheld>(out), nullptr) << describe(out);
        EXPECT_EQ(asked->times, 0);
        EXPECT_FALSE(std::filesystem::exists(part(dest)));
        server().clear_log();
    }
}

}  // namespace
}  // namespace single_stream_test
