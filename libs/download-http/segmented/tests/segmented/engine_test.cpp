// Whole segmented attempts against the test server on 127.0.0.1, a real
// store and a real partial file.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/use_future.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "download_core/source_url.hpp"
#include "persistence/creation.hpp"
#include "persistence/details.hpp"
#include "persistence/listing.hpp"
#include "persistence/plans.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "segmented/executor.hpp"
#include "segmented/plan.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace segmented {
namespace {

using namespace std::chrono_literals;
using Kind = SegmentedAttemptOutcome::Kind;

// The 64-bit type carries into products such as 64 * kMiB, so sizes and offsets built from it
// match the std::int64_t used for stored offsets and do not pass through int.
constexpr std::int64_t kMiB = 1024 * 1024;

// Reads the whole file into memory. Binary mode keeps the bytes as they are on disk, with no
// newline translation. A file that cannot be opened gives an empty string, the same as an empty
// file, so a caller that must tell the two apart has to check for existence itself.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// googletest builds a new fixture for each test, so each starts with its own directory, database,
// server and runtime. Within one test these are shared by all its attempts: a loop that starts
// several downloads sees the same request log, the same snapshots and the same partial path, and
// has to clear or separate them itself.
class EngineTest : public ::testing::Test {
  protected:
    // dir_ and server_ are missing from the list and are default-constructed at their place in the
    // declaration order. The 4 in the runtime options belongs together with
    // LanesRetiredAndRevivedWhileBusyStayTheSameLanes, which parks four tasks to fill the blocking
    // pool; a change to one needs the same change in the other.
    EngineTest()
        : rt_(runtime::Runtime::Options{2, 4}),
          store_(persistence::open_database(dir_.path() / "downloads.db").value()),
          limiter_(download_http::bandwidth::new_limiter()),
          clients_(download_http::build_segment_clients(rt_.executor(),
                                                        download_request_arbiter::new_state(),
                                                        proxy::ProxySetup::direct())
                       .value()) {}

    // Creates the download's row with a single candidate path and returns its id. Tests that
    // create several downloads give each a different name. The name does not move the partial
    // file: config() passes part() for each download, so two downloads in one test write to the
    // same place unless the file is removed in between.
    download_core::DownloadId new_download(const std::string& url, const char* name = "file.bin") {
        download_core::NewDownload request{download_core::parse_source_url(url).value(),
                                           std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        std::vector<std::string> candidates{(dir_.path() / name).string()};
        return store_.run(persistence::create_download, request, candidates).value().id;
    }

    // The path is fixed, whatever name new_download() was given. Since a fresh start refuses a
    // place that is taken, loops remove this file before their next attempt.
    std::filesystem::path part() const { return dir_.path() / "file.bin.part"; }

    // Builds the context for one attempt. The progress callback keeps a pointer to the fixture and
    // is called from the attempt, which runs on the runtime's threads, so the fixture must outlive
    // the attempt and the list is guarded by mutex_. The 5 s limits end a silent answer long
    // before run() gives up at 120 s; a test that needs other limits changes them on the returned
    // object before it passes it on.
    EngineContext context(download_http::StopSignal stop) {
        EngineContext c{store_,
                        rt_.blocking_executor(),
                        limiter_,
                        clients_,
                        std::move(stop),
                        [this](const SegmentedProgress& p) {
                            std::lock_guard lock(mutex_);
                            snapshots_.push_back(p);
                        }};
        c.limits.response_head = 5s;
        c.limits.body_chunk = 5s;
        return c;
    }

    // A resume of 0 is a fresh start, which needs the partial file's place to be free; the tests
    // pass 1 to go on from the stored plan. With adaptive false the lane count does not move by
    // itself, which tests need when they count requests or say which request goes wrong. Tests
    // that want a certain number of lanes set cfg.resize on the result.
    SegmentedAttemptConfig config(const download_core::DownloadId& id, const std::string& url,
                                  std::int64_t size, std::uint8_t resume = 0,
                                  bool adaptive = true) {
        AttemptInputs in;
        in.source = download_core::parse_source_url(url).value();
        in.partial_path = part();
        in.expected_size = size;
        in.resume = resume;
        return attempt_config_defaults(id, std::move(in), adaptive);
    }

    // Runs the attempt on the runtime and blocks the test's thread until it ends. An attempt still
    // going after 120 s aborts the whole process: returning would let the fixture be destroyed
    // while the attempt still uses its store and its progress callback.
    SegmentedAttemptOutcome run(EngineContext c, SegmentedAttemptConfig cfg) {
        auto future = runtime::spawn(
            rt_.executor(), executor::run_attempt(std::move(c), std::move(cfg)), asio::use_future);
        if (future.wait_for(120s) != std::future_status::ready) std::abort();
        return future.get();
    }

    // Every stored offset's bytes are on disk and are the server's bytes.
    void expect_checkpoints_on_disk(const download_core::DownloadId& id, const std::string& body) {
        // Works from the stored plan, not from what the attempt reported, so it checks exactly
        // what a later resume would rely on. It can be called after a completed attempt as well as
        // after one that failed or was stopped.
        auto plan = store_.read(persistence::load_plan, id).value();
        ASSERT_TRUE(plan.has_value());
        const std::string disk = read_file(part());
        std::int64_t durable = 0;
        for (const auto& u : plan->units) {
            // A unit whose next offset is still its start claims no bytes. Skipping it matters
            // because the partial file may end before that unit begins, and the comparison would
            // then start past the end of the string.
            if (u.next_offset == u.start_offset) continue;
            // An offset past the end of the file would claim bytes that were never written. The
            // assertion returns from this helper alone, not from the test that called it, so the
            // test goes on with the failure recorded.
            ASSERT_LE(u.next_offset, static_cast<std::int64_t>(disk.size()));
            const auto n = static_cast<std::size_t>(u.next_offset - u.start_offset);
            EXPECT_EQ(disk.compare(u.start_offset, n, body, u.start_offset, n), 0)
                << "unit " << u.unit_index;
            durable += u.next_offset - u.start_offset;
        }
        // The row's counter and the units' offsets are stored separately and must agree. With one
        // unit stored up to 3 MiB past its start and another up to 2 MiB past its start, the row
        // has to say 5 MiB.
        EXPECT_EQ(durable, downloaded_bytes(id));
    }

    // Reads the column with plain SQL, so the check does not depend on the store's own queries. A
    // missing row gives -1, which cannot be mistaken for a download that has stored 0 bytes.
    std::int64_t downloaded_bytes(const download_core::DownloadId& id) {
        return store_
            .run([&](persistence::Connection& c) {
                return c.query_optional<std::int64_t>(
                    "SELECT downloaded_bytes FROM downloads WHERE id = ?", {id.text()},
                    [](const auto& r) { return r.int64(0); });
            })
            .value()
            .value_or(-1);
    }

    // The order of these members matters. store_ opens its database inside dir_, and clients_ is
    // built on the executor of rt_, so both must come after what they use. Destruction runs the
    // other way round: clients and store go first, then the server and the runtime, and the
    // directory last.
    test_support::TempDir dir_;
    runtime::Runtime rt_;
    test_support::HttpServer server_;
    persistence::Store store_;
    std::shared_ptr<download_http::bandwidth::BandwidthLimiter> limiter_;
    download_http::SegmentClients clients_;
    // Guards snapshots_, which the progress callback fills from the runtime's threads while the
    // test's own thread reads it.
    std::mutex mutex_;
    std::vector<SegmentedProgress> snapshots_;
};

// A sound resource: the same size gives the same bytes, so a test can replace a faulty resource
// with a good one of the same size and expect a stored plan to fit. The quotes are part of the
// ETag's value, and the tests compare with them included. Without a W/ prefix it is a strong
// validator.
test_support::Resource file_resource(std::int64_t size) {
    test_support::Resource r;
    r.body = test_support::Body::generated(static_cast<std::uint64_t>(size), 7);
    r.etag = "\"v1\"";
    return r;
}

TEST_F(EngineTest, FetchesALargeFileOnThePlansUnitBoundaries) {
    const std::int64_t size = 64 * kMiB;
    auto resource = file_resource(size);
    const auto sha = resource.body.sha256();
    server_.set("/big", resource);
    const auto url = server_.url("/big");
    const auto id = new_download(url);

    // Fixed lanes: an adaptive attempt may retire a lane mid-unit and ask
    // for the rest of that unit again.
    auto outcome = run(context(download_http::new_stop_signal()), config(id, url, size, 0, false));
    ASSERT_EQ(outcome.kind(), Kind::Completed) << outcome.debug();
    const auto& done = std::get<Completion>(outcome.value);
    EXPECT_EQ(done.total, size);
    EXPECT_EQ(done.etag, "\"v1\"");
    EXPECT_EQ(done.generation, 1);
    EXPECT_EQ(test_support::sha256_hex(read_file(part())), sha);

    auto requests = server_.requests("/big");
    ASSERT_EQ(requests.size(), 9u);  // the probe, then one GET per 8 MiB unit
    EXPECT_EQ(requests[0].header("Range"), "bytes=0-0");
    for (std::size_t i = 1; i < requests.size(); ++i) {
        // Requests 1 to 8 must appear in the log in ascending order. For i = 1 first is 0 and the
        // range is bytes=0-8388607, for i = 2 it is bytes=8388608-16777215, and for i = 8 it
        // starts at 58720256 and ends at 67108863, the last byte of the 64 MiB.
        const auto first = static_cast<std::int64_t>(i - 1) * 8 * kMiB;
        EXPECT_EQ(requests[i].header("Range"),
                  "bytes=" + std::to_string(first) + "-" + std::to_string(first + 8 * kMiB - 1));
        // If-Match ties each range to the version the probe saw, so a server whose file has
        // changed can refuse instead of sending bytes of another version.
        EXPECT_EQ(requests[i].header("If-Match"), "\"v1\"");
        // Byte ranges count positions in the representation that is sent. Asking for identity
        // keeps those positions equal to the offsets in the partial file.
        EXPECT_EQ(requests[i].header("Accept-Encoding"), "identity");
        EXPECT_EQ(requests[i].version, "HTTP/1.1");
    }
    expect_checkpoints_on_disk(id, resource.body.all());
    EXPECT_EQ(downloaded_bytes(id), size);
    std::lock_guard lock(mutex_);
    // front() and back() need a list that is not empty, and a first snapshot of 0 and a last one
    // of the full size cannot be the same entry, so at least two are required.
    ASSERT_GE(snapshots_.size(), 2u);
    EXPECT_EQ(snapshots_.front().downloaded, 0);
    EXPECT_EQ(snapshots_.back().downloaded, size);
}

// Each case is a fresh attempt that must be turned down before it leaves a trace: no partial file
// and no plan. That leaves the place free for a download over one stream. The cases share the
// partial path, so a file left behind by one would also make the next fail with PlaceTaken.
TEST_F(EngineTest, IneligibleAnswersGoBackAsNotEligible) {
    struct Case {
        const char* name;
        test_support::Resource resource;
        std::int64_t size;
        Ineligibility::Kind kind;
    };
    auto weak = file_resource(20 * kMiB);
    // If-Match uses strong comparison, under which a weak ETag never matches. Ranges fetched
    // separately could then not be tied to one version of the file.
    weak.etag = "W/\"v1\"";
    auto no_ranges = file_resource(20 * kMiB);
    no_ranges.ranges = false;
    // A file stored with a content coding goes over one stream.
    auto coded = file_resource(20 * kMiB);
    coded.content_encoding = "gzip";
    // The last three cases use 20 MiB, more than the 16 MiB that other tests here complete over
    // lanes, so their size cannot be what turns them down. Each of them differs from a sound
    // resource in one property.
    const Case cases[] = {
        {"small", file_resource(5 * kMiB), 5 * kMiB, Ineligibility::Kind::TooSmall},
        {"weak", weak, 20 * kMiB, Ineligibility::Kind::WeakEtag},
        {"no-ranges", no_ranges, 20 * kMiB, Ineligibility::Kind::NotPartialContent},
        {"coded", coded, 20 * kMiB, Ineligibility::Kind::EncodedContent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/") + c.name;
        server_.set(path, c.resource);
        const auto id = new_download(server_.url(path), c.name);
        auto outcome =
            run(context(download_http::new_stop_signal()), config(id, server_.url(path), c.size));
        ASSERT_EQ(outcome.kind(), Kind::NotEligible) << outcome.debug();
        EXPECT_EQ(std::get<Ineligibility>(outcome.value).kind, c.kind);
        EXPECT_FALSE(std::filesystem::exists(part()));
        EXPECT_FALSE(store_.read(persistence::load_plan, id).value().has_value());
    }
}

// Without a stored plan: a fresh start never takes over a file already at
// the partial file's place, and a resume goes back to the single stream.
// Neither sends a request.
// The lanes take identity answers only: the row the plan's facts go to
// records its bytes as identity, whatever an earlier attempt over one
// stream recorded there.
TEST_F(EngineTest, APlanRecordsItsBytesInIdentityCoding) {
    const std::int64_t size = 20 * kMiB;
    server_.set("/plain", file_resource(size));
    const auto url = server_.url("/plain");
    const auto id = new_download(url);
    // The row starts with an ETag and a coding that both differ from what the server will send. A
    // row the attempt left alone, or updated in just one of the two fields, would fail the
    // comparison at the end. This has to happen before the run, because the attempt writes the
    // row.
    ASSERT_EQ(store_
                  .run(persistence::set_source_validators, id,
                       download_core::SourceValidators{"\"v0\"", std::nullopt, "gzip"},
                       std::optional<std::int64_t>(size))
                  .value(),
              1);

    auto outcome = run(context(download_http::new_stop_signal()), config(id, url, size));
    ASSERT_EQ(outcome.kind(), Kind::Completed) << outcome.debug();
    const auto row = store_.run(persistence::get_download, id).value();
    EXPECT_EQ(row.source_validators,
              (download_core::SourceValidators{"\"v1\"", std::nullopt, std::nullopt}));
}

// Both halves use the same path on the server, and the empty log at the end covers them together:
// the decision falls on local facts alone, before the probe. The outcomes differ on purpose, a
// local failure for the taken place and NotEligible for the resume.
TEST_F(EngineTest, WithoutAPlanAnOccupiedPlaceOrAResumeSendsNothing) {
    server_.set("/f", file_resource(20 * kMiB));
    const auto url = server_.url("/f");
    {
        SCOPED_TRACE("fresh start, place taken");
        const auto id = new_download(url, "taken");
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before the attempt looks at the place.
        std::ofstream(part(), std::ios::binary) << "someone else's";
        auto outcome = run(context(download_http::new_stop_signal()), config(id, url, 20 * kMiB));
        ASSERT_EQ(outcome.kind(), Kind::LocalFailure) << outcome.debug();
        EXPECT_EQ(std::get<LocalFailure>(outcome.value).code, LocalFailureCode::PlaceTaken);
        EXPECT_EQ(read_file(part()), "someone else's");
        // Clears the place so the second half meets a missing plan and nothing else.
        std::filesystem::remove(part());
    }
    {
        SCOPED_TRACE("resume without a plan");
        const auto id = new_download(url, "resumed");
        auto outcome =
            run(context(download_http::new_stop_signal()), config(id, url, 20 * kMiB, 1));
        ASSERT_EQ(outcome.kind(), Kind::NotEligible) << outcome.debug();
        EXPECT_EQ(std::get<Ineligibility>(outcome.value).kind,
                  Ineligibility::Kind::ResumeWithoutPlan);
    }
    EXPECT_TRUE(server_.requests("/f").empty());
}

// A file that takes the partial file's place while the range probe is
// out: the attempt leaves no plan behind, so no later resume writes into
// that file.
TEST_F(EngineTest, APlaceTakenDuringTheProbeLeavesNoPlanToResumeInto) {
    const std::int64_t size = 16 * kMiB;
    auto good = file_resource(size);
    const auto partial = part();
    server_.set_handler(
        "/raced", [good, partial](const test_support::RequestRecord& request, std::uint64_t) {
            // The file is put in place before the probe's answer goes out, so it exists by the
            // time the attempt learns that the server suits it. The first look at the place found
            // it free, and only creating the partial file can discover the intruder. The test for
            // existence keeps a later probe from writing the file again, which would hide damage
            // done by the resume.
            if (request.header("Range") == "bytes=0-0" && !std::filesystem::exists(partial))
                std::ofstream(partial, std::ios::binary) << "someone else's";
            return good;
        });
    const auto url = server_.url("/raced");
    const auto id = new_download(url);
    auto outcome = run(context(download_http::new_stop_signal()), config(id, url, size));
    ASSERT_EQ(outcome.kind(), Kind::LocalFailure) << outcome.debug();
    EXPECT_EQ(std::get<LocalFailure>(outcome.value).code, LocalFailureCode::PlaceTaken);
    EXPECT_FALSE(store_.read(persistence::load_plan, id).value().has_value());

    // The resume may end in more than one way, so the test demands just that it does not complete
    // and that the foreign file keeps its bytes.
    auto resumed = run(context(download_http::new_stop_signal()), config(id, url, size, 1));
    EXPECT_NE(resumed.kind(), Kind::Completed) << resumed.debug();
    EXPECT_TRUE(read_file(partial) == "someone else's");
}

// The probe fixes which version of the file the attempt is fetching, and a later answer under
// another ETag belongs to another version. Joining the two would give a file the server never had,
// so the outcome is a protocol failure and not a transfer failure that a resume could carry on
// from.
TEST_F(EngineTest, AnETagThatChangesMidTransferIsRepresentationChanged) {
    auto resource = file_resource(16 * kMiB);
    resource.changing_etag = true;
    server_.set("/changing", resource);
    const auto id = new_download(server_.url("/changing"));
    auto outcome = run(context(download_http::new_stop_signal()),
                       config(id, server_.url("/changing"), 16 * kMiB));
    ASSERT_EQ(outcome.kind(), Kind::ProtocolFailure) << outcome.debug();
    EXPECT_EQ(std::get<ProtocolViolation>(outcome.value).code,
              ProtocolViolation::Code::RepresentationChanged);
}

TEST_F(EngineTest, APartialAnswerFromTheWrongPlaceIsNeverWritten) {
    // The probe's "bytes 0-0" is answered right; every lane range starts
    // 100 bytes late.
    auto good = file_resource(16 * kMiB);
    server_.set_handler("/shifted",
                        [good](const test_support::RequestRecord& request, std::uint64_t) {
                            auto r = good;
                            // The probe has to stay honest, or the attempt would end before a lane
                            // had started and the lanes' own check of Content-Range would not be
                            // reached.
                            if (request.header("Range") != "bytes=0-0") r.range_shift = 100;
                            return r;
                        });
    const auto id = new_download(server_.url("/shifted"));
    auto outcome = run(context(download_http::new_stop_signal()),
                       config(id, server_.url("/shifted"), 16 * kMiB));
    ASSERT_EQ(outcome.kind(), Kind::ProtocolFailure) << outcome.debug();
    EXPECT_EQ(std::get<ProtocolViolation>(outcome.value).code,
              ProtocolViolation::Code::ContentRangeMismatch);
    // file_size throws for a missing file, so this line also shows that the attempt had created
    // its partial file. The size of 0 shows that it neither wrote a byte nor stretched the file in
    // advance.
    EXPECT_EQ(std::filesystem::file_size(part()), 0u);
    EXPECT_EQ(downloaded_bytes(id), 0);
}

TEST_F(EngineTest, APartialAnswerWithAnotherTotalIsNeverWritten) {
    // Each lane range is answered at the right place, but the Content-Range
    // names a file one byte longer.
    const std::int64_t size = 16 * kMiB;
    auto good = file_resource(size);
    server_.set_handler(
        "/total", [good, size](const test_support::RequestRecord& request, std::uint64_t) {
            if (request.header("Range") == "bytes=0-0") return good;
            test_support::Resource r;
            r.status = 206;
            r.etag = good.etag;
            r.body = test_support::Body::generated(static_cast<std::uint64_t>(8 * kMiB), 7);
            // For the first unit this reads bytes 0-8388607/16777217, while the probe named a
            // total of 16777216. Start, end, length and ETag all fit the request, so the total is
            // the one thing that can give the answer away.
            r.extra_headers.push_back({"Content-Range", "bytes 0-" + std::to_string(8 * kMiB - 1) +
                                                            "/" + std::to_string(size + 1)});
            return r;
        });
    const auto id = new_download(server_.url("/total"));
    auto outcome =
        run(context(download_http::new_stop_signal()), config(id, server_.url("/total"), size));
    ASSERT_EQ(outcome.kind(), Kind::ProtocolFailure) << outcome.debug();
    EXPECT_EQ(std::filesystem::file_size(part()), 0u);
    EXPECT_EQ(downloaded_bytes(id), 0);
}

TEST_F(EngineTest, AStopEndsALaneWaitingForItsHeadOrItsBody) {
    // The limits are far longer than the test's wait: only the stop can end
    // these waits.
    for (const auto stall : {test_support::Stall::BeforeHead, test_support::Stall::AfterHead}) {
        SCOPED_TRACE(stall == test_support::Stall::BeforeHead ? "head" : "body");
        auto resource = file_resource(16 * kMiB);
        const std::string path = stall == test_support::Stall::BeforeHead ? "/head" : "/body";
        server_.set_handler(
            path, [resource, stall](const test_support::RequestRecord& request, std::uint64_t) {
                auto r = resource;
                if (request.header("Range") != "bytes=0-0") r.stall = stall;
                return r;
            });
        // The second round is a fresh start again, and a partial file left by the first would end
        // it with PlaceTaken before it sent a request.
        std::filesystem::remove(part());
        const auto id = new_download(server_.url(path), path == "/head" ? "h.bin" : "b.bin");
        auto stop = download_http::new_stop_signal();
        // The stop comes from a thread of its own because run() blocks this one. Two requests on
        // the path mean that the probe is over and a lane request has reached the server; the
        // further 200 ms give the lane time to settle into its wait. Counting by path matters,
        // since the log still holds the first round's requests when the second one runs.
        std::thread pauser([&] {
            server_.wait_until(
                [&](const std::vector<test_support::RequestRecord>& requests, const auto&) {
                    return std::count_if(requests.begin(), requests.end(),
                                         [&](const auto& r) { return r.path == path; }) >= 2;
                },
                10s);
            std::this_thread::sleep_for(200ms);
            download_http::request_stop(stop, 3);
        });
        auto c = context(stop);
        // 100 s stays below the 120 s of run(), so if the stop were ignored the attempt would end
        // by its own limit and the test would fail on the outcome instead of aborting the process.
        c.limits.response_head = 100s;
        c.limits.body_chunk = 100s;
        auto outcome = run(std::move(c), config(id, server_.url(path), 16 * kMiB));
        // The thread uses locals of this scope by reference, and destroying a joinable std::thread
        // ends the process. It is therefore joined before the first ASSERT, which may return
        // early.
        pauser.join();
        ASSERT_EQ(outcome.kind(), Kind::Stopped) << outcome.debug();
        EXPECT_EQ(download_http::stop_reason(stop), download_http::StopReason::Cancel);
        EXPECT_EQ(downloaded_bytes(id), 0);
    }
}

TEST_F(EngineTest, PauseKeepsCheckpointsOnDiskAndAResumeFinishes) {
    const std::int64_t size = 16 * kMiB;
    auto slow = file_resource(size);
    // The limit is in bytes per second, so one connection needs about 4 s for the 16 MiB. The stop
    // comes 1.5 s after the second request, while the transfer is under way. The later checks that
    // some bytes but not all are stored depend on this timing, so size, rate and delay have to be
    // changed together.
    slow.rate_limit = 4 * kMiB;
    server_.set("/slow", slow);
    const auto url = server_.url("/slow");
    const auto id = new_download(url);

    auto stop = download_http::new_stop_signal();
    std::thread pauser([&] {
        server_.wait_until([](const auto& requests, const auto&) { return requests.size() >= 2; },
                           10s);
        std::this_thread::sleep_for(1500ms);
        download_http::request_stop(stop, 1);
    });
    auto outcome = run(context(stop), config(id, url, size));
    pauser.join();
    ASSERT_EQ(outcome.kind(), Kind::Stopped) << outcome.debug();
    EXPECT_EQ(download_http::stop_reason(stop), download_http::StopReason::Pause);
    // The stored offsets are at or below the bytes on disk, and those bytes
    // are the server's.
    expect_checkpoints_on_disk(id, slow.body.all());
    // Same size, and so the same bytes and the same ETag, but without the rate limit: the stored
    // plan still fits and the resume is quick.
    auto full = file_resource(size);
    server_.set("/slow", full);
    const auto durable = downloaded_bytes(id);
    EXPECT_GT(durable, 0);
    EXPECT_LT(durable, size);

    // From here on the indexes into the log count the resume's own requests and not those of the
    // paused attempt.
    server_.clear_log();
    auto resumed = run(context(download_http::new_stop_signal()), config(id, url, size, 1));
    ASSERT_EQ(resumed.kind(), Kind::Completed) << resumed.debug();
    EXPECT_EQ(test_support::sha256_hex(read_file(part())), full.body.sha256());
    // The resume asked only for what was missing.
    auto requests = server_.requests("/slow");
    ASSERT_GE(requests.size(), 2u);
    // bytes=0-8388607 is the whole first unit. Part of it was stored before the pause, so a resume
    // that starts at the stored offset cannot ask for it again from byte 0.
    EXPECT_NE(requests[1].header("Range"), "bytes=0-8388607");
}

// The lane takes its next unit while the last one's checkpoint is under
// way (the store kept busy by another connection, as a busy disk keeps a
// sync), and what the checkpoints claim is on disk and the server's.
TEST_F(EngineTest, TheLaneGoesOnWhileItsCheckpointIsUnderWay) {
    const std::int64_t size = 32 * kMiB;
    auto paced = file_resource(size);
    paced.rate_limit = 32 * kMiB;  // a unit in a quarter of a second
    server_.set("/busy", paced);
    const auto url = server_.url("/busy");
    const auto id = new_download(url);
    auto locker = persistence::Connection::open(dir_.path() / "downloads.db", {});
    ASSERT_TRUE(locker.has_value());

    std::vector<std::string> ranges_while_held;
    // BEGIN IMMEDIATE takes SQLite's write lock at once, so the attempt's checkpoints must wait
    // until the COMMIT. The hold starts after the first lane request, since the plan has to be
    // stored before that. The ranges are copied before the COMMIT, so they are requests sent while
    // no checkpoint could finish. If the lock cannot be taken the list stays empty and the check
    // for the second unit fails.
    std::thread holder([&] {
        server_.wait_until([](const auto& requests, const auto&) { return requests.size() >= 2; },
                           10s);
        if (!(*locker)->execute_script("BEGIN IMMEDIATE")) return;
        std::this_thread::sleep_for(2s);
        for (const auto& request : server_.requests("/busy"))
            ranges_while_held.push_back(request.header("Range").value_or(""));
        (void)(*locker)->execute_script("COMMIT");
    });
    auto outcome = run(context(download_http::new_stop_signal()), config(id, url, size, 0, false));
    // ranges_while_held has no lock of its own; joining the thread is what makes it fit to read
    // here.
    holder.join();
    ASSERT_EQ(outcome.kind(), Kind::Completed) << outcome.debug();
    EXPECT_EQ(test_support::sha256_hex(read_file(part())), paced.body.sha256());
    // The first unit ended a quarter of a second into the hold; the lane
    // asked for the next ones without waiting for its checkpoint.
    EXPECT_NE(
        std::find(ranges_while_held.begin(), ranges_while_held.end(), "bytes=8388608-16777215"),
        ranges_while_held.end());
    expect_checkpoints_on_disk(id, paced.body.all());
    EXPECT_EQ(downloaded_bytes(id), size);
}

// A fixed lane count through the resize hook; the sender stays with the test.
struct Lanes {
    runtime::WatchSender<std::uint64_t> sender;
    std::shared_ptr<ResizeHook> hook;
};

// The channel starts out holding the count, so the attempt finds its target there without a send.
// The test keeps the returned hook as well as the attempt, and can read the lane state through it
// under the hook's mutex while lanes are running. Sending a new number through the sender changes
// the target on the way.
Lanes fixed_lanes(std::uint64_t count) {
    auto [tx, rx] = runtime::watch_channel<std::uint64_t>(count);
    auto hook = std::make_shared<ResizeHook>(
        ResizeHook{std::move(rx), std::make_shared<std::mutex>(),
                   std::make_shared<LaneControlState>(), runtime::Notifier{}});
    return {std::move(tx), std::move(hook)};
}

TEST_F(EngineTest, ACutConnectionLosesNoData) {
    const std::int64_t size = 16 * kMiB;
    auto resource = file_resource(size);
    const auto sha = resource.body.sha256();
    server_.set_handler(
        "/cut", [resource](const test_support::RequestRecord& request, std::uint64_t index) {
            auto r = resource;
            // The index counts requests to this path from 0, with the probe first. The handler
            // stays in place for the resume, but by then the index has moved on, so the resume's
            // requests are answered in full.
            if (index == 1) r.cut_after = 3 * kMiB + 5;  // the first lane request
            (void)request;
            return r;
        });
    const auto url = server_.url("/cut");
    const auto id = new_download(url);
    // One lane: a second one, added while the first is slow, would take the
    // cut unit over and complete the attempt.
    auto lanes = fixed_lanes(1);
    auto cfg = config(id, url, size, 0, false);
    cfg.resize = lanes.hook;
    auto outcome = run(context(download_http::new_stop_signal()), std::move(cfg));
    ASSERT_EQ(outcome.kind(), Kind::TransientTransferFailure) << outcome.debug();
    // Whatever was checkpointed is on disk and correct.
    expect_checkpoints_on_disk(id, resource.body.all());
    // The cut comes after a little over 3 MiB of an 8 MiB unit, so no unit was finished. A count
    // above 0 therefore shows that progress inside a unit is stored when a lane fails.
    EXPECT_GT(downloaded_bytes(id), 0);

    auto resumed = run(context(download_http::new_stop_signal()), config(id, url, size, 1));
    ASSERT_EQ(resumed.kind(), Kind::Completed) << resumed.debug();
    EXPECT_EQ(test_support::sha256_hex(read_file(part())), sha);
}

// The first and last byte a lane asked for ("bytes=F-L").
std::pair<std::uint64_t, std::uint64_t> asked_range(const test_support::RequestRecord& request) {
    // The 6 skips "bytes=". In bytes=8388608-16777215 the dash is at position 13, so the first
    // number is the 7 characters from position 6 and the second is the rest. Both ends are
    // inclusive. A request without a Range header gives an empty string, and substr(6) then
    // throws.
    const auto range = request.header("Range").value_or("");
    const auto dash = range.find('-');
    return {std::stoull(range.substr(6, dash - 6)), std::stoull(range.substr(dash + 1))};
}

// Bytes the lane requests in `requests` asked for (the probe's "0-0" left out).
std::int64_t asked_bytes(const std::vector<test_support::RequestRecord>& requests) {
    // Both ends count, hence the + 1: 0-8388607 is 8388608 bytes. Ranges that overlap are added
    // twice, so when a completed file's sum equals exactly what was missing, no byte was asked for
    // more than once.
    std::int64_t sum = 0;
    for (const auto& r : requests) {
        if (r.header("Range") == "bytes=0-0") continue;
        const auto [first, last] = asked_range(r);
        sum += static_cast<std::int64_t>(last - first + 1);
    }
    return sum;
}

// One lane's answer goes wrong in one of the ways foreign servers do; the
// other lanes are served right. Nothing wrong reaches a completed file or a
// checkpoint, and a resume against a sound server asks only for the bytes
// not yet stored and completes the file.
// One test per case: under the sanitizers the whole table outlasts one
// test's time limit.
constexpr int kWrongLaneCases = 15;
// The parameter is the row of the case table inside the test. Everything else, such as the partial
// path and the server, comes fresh from the fixture for each case.
class WrongLaneTest : public EngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(WrongLaneTest, OneLaneAnsweredWronglyNeverCorruptsTheFile) {
    const std::int64_t size = 24 * kMiB + 5;  // three units, not a multiple of the unit
    const auto good = file_resource(size);
    const auto sha = good.body.sha256();
    const std::string all = good.body.all();
    using Fault = std::function<test_support::Resource(const test_support::RequestRecord&)>;
    // Builds a 206 whose headers match the request while its body is longer or shorter by `extra`
    // bytes. The body is delimited by the close of the connection, so no length announces the
    // difference and the lane has to count what it receives. substr stops at the end of the file,
    // so for the file's last range a positive extra adds nothing.
    const auto custom_206 = [good, all, size](const test_support::RequestRecord& request,
                                              std::int64_t extra) {
        const auto [first, last] = asked_range(request);
        test_support::Resource r;
        r.status = 206;
        r.etag = good.etag;
        r.close_delimited = true;
        r.body = test_support::Body::text(all.substr(
            first, static_cast<std::size_t>(static_cast<std::int64_t>(last - first + 1) + extra)));
        r.extra_headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                                        std::to_string(last) + "/" +
                                                        std::to_string(size)});
        return r;
    };
    struct Case {
        const char* name;
        Fault fault;
    };
    const Case cases[] = {
        {"whole file with 200",
         [good](const auto&) {
             // The body starts at byte 0 whatever range was asked for; written at the lane's
             // offset it would put the beginning of the file in the middle.
             auto r = good;
             r.ranges = false;
             return r;
         }},
        {"206 under another ETag",
         [good](const auto&) {
             auto r = good;
             r.override_headers.push_back({"ETag", "\"v2\""});
             return r;
         }},
        {"206 naming a longer file",
         [good, all](const test_support::RequestRecord&) {
             auto r = good;
             // Four more bytes make the total 25165833 where the probe named 25165829. The bytes
             // at the old positions are unchanged, so the total is what shows the difference.
             r.body = test_support::Body::text(all + "tail");
             return r;
         }},
        {"503 with Retry-After",
         [](const auto&) {
             test_support::Resource r;
             r.status = 503;
             r.retry_after = "1";
             r.body = test_support::Body::text("busy");
             return r;
         }},
        {"429",
         [](const auto&) {
             test_support::Resource r;
             r.status = 429;
             r.body = test_support::Body::text("slow down");
             return r;
         }},
        {"cut before the first body byte",
         [good](const auto&) {
             auto r = good;
             r.cut_after = 0;
             return r;
         }},
        {"cut mid-unit",
         [good](const auto&) {
             auto r = good;
             r.cut_after = 3 * kMiB + 1;
             return r;
         }},
        {"cut before the last byte",
         [good](const test_support::RequestRecord& request) {
             auto r = good;
             const auto [first, last] = asked_range(request);
             // One byte less than the range holds: for 0-8388607 it lets 8388607 of the 8388608
             // bytes through.
             r.cut_after = last - first;
             return r;
         }},
        {"closed right after the whole range",
         [good](const test_support::RequestRecord& request) {
             auto r = good;
             const auto [first, last] = asked_range(request);
             // All bytes of the range arrive and the connection is cut right behind them, so
             // nothing of the unit is missing, unlike in the case before.
             r.cut_after = last - first + 1;
             return r;
         }},
        {"Connection: close after the range",
         [good](const auto&) {
             auto r = good;
             r.close_after = true;
             return r;
         }},
        {"silent before the head",
         [good](const auto&) {
             auto r = good;
             r.stall = test_support::Stall::BeforeHead;
             return r;
         }},
        {"silent after the head",
         [good](const auto&) {
             auto r = good;
             r.stall = test_support::Stall::AfterHead;
             return r;
         }},
        {"close-delimited body running past the range",
         [custom_206](const auto& request) { return custom_206(request, 100); }},
        {"close-delimited body ending short",
         [custom_206](const auto& request) { return custom_206(request, -100); }},
        {"206 in gzip",
         [good](const auto&) {
             auto r = good;
             r.content_encoding = "gzip";
             return r;
         }},
    };
    // The number of cases has to be known outside the test, where the suite is instantiated, while
    // the table lives in here. This check keeps the two in step: a row added without raising the
    // constant fails the test instead of silently never being run.
    ASSERT_EQ(std::size(cases), static_cast<std::size_t>(kWrongLaneCases));
    {
        const int n = GetParam();
        const auto& c = cases[n];
        SCOPED_TRACE(c.name);
        const std::string path = "/lane" + std::to_string(n);
        const std::string name = "f" + std::to_string(n);
        server_.set_handler(path, [good, fault = c.fault](const test_support::RequestRecord& r,
                                                          std::uint64_t index) {
            // Request 0 is the probe and 1 the first lane request, so the fault hits the second
            // lane request. Later ones, including a repeat of the failed range, are served right.
            return index == 2 ? fault(r) : good;
        });
        std::filesystem::remove(part());
        const auto url = server_.url(path);
        const auto id = new_download(url, name.c_str());
        auto lanes = fixed_lanes(3);
        auto cfg = config(id, url, size, 0, false);
        cfg.resize = lanes.hook;
        auto short_limits = context(download_http::new_stop_signal());
        // The two silent cases end only by these limits, so 1 s keeps them short.
        short_limits.limits.response_head = 1s;
        short_limits.limits.body_chunk = 1s;
        auto outcome = run(std::move(short_limits), std::move(cfg));
        // Both endings are allowed. Another lane may take the spoilt unit over and finish the
        // file, and then there is nothing left to resume; otherwise the checkpoints must hold and
        // the resume below must finish the file.
        if (outcome.kind() == Kind::Completed) {
            EXPECT_EQ(test_support::sha256_hex(read_file(part())), sha);
            return;
        }
        expect_checkpoints_on_disk(id, all);
        const auto durable = downloaded_bytes(id);

        // The resume asks another path for the same file: a request the first
        // attempt sent just before it stopped may reach the server only now.
        const std::string resume_path = path + "-resumed";
        server_.set(resume_path, good);
        auto resumed = run(context(download_http::new_stop_signal()),
                           config(id, server_.url(resume_path), size, 1, false));
        ASSERT_EQ(resumed.kind(), Kind::Completed) << outcome.debug() << " " << resumed.debug();
        EXPECT_EQ(test_support::sha256_hex(read_file(part())), sha);
        // Checks both directions at once: asking for less would leave a gap, and asking for more
        // would fetch stored bytes again or fetch a missing range twice. With 10 MiB stored, the
        // resume has to ask for 14 MiB and 5 bytes.
        EXPECT_EQ(asked_bytes(server_.requests(resume_path)), size - durable);
    }
}

// Range leaves its end out, so the parameters are 0 to 14, one for each row of the table.
INSTANTIATE_TEST_SUITE_P(Cases, WrongLaneTest, ::testing::Range(0, kWrongLaneCases));

// The target falls from 4 to 2 and comes back to 4 while the two retired
// lanes are still busy (their writes held on the blocking pool): they are
// taken back into service, so no lane is started for them and no more than
// four lanes ever exist.
TEST_F(EngineTest, LanesRetiredAndRevivedWhileBusyStayTheSameLanes) {
    const std::int64_t size = 64 * kMiB;
    const auto resource = file_resource(size);
    server_.set("/revive", resource);
    const auto url = server_.url("/revive");
    const auto id = new_download(url);
    auto lanes = fixed_lanes(4);
    auto cfg = config(id, url, size, 0, false);
    cfg.resize = lanes.hook;
    auto hook = lanes.hook;
    // Returns a copy taken under the hook's mutex, so a predicate sees counters that belong to the
    // same moment while the lanes go on changing the original.
    const auto state = [hook] {
        std::lock_guard lock(*hook->mutex);
        return *hook->state;
    };
    // Polls the state and gives up after 20 s with false instead of asserting. The caller needs
    // that, because it has to release the blocked pool before it may leave the test.
    const auto wait_for = [&](auto predicate) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!predicate(state())) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    };
    // Spawned here and not through run(), which would block this thread until the end; the test
    // has to change the target while the attempt is going.
    auto future = runtime::spawn(
        rt_.executor(),
        executor::run_attempt(context(download_http::new_stop_signal()), std::move(cfg)),
        asio::use_future);
    ASSERT_TRUE(wait_for([](const LaneControlState& s) { return s.running == 4; }));
    // Five requests are the probe and one for each of the four lanes, so all lanes are
    // transferring before the pool is blocked.
    ASSERT_TRUE(server_.wait_for_requests(5, 20s));

    // Every blocking thread waits here: the lanes' writes queue behind them.
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::vector<std::future<void>> held;
    for (int i = 0; i < 4; ++i) {
        auto hold = [opened] { opened.wait(); };
        held.push_back(runtime::spawn(rt_.executor(),
                                      runtime::spawn_blocking(rt_.blocking_executor(), hold),
                                      asio::use_future));
    }
    // Gives the held tasks time to occupy the pool and the lanes time to receive data and queue a
    // write behind them. A lane waiting on its write cannot leave when it is retired, and that is
    // the state the test needs.
    std::this_thread::sleep_for(300ms);
    lanes.sender.send(2);
    // Going from 4 to 2 must be seen as two retire requests before the target rises again. Sending
    // 4 at once could let the watch channel's newer value replace the 2 before the attempt had
    // read it.
    const bool retired = wait_for([](const LaneControlState& s) { return s.retire_requests == 2; });
    lanes.sender.send(4);
    const bool back =
        wait_for([](const LaneControlState& s) { return s.target == 4 && s.running == 4; });
    // The gate opens before the two results are asserted, so a failed assertion does not leave the
    // test while the pool is still held.
    open.set_value();
    ASSERT_TRUE(retired);
    ASSERT_TRUE(back);
    for (auto& h : held) h.get();
    if (future.wait_for(120s) != std::future_status::ready) std::abort();
    auto outcome = future.get();
    ASSERT_EQ(outcome.kind(), Kind::Completed) << outcome.debug();
    EXPECT_EQ(test_support::sha256_hex(read_file(part())), resource.body.sha256());
    const auto end = state();
    // Two lanes were retired and taken back, so four starts in all. Had they been replaced by new
    // lanes, lanes_started would be 6 and lanes_revived 0. As many lanes finished as were started,
    // so none is left over at the end.
    EXPECT_EQ(end.lanes_revived, 2u);
    EXPECT_EQ(end.lanes_started, 4u);
    EXPECT_LE(end.peak_owned, 4u);
    EXPECT_EQ(end.lanes_finished, 4u);
}

// A lane fails on the way but the other lanes take its unit over and every
// unit ends written and checkpointed: the attempt is complete, not a
// failure to retry.
TEST_F(EngineTest, AnAttemptWhoseUnitsAllCompletedAfterALaneFailedCompletes) {
    const std::int64_t size = 24 * kMiB + 5;
    const auto good = file_resource(size);
    struct Case {
        const char* name;
        test_support::ServerOptions options;
        bool cut_once;
    };
    test_support::ServerOptions capped;
    capped.max_connections = 2;
    const Case cases[] = {
        {"one lane request cut once", {}, true},
        {"two connections at most", capped, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The connection limit is set when a server is built, so each case runs its own server
        // instead of the fixture's.
        test_support::HttpServer server(c.options);
        server.set_handler("/f", [good, cut = c.cut_once](const test_support::RequestRecord&,
                                                          std::uint64_t index) {
            auto r = good;
            // Cuts the first lane request inside its unit; the index never comes back to 1, so
            // whoever takes the unit over is served in full. The other case cuts nothing and
            // instead gives three lanes just two connections.
            if (cut && index == 1) r.cut_after = 2 * kMiB + 3;
            return r;
        });
        std::filesystem::remove(part());
        const auto url = server.url("/f");
        const auto id = new_download(url, c.name);
        auto lanes = fixed_lanes(3);
        auto cfg = config(id, url, size, 0, false);
        cfg.resize = lanes.hook;
        auto outcome = run(context(download_http::new_stop_signal()), std::move(cfg));
        EXPECT_EQ(outcome.kind(), Kind::Completed) << outcome.debug();
        // Leaves the remaining cases to run after a failure, where an ASSERT would end the whole
        // test.
        if (outcome.kind() != Kind::Completed) continue;
        EXPECT_EQ(test_support::sha256_hex(read_file(part())), good.body.sha256());
        EXPECT_EQ(downloaded_bytes(id), size);
    }
}

// A server that allows one connection per client answers busy (503 or 429,
// with or without Retry-After) on any connection beyond it, and counts each
// until it has done with it, a moment after its client has the answer's
// last byte. The lane that transfers goes on to its next range over its
// own connection, so the attempt completes on it, one lane or several
// asked for, and keeps no connection once it is over.
TEST_F(EngineTest, AServerAllowingOneConnectionServesEveryRangeOnIt) {
    const std::int64_t size = 24 * kMiB + 5;
    const auto good = file_resource(size);
    struct Case {
        const char* name;
        int status;
        const char* retry_after;
        std::uint64_t lanes;  // 0: the adaptive road's
    };
    const Case cases[] = {
        {"503, adaptive", 503, "", 0},    {"503, one lane", 503, "", 1},
        {"503, two lanes", 503, "", 2},   {"503 with Retry-After, two lanes", 503, "1", 2},
        {"429, three lanes", 429, "", 3},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ServerOptions options;
        options.max_connections = 1;
        options.busy_status = c.status;
        options.busy_retry_after = c.retry_after;
        test_support::HttpServer server(options);
        server.set_handler("/f", [good](const test_support::RequestRecord& request, std::uint64_t) {
            auto r = good;
            // For 300 ms after the last byte the connection still counts against the limit of one.
            // A lane that opened a new connection for its next range would be turned away in that
            // time, while one that stays on its connection is not. The probe is left out, so its
            // connection does not linger.
            if (request.header("Range") != "bytes=0-0") r.linger_after_body = 300ms;
            return r;
        });
        std::filesystem::remove(part());
        const auto url = server.url("/f");
        const auto id = new_download(url, ("one-" + std::to_string(n++) + ".bin").c_str());
        // In the adaptive case the hook is built but never handed to the attempt, so the count of
        // 1 has no effect there.
        auto lanes = fixed_lanes(std::max<std::uint64_t>(c.lanes, 1));
        auto cfg = config(id, url, size, 0, c.lanes == 0);
        if (c.lanes != 0) cfg.resize = lanes.hook;
        auto outcome = run(context(download_http::new_stop_signal()), std::move(cfg));
        EXPECT_EQ(outcome.kind(), Kind::Completed) << outcome.debug();
        if (outcome.kind() != Kind::Completed) continue;
        EXPECT_EQ(test_support::sha256_hex(read_file(part())), good.body.sha256());
        EXPECT_EQ(downloaded_bytes(id), size);
        const auto connections = server.connections();
        // Where more lanes were asked for, the server turned some away.
        if (c.lanes > 1) {
            EXPECT_TRUE(std::any_of(connections.begin(), connections.end(),
                                    [](const auto& connection) { return connection.refused; }));
        }
        // Refused connections are skipped because the server ended those itself. The others must
        // be closed by the client, which is what Peer stands for, and the wait of up to 5 s allows
        // for the close reaching the server after the attempt has returned.
        for (const auto& connection : connections) {
            if (connection.refused) continue;
            EXPECT_TRUE(server.wait_for_close(connection.id, 5s)) << connection.id;
            EXPECT_EQ(server.connection(connection.id)->reason, test_support::CloseReason::Peer);
        }
    }
}

// Sizes just above the threshold and not a multiple of the unit, fetched by
// more lanes than there are units.
TEST_F(EngineTest, SmallAndOddSizesCompleteExactly) {
    for (const std::int64_t size : {16 * kMiB, 16 * kMiB + 1, 24 * kMiB + 7}) {
        SCOPED_TRACE(size);
        const std::string path = "/odd" + std::to_string(size);
        const auto resource = file_resource(size);
        server_.set(path, resource);
        std::filesystem::remove(part());
        const auto url = server_.url(path);
        // Skips the leading slash of the path, so the name is a plain file name such as
        // odd16777217.
        const auto id = new_download(url, path.c_str() + 1);
        auto lanes = fixed_lanes(4);
        auto cfg = config(id, url, size, 0, false);
        cfg.resize = lanes.hook;
        auto outcome = run(context(download_http::new_stop_signal()), std::move(cfg));
        ASSERT_EQ(outcome.kind(), Kind::Completed) << outcome.debug();
        EXPECT_EQ(std::filesystem::file_size(part()), static_cast<std::uintmax_t>(size));
        EXPECT_EQ(test_support::sha256_hex(read_file(part())), resource.body.sha256());
        // With four lanes and fewer units the spare lanes must stay idle: a lane that fetched a
        // unit already being fetched would push the sum above the size.
        EXPECT_EQ(asked_bytes(server_.requests(path)), size);
    }
}

// Every lane request is cut part-way: each attempt keeps what it stored and
// the resumes finish the file without asking twice for a stored byte.
TEST_F(EngineTest, RepeatedCutsConvergeOnTheRightFile) {
    const std::int64_t size = 16 * kMiB + 3;
    const auto good = file_resource(size);
    server_.set_handler("/cuts", [good](const test_support::RequestRecord& request, std::uint64_t) {
        auto r = good;
        // The cut is at 3145739 bytes. If all of that is stored, an 8388608-byte unit needs three
        // requests, the last for 2097130 bytes, which is below the cut and so arrives whole. This
        // is why repeated attempts can finish although no request is ever let past the cut.
        if (request.header("Range") != "bytes=0-0") r.cut_after = 3 * kMiB + 11;
        return r;
    });
    const auto url = server_.url("/cuts");
    const auto id = new_download(url);
    std::int64_t durable = 0;
    bool completed = false;
    for (int attempt = 0; attempt < 20 && !completed; ++attempt) {
        // Read before the run because the attempt moves these offsets. On the first attempt there
        // is no plan, the list stays empty and the check below has nothing to compare with.
        std::vector<download_core::DownloadUnit> before;
        if (auto plan = store_.read(persistence::load_plan, id).value()) before = plan->units;
        server_.clear_log();
        auto lanes = fixed_lanes(2);
        auto cfg = config(id, url, size, attempt == 0 ? 0 : 1, false);
        cfg.resize = lanes.hook;
        auto outcome = run(context(download_http::new_stop_signal()), std::move(cfg));
        // A lane that finished its unit may take over a failed lane's unit:
        // ranges may repeat what this attempt fetched, never what was stored.
        for (const auto& r : server_.requests("/cuts")) {
            if (r.header("Range") == "bytes=0-0") continue;
            const auto first = static_cast<std::int64_t>(asked_range(r).first);
            for (const auto& u : before) {
                // Finds the unit the request starts in. If that unit was stored up to 3145739
                // before this attempt, a request from 3145739 on passes, and one that starts at
                // the unit's beginning fails.
                if (u.start_offset <= first && first < u.end_offset) {
                    EXPECT_GE(first, u.next_offset) << attempt;
                }
            }
        }
        completed = outcome.kind() == Kind::Completed;
        if (!completed) {
            ASSERT_EQ(outcome.kind(), Kind::TransientTransferFailure) << outcome.debug();
            expect_checkpoints_on_disk(id, good.body.all());
            const auto now = downloaded_bytes(id);
            // Each failed attempt must store at least one byte more than the last. Without that,
            // the loop could spend its 20 attempts standing still and show no more than a missing
            // completion.
            ASSERT_GT(now, durable);
            durable = now;
        }
    }
    ASSERT_TRUE(completed);
    EXPECT_EQ(test_support::sha256_hex(read_file(part())), good.body.sha256());
}

// Offsets past 2^31 and 2^32: a stored plan whose earlier units are done
// over a sparse partial file; the lanes fetch the units that cross those
// boundaries and the last one, and nothing is allocated at full size.
TEST_F(EngineTest, OffsetsPastTwoAndFourGiBAreAskedAndWrittenExactly) {
    for (const std::int64_t size : {(1LL << 31) + 1, (1LL << 32) + 3}) {
        SCOPED_TRACE(size);
        const std::string path = "/huge" + std::to_string(size);
        const auto resource = file_resource(size);
        server_.set(path, resource);
        std::filesystem::remove(part());
        const auto url = server_.url(path);
        const auto id = new_download(url, path.c_str() + 1);
        auto units = partition_units(size).value();
        std::vector<std::uint32_t> open;
        for (auto& u : units) {
            // Leaves the last two units open, whatever else they contain.
            bool crosses = u.index + 2 >= units.size();
            // Tests the last byte below each power of two as well as the byte at it, so when the
            // boundary falls between two units, the units on both sides are fetched. Where the
            // file is shorter than a boundary, no unit contains it and the test adds nothing.
            for (const std::int64_t b : {(1LL << 31) - 1, 1LL << 31, (1LL << 32) - 1, 1LL << 32})
                crosses = crosses || (u.start <= b && b < u.end);
            if (crosses) {
                open.push_back(u.index);
            } else {
                // Marks the unit as stored although its bytes were never fetched, so the resume
                // leaves it alone. Its place in the file stays a hole, and for that reason the
                // content check further down reads just the open units.
                u.next = u.end;
            }
        }
        ASSERT_GE(open.size(), 2u);
        // The ETag has to be the one file_resource() sets, quotes included, because the resume
        // goes on with the server's file under this plan.
        ASSERT_TRUE(store_
                        .run(persistence::save_plan, id, std::string_view("\"v1\""), size,
                             to_stored_units(units))
                        .has_value());
        { std::ofstream touch(part(), std::ios::binary); }
        // The file must exist before it can be resized. At its full size it covers the offsets
        // that the finished units claim.
        std::filesystem::resize_file(part(), static_cast<std::uintmax_t>(size));

        auto lanes = fixed_lanes(3);
        auto cfg = config(id, url, size, 1, false);
        cfg.resize = lanes.hook;
        auto outcome = run(context(download_http::new_stop_signal()), std::move(cfg));
        ASSERT_EQ(outcome.kind(), Kind::Completed) << outcome.debug();
        EXPECT_EQ(std::get<Completion>(outcome.value).total, size);
        EXPECT_EQ(std::filesystem::file_size(part()), static_cast<std::uintmax_t>(size));
        // The units marked as done count too, so the row reaches the full size although the lanes
        // fetched just the open ones.
        EXPECT_EQ(downloaded_bytes(id), size);

        std::ifstream in(part(), std::ios::binary);
        for (const auto index : open) {
            const auto& u = units[index];
            const auto length = static_cast<std::size_t>(u.end - u.start);
            std::string disk(length, '\0');
            // Reads one unit at a time, so a file of more than 4 GiB is never held in memory as a
            // whole.
            in.seekg(u.start);
            in.read(disk.data(), static_cast<std::streamsize>(length));
            EXPECT_TRUE(disk == resource.body.slice(static_cast<std::uint64_t>(u.start), length))
                << "unit " << index;
        }
        // The sum covers the open units alone: a request into a finished unit would make it
        // larger, and so would an offset that lost its upper bits and sent a lane to the wrong
        // range in addition to the right one.
        EXPECT_EQ(asked_bytes(server_.requests(path)), [&] {
            std::int64_t sum = 0;
            for (const auto index : open) sum += units[index].end - units[index].start;
            return sum;
        }());
        // The stream is closed before the file is removed, since some platforms refuse to delete
        // an open file. Removing it here also frees its space before the next, larger size.
        in.close();
        std::filesystem::remove(part());
    }
}

}  // namespace
}  // namespace segmented
