// The fixed refusals by status and reason, the probe errors' translation
// and the identifier check.
#include "commands/refusals.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace commands {
namespace {

using download_core::DownloadStatus;
using download_probe::http_probe::ProbeError;

// Checks both refusals for each status against a table of codes, then takes the expected message
// from the code. Queued shows where the two functions part: start says already_started, schedule
// says not_schedulable. Verifying belongs with the idle statuses, not with the running ones.
TEST(StatusRefusalTest, EveryStatusHasItsStartAndScheduleRefusal) {
    // status -> {start code, schedule code}
    const std::map<DownloadStatus, std::pair<std::string, std::string>> expected = {
        {DownloadStatus::Held, {"not_startable", "not_schedulable"}},
        {DownloadStatus::Queued, {"already_started", "not_schedulable"}},
        {DownloadStatus::Probing, {"already_started", "already_started"}},
        {DownloadStatus::Preparing, {"already_started", "already_started"}},
        {DownloadStatus::Downloading, {"already_started", "already_started"}},
        {DownloadStatus::Pausing, {"use_resume", "use_resume"}},
        {DownloadStatus::Paused, {"use_resume", "use_resume"}},
        {DownloadStatus::RetryWait, {"use_retry", "use_retry"}},
        {DownloadStatus::Verifying, {"not_startable", "not_schedulable"}},
        {DownloadStatus::Completed, {"not_startable", "not_schedulable"}},
        {DownloadStatus::Failed, {"use_retry", "use_retry"}},
        {DownloadStatus::Canceled, {"not_startable", "not_schedulable"}},
        {DownloadStatus::Interrupted, {"use_retry", "use_retry"}},
        {DownloadStatus::NeedsAuthentication, {"use_retry", "use_retry"}},
        {DownloadStatus::SourceChanged, {"use_retry", "use_retry"}},
        {DownloadStatus::DiskFull, {"use_retry", "use_retry"}},
    };
    // Stops when table and enum differ in size, so a status added without a row fails here instead
    // of going untested. Map keys are unique, so a row entered twice also shows up as a missing
    // one.
    ASSERT_EQ(expected.size(), download_core::kDownloadStatusCount);
    // One message for each code: both functions must use the same wording whenever they give the
    // same code.
    const std::map<std::string, std::string> messages = {
        {"not_startable", "this download cannot be started"},
        {"not_schedulable", "this download cannot be scheduled"},
        {"already_started", "this download has already started"},
        {"use_resume", "this download is paused; resume it instead"},
        {"use_retry", "this download stopped; retry it instead"},
    };
    for (const auto& [status, codes] : expected) {
        // Names the status in a failure report, which the shared expectations in the loop could
        // not do by themselves.
        SCOPED_TRACE(download_core::as_str(status));
        const auto start = start_refusal(status);
        const auto schedule = schedule_refusal(status);
        EXPECT_EQ(start.code, codes.first);
        // at() throws for a code that has no text, so a misspelt code in the first table cannot
        // pass unnoticed.
        EXPECT_EQ(start.message, messages.at(codes.first));
        EXPECT_EQ(schedule.code, codes.second);
        EXPECT_EQ(schedule.message, messages.at(codes.second));
    }
}

// The two partial-file reasons say what is wrong and advise a retry; the general one gives no
// advice. Whole errors are compared, so code and message are both pinned.
TEST(StatusRefusalTest, ResumeReasons) {
    EXPECT_EQ(resume_refusal(ResumeRefusal::NotResumable),
              CommandError::make("not_resumable", "this download cannot be resumed"));
    EXPECT_EQ(resume_refusal(ResumeRefusal::PartialMissing),
              CommandError::make("partial_missing", "the partial file is missing; retry instead"));
    EXPECT_EQ(
        resume_refusal(ResumeRefusal::PartialMismatch),
        CommandError::make("partial_mismatch",
                           "the partial file does not match the recorded progress; retry instead"));
}

// Gives the errors some data where their kind carries any, and expects fixed texts back: the
// redirect limit 10, the type "image/png" and the page size appear in none of the messages.
// Statuses 404 and 503 lead to the same answer. The invalid URL is the exception, as its text
// comes from the domain error and names the scheme.
TEST(ProbeErrorTranslationTest, CodesAndMessagesDropTheCarriedData) {
    struct Case {
        ProbeError error;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {ProbeError::of(ProbeError::Kind::Timeout), "probe_timeout",
         "the server took too long to respond"},
        {ProbeError::too_many_redirects(10), "too_many_redirects",
         "the URL redirected too many times"},
        {ProbeError::unsupported_redirect("ftp"), "unsupported_redirect",
         "the URL redirected to an unsupported location"},
        {ProbeError::of(ProbeError::Kind::InvalidRedirect), "invalid_redirect",
         "the server sent an invalid redirect"},
        {ProbeError::of(ProbeError::Kind::TlsDowngrade), "insecure_redirect",
         "the server tried to redirect to an insecure HTTP connection"},
        {ProbeError::of(ProbeError::Kind::SecureConnection), "secure_connection_failed",
         "the secure connection failed"},
        {ProbeError::of(ProbeError::Kind::Connect), "connect_failed",
         "could not connect to the server"},
        {ProbeError::of(ProbeError::Kind::Transport), "network_error",
         "could not reach the server"},
        {ProbeError::html_too_large(1 << 20), "page_too_large",
         "that page is too large to inspect"},
        {ProbeError::not_html("image/png"), "not_a_web_page", "that address is not a web page"},
        {ProbeError::page_unavailable(404), "page_unavailable",
         "the server did not return that page"},
        {ProbeError::page_unavailable(503), "page_unavailable",
         "the server did not return that page"},
        {ProbeError::of(ProbeError::Kind::ClientBuild), "client_error",
         "could not initialize the network client"},
        {ProbeError::invalid_url(download_core::DomainError::unsupported_scheme("ftp")),
         "unsupported_scheme", "unsupported URL scheme `ftp`; only http and https are accepted"},
    };
    for (const auto& c : cases) {
        // Two rows share the code "page_unavailable", so the trace narrows a failure there to the
        // pair, not to one row.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(probe_error_to_command_error(c.error), CommandError::make(c.code, c.message));
    }
}

// Upper case, missing hyphens, braces and the urn prefix are all accepted, and each spelling must
// come back as the same lower-case text with hyphens.
TEST(ParseDownloadIdTest, AcceptsEveryUuidFormAndRefusesTheRest) {
    const char* canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
    for (const char* text :
         {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
          "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
          "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
        auto id = parse_download_id(text);
        // Ends the test at once on a refusal, since the next line reads through `id`.
        ASSERT_TRUE(id.has_value()) << text;
        EXPECT_EQ(id->text(), canonical);
    }
    // In turn: empty text, a plain word, one digit too few, a leading blank, and a last letter
    // that is not hexadecimal. The blank shows that the text is not trimmed before parsing.
    for (const char* text :
         {"", "word", "0f8fad5b-d9cb-469f-a165-70867728950",
          " 0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g"}) {
        // Compares the whole result, so an id that was wrongly accepted fails in the same way as a
        // wrong code or message.
        EXPECT_EQ(parse_download_id(text),
                  std::unexpected(CommandError::make("invalid_id", "invalid download id")))
            << text;
    }
}

// The message is put together from adjacent literals, where a lost or doubled blank at the seam is
// easy to overlook, so the full sentence is compared. The count 2 and the status name
// "downloading" come from the fields of the error.
TEST(CommandErrorMendTest, NotRemovableMessageHasOneSpaceBeforeTheParenthesis) {
    const auto error =
        from_store_error(persistence::StoreError::not_removable(2, DownloadStatus::Downloading));
    EXPECT_EQ(error.code, "not_removable");
    EXPECT_EQ(error.message,
              "nothing was removed: 2 of the chosen downloads are not finished (one of them is "
              "downloading)");
}

}  // namespace
}  // namespace commands
