// The per-item intake and link-collection tasks: each verify row as the
// batch dialog shows it, every classification rule, and at most six
// probes of one invocation in flight. The probe here is an in-process
// coroutine that answers after a short timer, so the count in flight can
// be watched.
#include "service/intake_probe.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "download_core/source_url.hpp"
#include "download_probe/probe_client.hpp"
#include "runtime/blocking_pool.hpp"
#include "test_support/http_server.hpp"
#include "test_support/run_async.hpp"
#include "test_support/scripted_server.hpp"
#include "test_support/temp_dir.hpp"

namespace service {
namespace {

using namespace std::chrono_literals;
using contract::Candidacy;
using contract::ClassifiedBy;
using download_core::DispositionKind;
using download_core::PresentationKind;
using download_core::ProbeReport;

// Exercises how one candidate address becomes a verify row and one collected link becomes a
// classification. Most tests swap the network probe for FakeServer, whose coroutine looks up an
// Answer by path and returns it as a probe report. The fixture's context bundles that probe with
// the target folder, an optional rename mask, the probe permits and a worker pool; verify then
// runs one task to completion on the fixture's event loop. Contexts hold a pointer to the fake
// server through its probe function, so the server must outlive them. Two tests replace the fake
// with the real probe client talking to local servers.
struct Answer {
    std::uint16_t status = 200;
    std::optional<std::uint64_t> length = std::nullopt;
    std::optional<std::string> type = std::nullopt;
    std::optional<std::string> suggested = std::nullopt;
    DispositionKind disposition = DispositionKind::Absent;
    bool fails = false;
};

// Answers by the address's path; counts the probes in flight.
struct FakeServer {
    std::map<std::string, Answer> answers;
    int in_flight = 0;
    int most_in_flight = 0;
    int probes = 0;

    ProbeFn fn() {
        // Captures this, so the FakeServer must stay at the same address for as long as the
        // returned function or a probe started from it is in use.
        return [this](whatwg::Url url) { return answer(std::move(url)); };
    }
    asio::awaitable<ProbeResult> answer(whatwg::Url url) {
        ++probes;
        // The new probe is counted before the peak is taken, so the peak includes it.
        most_in_flight = std::max(most_in_flight, ++in_flight);
        // The wait suspends this probe so that others can start meanwhile. Without it each probe
        // would finish in one go and the peak would not show whether the limit holds.
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        co_await timer.async_wait(asio::use_awaitable);
        // Leaves the count before the failure branch, so a failing probe does not stay counted as
        // in flight.
        --in_flight;
        // A path with no entry gets a default Answer: status 200 with no length, type or name.
        // Tests that care only about the address therefore set nothing up.
        const auto& a = answers[url.pathname()];
        if (a.fails)
            co_return std::unexpected(download_probe::http_probe::ProbeError::of(
                download_probe::http_probe::ProbeError::Kind::Timeout));
        ProbeReport report;
        report.requested_url = url;
        report.final_url = url;
        report.status = a.status;
        report.content_length = a.length;
        report.content_type = a.type;
        // As the real probe: the server's name, else the address's segment
        // as it stands.
        report.disposition_filename = a.suggested;
        report.suggested_filename =
            a.suggested ? a.suggested : std::optional(download_core::file_name_from_url(url));
        report.disposition = a.disposition;
        co_return report;
    }
};

// A plain coroutine: its frame owns the candidate while it runs.
asio::awaitable<void> verify_into(contract::VerifyRow* out, BatchIntakeCandidate candidate,
                                  std::size_t position, const VerifyContext* context,
                                  int* finished) {
    *out = co_await verify_candidate_task(std::move(candidate), position, *context);
    // Counted only after the row is written, so a waiter that sees the full count can read every
    // row.
    ++*finished;
}

class VerifyCandidateTest : public ::testing::Test {
  protected:
    // Waits for the pool's work before any member is destroyed; the folder and the fake server go
    // before the pool does.
    void TearDown() override { pool_.join(); }

    VerifyContext context(std::optional<std::string> mask = std::nullopt) {
        // Each context carries its own permits, so the probe limit is shared only by tasks given
        // the same context. The fixed time stamp keeps mask results independent of the clock.
        VerifyContext c{folder_.path().string(),
                        std::nullopt,
                        download_core::rename_mask::stamp_parts(1'700'000'000'000),
                        server_.fn(),
                        runtime::Semaphore(kProbesInFlight),
                        pool_.get_executor()};
        if (mask) c.mask = download_core::RenameMask::parse(*mask).value();
        return c;
    }
    contract::VerifyRow verify(BatchIntakeCandidate candidate, const VerifyContext& c,
                               std::size_t position = 0) {
        auto row = test_support::run_async(io_, verify_candidate_task(candidate, position, c));
        // Throws because a fatal gtest assertion cannot be used in a function that returns a
        // value.
        if (!row) throw std::runtime_error("verification did not finish");
        return *row;
    }

    asio::io_context io_;
    runtime::BlockingPool pool_{2};
    test_support::TempDir folder_{"intake"};
    FakeServer server_;
};

TEST_F(VerifyCandidateTest, AnAddressThatIsNotASourceIsRejectedWithoutAProbe) {
    // A valid mask is supplied on purpose: a rejected row must leave the preview and the
    // unavailable tokens empty even then.
    auto row = verify({"c1", "ftp://host/file", std::nullopt}, context("*name*-x"));
    EXPECT_EQ(row.id, "c1");
    EXPECT_EQ(row.url, "ftp://host/file");
    ASSERT_TRUE(row.rejection.has_value());
    EXPECT_FALSE(row.probed);
    EXPECT_EQ(row.status, std::nullopt);
    EXPECT_EQ(row.filename, std::nullopt);
    EXPECT_FALSE(row.filename_provisional);
    EXPECT_FALSE(row.destination_occupied);
    EXPECT_EQ(row.rename_preview, std::nullopt);
    EXPECT_TRUE(row.rename_unavailable.empty());
    EXPECT_EQ(server_.probes, 0);
}

TEST_F(VerifyCandidateTest, AnErrorAnswerKeepsTheStatusAndNamesTheFileFromTheAddress) {
    // The length, type and name here describe the error page, not the wanted file. The row must
    // drop the 120 bytes and "nope.html" and keep only the 404.
    server_.answers["/files/report.pdf"] = Answer{404, 120, "text/html", "nope.html"};
    auto row =
        verify({"c1", "https://h.example/files/report.pdf?token=secret", std::nullopt}, context());
    EXPECT_EQ(row.url, "https://h.example/files/report.pdf");  // no query shown
    EXPECT_TRUE(row.probed);
    EXPECT_EQ(row.status, 404);
    EXPECT_EQ(row.size_bytes, std::nullopt);
    EXPECT_EQ(row.filename, "report.pdf");
    EXPECT_TRUE(row.filename_provisional);
}

TEST_F(VerifyCandidateTest, AFailedProbeStillCountsAsProbed) {
    // The probe ends in a timeout error rather than a report, so there is no status to show, yet
    // the attempt itself counts.
    server_.answers["/a.zip"] = Answer{.fails = true};
    auto row = verify({"c1", "https://h.example/a.zip", std::nullopt}, context());
    EXPECT_TRUE(row.probed);
    EXPECT_EQ(row.status, std::nullopt);
    EXPECT_EQ(row.filename, "a.zip");
    EXPECT_TRUE(row.filename_provisional);
}

TEST_F(VerifyCandidateTest, TheServerNameWinsAndTheMaskGivesThePreview) {
    server_.answers["/get"] = Answer{200, 4096, "application/zip", "server-name.zip"};
    // Positions start at zero and the mask's number at one: position 4 with the text "Link" and
    // the server's zip extension gives "Link-5.zip".
    auto row = verify({"c1", "https://h.example/get", "Link"}, context("*text*-*num*.*ext*"), 4);
    EXPECT_EQ(row.filename, "server-name.zip");
    EXPECT_FALSE(row.filename_provisional);
    EXPECT_EQ(row.size_bytes, 4096);
    EXPECT_EQ(row.rename_preview, "Link-5.zip");
    EXPECT_TRUE(row.rename_unavailable.empty());

    // With no link text the token expands to nothing and is listed as unavailable, while the rest
    // of the mask still applies: position 0 gives "-1.zip".
    auto without_text =
        verify({"c2", "https://h.example/get", std::nullopt}, context("*text*-*num*.*ext*"), 0);
    EXPECT_EQ(without_text.rename_unavailable, (std::vector<std::string>{"*text*"}));
    EXPECT_EQ(without_text.rename_preview, "-1.zip");
}

TEST_F(VerifyCandidateTest, AFolderOrAFileAtTheIntendedNameOccupiesIt) {
    std::filesystem::create_directory(folder_.path() / "taken");
    std::ofstream(folder_.path() / "file.bin") << "x";
    std::ofstream(folder_.path() / "free.bin.part") << "x";  // a partial file is not consulted
    // A link leading nowhere still holds the name: the download numbers its file.
    std::filesystem::create_symlink(folder_.path() / "nowhere", folder_.path() / "dangling.bin");
    // No answers are set, so each probe succeeds without a server name and the last address
    // segment is the name looked up in the folder.
    auto c = context();
    EXPECT_TRUE(verify({"a", "https://h.example/taken", std::nullopt}, c).destination_occupied);
    EXPECT_TRUE(verify({"b", "https://h.example/file.bin", std::nullopt}, c).destination_occupied);
    EXPECT_TRUE(
        verify({"d", "https://h.example/dangling.bin", std::nullopt}, c).destination_occupied);
    EXPECT_FALSE(verify({"c", "https://h.example/free.bin", std::nullopt}, c).destination_occupied);
}

TEST_F(VerifyCandidateTest, ABatchNeverHasMoreThanSixProbesInFlight) {
    // All forty tasks share this one context and so its permits. The context, the rows and the
    // counter are passed by pointer and must outlive the tasks.
    auto c = context();
    // Sized up front because each task keeps a pointer to its element; growing the vector later
    // would leave those pointers dangling.
    std::vector<contract::VerifyRow> rows(40);
    int finished = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        BatchIntakeCandidate candidate{
            std::to_string(i), "https://h.example/f" + std::to_string(i) + ".bin", std::nullopt};
        asio::co_spawn(io_, verify_into(&rows[i], std::move(candidate), i, &c, &finished),
                       asio::detached);
    }
    // Bounds the loop, so a task that never finishes fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (finished < static_cast<int>(rows.size()) && std::chrono::steady_clock::now() < deadline)
        io_.run_one_until(deadline);
    ASSERT_EQ(finished, static_cast<int>(rows.size()));
    EXPECT_EQ(server_.probes, 40);
    // Exactly six: more would mean the permits are not honoured, fewer that the tasks do not
    // overlap as far as they may.
    EXPECT_EQ(server_.most_in_flight, 6);
    // Each id equals its index, which shows that every task wrote its own row whatever order they
    // finished in.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].id, std::to_string(i));
}

// The real probe client against the local test server.
TEST_F(VerifyCandidateTest, TheRealProbeNamesTheFileFromItsAttachmentHeader) {
    test_support::HttpServer server;
    test_support::Resource named;
    named.body = test_support::Body::generated(5000);
    named.content_disposition = "attachment; filename=\"report.pdf\"";
    server.set("/get", named);
    test_support::Resource missing;
    missing.status = 404;
    server.set("/missing.iso", missing);
    auto client = download_probe::http_probe::build_probe_client(
        io_.get_executor(), download_request_arbiter::new_state(), proxy::ProxySetup::direct());
    ASSERT_TRUE(client.has_value());
    auto c = context();
    // Only the probe is replaced; folder, permits and pool stay those of the fixture.
    c.probe = probe_with(*client);

    auto row = verify({"a", server.url("/get"), std::nullopt}, c);
    EXPECT_EQ(row.status, 200);
    EXPECT_EQ(row.size_bytes, 5000);
    EXPECT_EQ(row.filename, "report.pdf");
    EXPECT_FALSE(row.filename_provisional);

    // The 404 carries no usable name, so the address supplies "missing.iso" and the name stays
    // provisional.
    auto gone = verify({"b", server.url("/missing.iso"), std::nullopt}, c);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.filename, "missing.iso");
    EXPECT_TRUE(gone.filename_provisional);
}

// Servers that leave bytes on the connection after a HEAD answer's head.
// The shared probe client keeps that connection, and the next probe sent
// on it (the refused HEAD's GET, or the next candidate's HEAD) read them
// as its answer: the row had no status. Every row gets its answer here.
TEST_F(VerifyCandidateTest, BytesLeftAfterAHeadAnswerDoNotCostTheNextRowItsStatus) {
    using Scripted = test_support::KeepAliveScriptedServer;
    const std::string page = "<html><body>No HEAD here</body></html>";
    struct Case {
        const char* name;
        Scripted::Answer head;
        std::uint16_t status;
    };
    // Each head answer sends its header block first and the stray bytes 20 ms later, when the
    // client may already have taken the answer as complete. The expected status is the HEAD's own
    // 200, or the 206 of the ranged GET that follows a refused HEAD.
    const std::vector<Case> cases = {
        {"a 200 followed by a stray chunked terminator",
         {{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n"},
           {"0\r\n\r\n", 20ms}}},
         200},
        {"a refused HEAD whose error page comes late",
         {{{"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: " + std::to_string(page.size()) +
            "\r\n\r\n"},
           {page, 20ms}}},
         206},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted server([&](const Scripted::Seen& seen) -> Scripted::Answer {
            if (seen.head.starts_with("HEAD ")) return c.head;
            // The one-byte range answer declares a Content-Length of 1, so the row's size of 10
            // has to come from the total in Content-Range.
            if (seen.head.find("\r\nRange: bytes=0-0") != std::string::npos)
                return {
                    {{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/10\r\n"
                      "Content-Length: 1\r\n\r\n0"}}};
            // Answers a GET without that range in full; in the refused case a row built from it
            // would show 200 instead of the expected 206.
            return {{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"}}};
        });
        // A new client for each case keeps connections of one case out of the next, while the
        // three rows within a case share it.
        auto client = download_probe::http_probe::build_probe_client(
            io_.get_executor(), download_request_arbiter::new_state(), proxy::ProxySetup::direct());
        ASSERT_TRUE(client.has_value());
        auto v = context();
        v.probe = probe_with(*client);

        // One row would not be enough: leftovers from one row's connection can only spoil a
        // request sent after them.
        for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
            SCOPED_TRACE(name);
            auto row = verify({name, server.url(std::string("/") + name), std::nullopt}, v);
            EXPECT_TRUE(row.probed);
            EXPECT_EQ(row.status, c.status);
            EXPECT_EQ(row.size_bytes, 10);
        }
    }
}

TEST(CandidateClassificationTest, ResponsesAreClassifiedByTheirMediaTypeOrTheAddress) {
    struct Case {
        const char* address;
        std::optional<std::string_view> type;
        DispositionKind disposition;
        PresentationKind kind;
        ClassifiedBy by;
        Candidacy candidacy;
    };
    // HTML means a page unless it is sent as an attachment. The generic octet-stream type, like a
    // missing type, leaves the decision to the extension: zip gives an archive, while the unknown
    // qqq gives neither a kind nor a candidacy. A specific type such as video/mp4 wins over the
    // extension, here bin.
    const Case cases[] = {
        {"https://h/page", "text/html; charset=utf-8", DispositionKind::Absent,
         PresentationKind::Unknown, ClassifiedBy::Declared, Candidacy::PageNavigation},
        {"https://h/page", "text/html; charset=utf-8", DispositionKind::Attachment,
         PresentationKind::Unknown, ClassifiedBy::Declared, Candidacy::LikelyDownload},
        {"https://h/a.zip", "application/octet-stream", DispositionKind::Absent,
         PresentationKind::Archive, ClassifiedBy::InferredFromExtension, Candidacy::LikelyDownload},
        {"https://h/a.qqq", "application/octet-stream", DispositionKind::Absent,
         PresentationKind::Unknown, ClassifiedBy::InferredFromExtension, Candidacy::Unknown},
        {"https://h/a.bin", "video/mp4", DispositionKind::Inline, PresentationKind::Video,
         ClassifiedBy::Declared, Candidacy::LikelyDownload},
        {"https://h/a.zip", std::nullopt, DispositionKind::Absent, PresentationKind::Archive,
         ClassifiedBy::InferredFromExtension, Candidacy::LikelyDownload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto got = CandidateClassification::from_response(c.address, 10, c.type, c.disposition);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.classified_by, c.by);
        EXPECT_EQ(got.candidacy, c.candidacy);
        EXPECT_EQ(got.size_bytes, 10);
    }
    // An error status still lets the extension set the kind, but the candidacy drops to Unknown
    // and no size is given.
    auto error = CandidateClassification::from_error_status("https://h/a.zip");
    EXPECT_EQ(error, (CandidateClassification{std::nullopt, ClassifiedBy::InferredFromExtension,
                                              Candidacy::Unknown, PresentationKind::Archive}));
}

TEST(CollectProbeTaskTest, OnlyMarkedLinksWithAnAddressAreProbed) {
    asio::io_context io;
    FakeServer server;
    server.answers["/empty.zip"] = Answer{204, std::nullopt, "text/html"};
    server.answers["/gone.zip"] = Answer{404};
    runtime::Semaphore permits(kProbesInFlight);
    auto fn = server.fn();
    auto run = [&](CollectedLink link) {
        return *test_support::run_async(io, collect_probe_task(std::move(link), fn, permits));
    };
    // The result expected when no probe is made: the zip extension alone decides and the size is
    // unknown.
    const CandidateClassification zip_from_text{std::nullopt, ClassifiedBy::InferredFromExtension,
                                                Candidacy::LikelyDownload,
                                                PresentationKind::Archive};
    // The first link is marked but has no address; the second has an address but is not marked.
    // Either gap is enough to skip the probe, which the count of zero confirms.
    EXPECT_EQ(run({std::nullopt, "files/a.zip", true}), zip_from_text);
    EXPECT_EQ(run({"https://h.example/a.zip", "a.zip", false}), zip_from_text);
    EXPECT_EQ(server.probes, 0);

    // The declared HTML type outweighs the zip extension, so the link turns from a likely download
    // into a page.
    auto no_content = run({"https://h.example/empty.zip", "empty.zip", true});
    EXPECT_EQ(no_content.candidacy, Candidacy::PageNavigation);  // 204 counts as success
    EXPECT_EQ(no_content.classified_by, ClassifiedBy::Declared);
    auto gone = run({"https://h.example/gone.zip", "gone.zip", true});
    EXPECT_EQ(gone.candidacy, Candidacy::Unknown);
    EXPECT_EQ(gone.kind, PresentationKind::Archive);
    // The count runs over the whole test: one probe each for the last two links, none for the
    // first two.
    EXPECT_EQ(server.probes, 2);
}

}  // namespace
}  // namespace service
