// The end of a single stream whose caller takes the final report on the
// blocking pool: the last write, the sync, the report, "verifying", the
// move and the caller's completion, in that order, against the test server
// and a real store. Each case runs for a body shorter than one write batch
// (its end comes with the last batch unwritten, and the finish rides on
// that write) and for an empty body (nothing is left to write at the end:
// the finish takes a trip of its own).
#include <gtest/gtest.h>

#include <atomic>

#include "download_http/body_loop.hpp"
#include "downloader_env.hpp"
#include "persistence/details.hpp"

namespace single_stream_test {
namespace {

// What the caller's two pool steps saw.
struct Finish {
    std::mutex mutex;
    std::vector<hd::TransferProgress> reports;          // under mutex
    std::vector<download_core::DownloadStatus> status;  // the row when each report came
    int completions = 0;                                // under mutex
    bool destination_there = false;                     // at the completion
    bool partial_there = true;
    std::optional<download_core::DownloadRecord> row;  // at the completion
    // What the store held when the report was announced.
    std::optional<download_core::DownloadRecord> announced;
};

class FinishTest : public EnvTest {
  protected:
    static constexpr std::uint64_t short_of_a_batch = download_http::body::write_batch_bytes / 5;

    static Resource resource(const Body& body) {
        Resource r;
        r.body = body;
        return r;
    }

    // A request whose final report and completion are the caller's pool steps.
    hd::SingleStreamRequest request(const download_core::DownloadId& id, const AttemptSpec& spec,
                                    Handles& handles, std::shared_ptr<Finish> finish) {
        auto request = env().request(id, spec, handles);
        const auto store = env().store();
        request.final_progress = [finish, store, id](hd::SingleStreamContext&,
                                                     hd::TransferProgress report,
                                                     persistence::Connection& connection) {
            (void)persistence::set_downloaded_bytes(connection, id, report.downloaded);
            auto row = persistence::get_download(connection, id);
            std::lock_guard lock(finish->mutex);
            finish->reports.push_back(report);
            if (row) finish->status.push_back(row->status);
            return [finish, store, id] {
                auto committed = store.run(persistence::get_download, id);
                std::lock_guard lock(finish->mutex);
                if (committed) finish->announced = std::move(*committed);
            };
        };
        request.completed = [finish, store, id, dest = spec.destination](const hd::Completed&) {
            auto row = store.run(persistence::get_download, id);
            std::lock_guard lock(finish->mutex);
            ++finish->completions;
            finish->destination_there = std::filesystem::exists(dest);
            finish->partial_there = std::filesystem::exists(part(dest));
            if (row) finish->row = std::move(*row);
        };
        return request;
    }

    download_core::DownloadRecord record(const download_core::DownloadId& id) {
        return env().store().run(persistence::get_download, id).value();
    }
};

class SingleStreamFinish : public FinishTest, public ::testing::WithParamInterface<bool> {
  protected:
    std::uint64_t body_size() const { return GetParam() ? 0 : short_of_a_batch; }
};

TEST_P(SingleStreamFinish, ReportVerifyingMoveAndCompletionInOrder) {
    const auto body = Body::generated(body_size(), 21);
    const auto size = static_cast<std::int64_t>(body.size());
    server().set("/f", resource(body));
    const auto dest = path("f.bin");
    const auto id = env().new_download(server().url("/f"), dest);
    auto finish = std::make_shared<Finish>();
    Handles h;
    const auto out =
        env().run(request(id, {.url = server().url("/f"), .destination = dest}, h, finish), h);
    ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
    EXPECT_EQ(as<hd::Completed>(out)->bytes, size);
    EXPECT_EQ(file_sha256(dest), body.sha256());

    std::lock_guard lock(finish->mutex);
    // One final report, made before "verifying" (the row still said what
    // the caller had it say), with the whole size and no speed.
    ASSERT_EQ(finish->reports.size(), 1u);
    EXPECT_EQ(finish->reports[0].downloaded, size);
    EXPECT_EQ(finish->reports[0].expected, size);
    EXPECT_FALSE(finish->reports[0].speed_bps.has_value());
    EXPECT_TRUE(finish->reports[0].elapsed_ms.has_value());
    ASSERT_EQ(finish->status.size(), 1u);
    EXPECT_NE(finish->status[0], download_core::DownloadStatus::Verifying);
    // It was announced once its transaction had committed, with "verifying".
    ASSERT_TRUE(finish->announced.has_value());
    EXPECT_EQ(finish->announced->status, download_core::DownloadStatus::Verifying);
    EXPECT_EQ(finish->announced->downloaded_bytes, size);
    // The progress sink got none of it.
    for (const auto& report : h.reports->all()) EXPECT_TRUE(report.speed_bps.has_value());
    // The completion came once, after the move, with "verifying" and the
    // report's byte count committed.
    EXPECT_EQ(finish->completions, 1);
    EXPECT_TRUE(finish->destination_there);
    EXPECT_FALSE(finish->partial_there);
    ASSERT_TRUE(finish->row.has_value());
    EXPECT_EQ(finish->row->status, download_core::DownloadStatus::Verifying);
    EXPECT_EQ(finish->row->downloaded_bytes, size);
    // The clock was frozen at the end of the body.
    const auto frozen = hd::transfer_elapsed_ms(*h.clock);
    ASSERT_TRUE(frozen.has_value());
    EXPECT_EQ(hd::transfer_elapsed_ms(*h.clock, std::chrono::steady_clock::now() + 1h), frozen);
}

TEST_P(SingleStreamFinish, ATakenDestinationIsFinalizeWithVerifyingCommitted) {
    const auto body = Body::generated(body_size(), 22);
    const auto size = static_cast<std::int64_t>(body.size());
    server().set("/t", resource(body));
    const auto dest = path("t.bin");
    const auto id = env().new_download(server().url("/t"), dest);
    write_file(dest, "someone else's file");
    auto finish = std::make_shared<Finish>();
    Handles h;
    const auto out =
        env().run(request(id, {.url = server().url("/t"), .destination = dest}, h, finish), h);
    EXPECT_EQ(failure(out), DownloadError::of(Kind::Finalize)) << describe(out);
    EXPECT_EQ(record(id).status, download_core::DownloadStatus::Verifying);
    EXPECT_EQ(record(id).downloaded_bytes, size);
    EXPECT_EQ(read_file(dest), "someone else's file");
    EXPECT_EQ(read_file(part(dest)), body.all());
    std::lock_guard lock(finish->mutex);
    EXPECT_EQ(finish->completions, 0);
}

TEST_F(FinishTest, AShortBodyStoresItsReportButNeverVerifying) {
    // A resumed answer from byte 100 that promises 100 bytes more than the
    // body it ends with.
    const auto body = Body::generated(short_of_a_batch, 23);
    const auto held = static_cast<std::int64_t>(body.size());
    const std::int64_t total = held + 100;
    auto r = resource(body);
    r.chunked = true;
    r.override_headers = {
        {"Content-Range", "bytes 100-" + std::to_string(total - 1) + "/" + std::to_string(total)}};
    server().set("/s", r);
    const auto dest = path("s.bin");
    const auto id = env().new_download(server().url("/s"), dest);
    write_file(part(dest), body.slice(0, 100));
    auto finish = std::make_shared<Finish>();
    Handles h;
    const auto out = env().run(request(id,
                                       {.url = server().url("/s"),
                                        .destination = dest,
                                        .resume_offset = 100,
                                        .expected_size = total},
                                       h, finish),
                               h);
    EXPECT_EQ(failure(out), DownloadError::size_mismatch(total, held)) << describe(out);
    EXPECT_NE(record(id).status, download_core::DownloadStatus::Verifying);
    EXPECT_EQ(record(id).downloaded_bytes, held);
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_EQ(read_file(part(dest)), body.all());
    std::lock_guard lock(finish->mutex);
    EXPECT_EQ(finish->reports.size(), 1u);
    EXPECT_EQ(finish->completions, 0);
}

TEST_P(SingleStreamFinish, WhatTheCompletionThrowsComesOutOfTheTransfer) {
    const auto body = Body::generated(body_size(), 24);
    server().set("/x", resource(body));
    const auto dest = path("x.bin");
    const auto id = env().new_download(server().url("/x"), dest);
    auto finish = std::make_shared<Finish>();
    Handles h;
    auto req = request(id, {.url = server().url("/x"), .destination = dest}, h, finish);
    req.completed = [](const hd::Completed&) { throw std::runtime_error("completion broke"); };
    EXPECT_THROW(env().run(std::move(req), h), std::runtime_error);
    // The move happened before the completion was asked.
    EXPECT_EQ(file_sha256(dest), body.sha256());
}

INSTANTIATE_TEST_SUITE_P(Answers, SingleStreamFinish, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Empty" : "WithBody"; });

}  // namespace
}  // namespace single_stream_test
