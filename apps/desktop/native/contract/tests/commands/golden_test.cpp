// Golden compact JSON of every answer record and event payload, shared
// with the interface's tests under packages/protocol/fixtures/golden/
// (one <RecordName>.json per record: a JSON array, one compact example a
// line). The test writes the examples again and compares them with the
// committed files; TAVRINE_UPDATE_GOLDEN=1 rewrites the files instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "contract/events.hpp"
#include "contract/results.hpp"
#include "contract/settings_results.hpp"
#include "download_core/ids.hpp"

namespace contract {
namespace {

namespace fs = std::filesystem;
using download_core::DownloadStatus;
using download_core::FailureCause;

// This id has to be a valid download id, since progress_named and other helpers dereference the
// result of DownloadId::parse(kId) without checking it. kId2 is only copied into records as text.
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kId2 = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

// Times in these fixtures are Unix milliseconds. 1'700'000'000'000 is 14 Nov 2023 22:13:20 UTC, so
// this retry is due 30 seconds later, at 22:13:50. Fixed values keep the golden text the same on
// each run.
RetryDto retry_waiting() {
    return RetryDto{2, kMaxRetryAttempts, 1'700'000'030'000, "timeout", true};
}
// The opposite case to retry_waiting: no next time and no category, so the golden file shows both
// members as null.
RetryDto retry_spent() { return RetryDto{5, kMaxRetryAttempts, std::nullopt, std::nullopt, false}; }

Recovery recovery_http() {
    return Recovery{FailureCause::HttpStatus, RecoveryDisposition::RetryAsIs, "503",
                    1'700'000'020'000};
}
// Has every optional field empty, which shows that a recovery object can be present while its
// failureCause, safeDetail and failureRecordedAt are all null.
Recovery recovery_legacy() {
    return Recovery{std::nullopt, RecoveryDisposition::LegacyUnclassified, std::nullopt,
                    std::nullopt};
}
Recovery recovery_mismatch() {
    return Recovery{FailureCause::CaptureIdentityMismatch, RecoveryDisposition::IntegrityBlocked,
                    "media_type", 1'700'000'021'000};
}

// Leaves expected_size, last_error, scheduled_start_at, retry and recovery unset to show their
// null form. It does set queue_rank, which failed_dto leaves out, so between them the two records
// give each member a value at least once.
DownloadDto queued_dto() {
    DownloadDto dto;
    dto.id = kId;
    dto.display_name = "report.pdf";
    dto.host = "example.com";
    dto.display_url = "https://example.com/files/report.pdf";
    dto.status = DownloadStatus::Queued;
    dto.created_at = 1'700'000'000'000;
    dto.updated_at = 1'700'000'000'500;
    dto.downloaded_bytes = 0;
    dto.queue_priority = QueuePriority::High;
    dto.queue_rank = 1;
    dto.presentation_kind = PresentationKind::Document;
    return dto;
}

DownloadDto failed_dto() {
    DownloadDto dto;
    dto.id = kId2;
    dto.display_name = "movie.mkv";
    dto.host = "media.example.org";
    // The display URL carries the port while host above does not, which shows that the two members
    // are independent strings.
    dto.display_url = "http://media.example.org:8080/v/movie.mkv";
    dto.status = DownloadStatus::Failed;
    dto.created_at = 1'699'999'000'000;
    dto.updated_at = 1'700'000'020'000;
    // 1'048'576 bytes expected and 524'288 received describe a transfer that stopped exactly
    // halfway.
    dto.expected_size = 1'048'576;
    dto.downloaded_bytes = 524'288;
    dto.last_error = "the server answered with HTTP status 503";
    dto.queue_priority = QueuePriority::Low;
    dto.presentation_kind = PresentationKind::Video;
    dto.scheduled_start_at = 1'700'000'100'000;
    dto.retry = retry_spent();
    dto.recovery = recovery_http();
    return dto;
}

DownloadDetailsDto completed_details() {
    DownloadDetailsDto d;
    d.id = kId;
    d.file_name = "report.pdf";
    d.host = "example.com";
    d.display_url = "https://example.com/files/report.pdf";
    d.downloaded_bytes = 1000;
    d.expected_size = 1000;
    // The speed figures agree with the sizes: 1000 bytes in 250 ms is 4000 bytes per second. They
    // are set by hand, as the writer copies them and calculates nothing.
    d.transfer_duration_ms = 250;
    d.average_speed_bps = 4000;
    d.peak_speed_bps = 6000;
    d.verification = SizeVerification::SizeVerified;
    d.integrity = IntegrityVerdict::Verified;
    // Sixty-four characters is the length of a SHA-256 digest in hexadecimal.
    d.expected_sha256 = std::string(64, 'a');
    d.status = DownloadStatus::Completed;
    d.created_at = 1'700'000'000'000;
    d.completed_at = 1'700'000'009'000;
    return d;
}

DownloadDetailsDto failed_details() {
    DownloadDetailsDto d;
    d.id = kId2;
    d.file_name = "movie.mkv";
    d.host = "media.example.org";
    d.display_url = "http://media.example.org:8080/v/movie.mkv";
    d.downloaded_bytes = 524'288;
    d.verification = SizeVerification::NotVerified;
    d.integrity = IntegrityVerdict::NotVerified;
    d.status = DownloadStatus::Failed;
    d.last_error = "the server answered with HTTP status 503";
    d.created_at = 1'699'999'000'000;
    // Takes the waiting retry and the legacy recovery, while failed_dto takes the spent retry and
    // the HTTP recovery, so both forms of each appear nested inside a larger record.
    d.retry = retry_waiting();
    d.recovery = recovery_legacy();
    return d;
}

// Starts from the completed record and removes what depends on a known size. The duration is set
// to 0, not reset, so the golden text shows a real zero beside the nulls of the two speeds. It
// also brings in the texts for a missing size and a mismatch.
DownloadDetailsDto unsized_details() {
    auto d = completed_details();
    d.expected_size.reset();
    d.transfer_duration_ms = 0;
    d.average_speed_bps.reset();
    d.peak_speed_bps.reset();
    d.verification = SizeVerification::SizeNotProvided;
    d.integrity = IntegrityVerdict::Mismatch;
    return d;
}

// Fills in the probe members that rejected_row leaves at their defaults. False still counts as a
// value in the check that looks for members that are null in every example.
VerifyRow probed_row() {
    VerifyRow row;
    row.id = "https://example.com/a.zip";
    row.url = "https://example.com/a.zip";
    row.probed = true;
    row.status = 200;
    row.size_bytes = 2048;
    row.filename = "a.zip";
    row.filename_provisional = false;
    row.destination_occupied = true;
    row.rename_preview = "batch-1.zip";
    row.rename_unavailable = {"*text*"};
    return row;
}

// Sets only id, url and rejection. The rest stay at their defaults, which shows what a row looks
// like when its URL was refused.
VerifyRow rejected_row() {
    VerifyRow row;
    row.id = "ftp://example.com/a";
    row.url = "ftp://example.com/a";
    row.rejection = commands::CommandError::make(
        "unsupported_scheme", "unsupported URL scheme `ftp`; only http and https are accepted");
    return row;
}

CollectedCandidate link_candidate() {
    CollectedCandidate c;
    c.id = "c1";
    c.url = "https://example.com/setup.exe";
    c.reference = "/setup.exe";
    c.text = "Download";
    c.provenance = Provenance::Link;
    c.size_bytes = 123456;
    c.kind = PresentationKind::Program;
    c.classified_by = ClassifiedBy::Declared;
    c.candidacy = Candidacy::LikelyDownload;
    return c;
}

// Covers the excluded shape: the url, text and size are left unset, and the exclusion names the
// scheme "mailto" taken from the start of the reference.
CollectedCandidate excluded_candidate() {
    CollectedCandidate c;
    c.id = "c2";
    c.reference = "mailto:someone@example.com";
    c.provenance = Provenance::SourceMedia;
    c.kind = PresentationKind::Unknown;
    c.classified_by = ClassifiedBy::InferredFromExtension;
    c.candidacy = Candidacy::PageNavigation;
    c.exclusion = CandidateExclusion{CandidateExclusion::Reason::UnsupportedScheme, "mailto"};
    return c;
}

ProxySettingsDto proxy_direct() { return ProxySettingsDto{}; }
// Saved and active modes differ on purpose here: a manual proxy is stored but direct mode is in
// force. This is also the example that gives savedProblem and problemDetail a value, since the
// other two proxy records leave them unset.
ProxySettingsDto proxy_manual_unusable() {
    ProxySettingsDto p;
    p.active_mode = ProxyMode::Direct;
    p.saved_mode = ProxyMode::Manual;
    p.restart_required = true;
    p.saved_unusable = true;
    p.http_endpoint = "http://proxy.local:3128";
    p.bypass = "localhost";
    p.saved_problem = ProxyProblem::Credential;
    p.username = "me";
    p.problem_detail = "The proxy password is missing.";
    p.password_saved = false;
    return p;
}

// A manual proxy in force, with both endpoints.
ProxySettingsDto proxy_manual() {
    ProxySettingsDto p;
    p.active_mode = ProxyMode::Manual;
    p.saved_mode = ProxyMode::Manual;
    p.http_endpoint = "proxy.local:3128";
    p.https_endpoint = "secure-proxy.local:3129";
    p.bypass = "localhost, *.lan";
    p.username = "me";
    p.password_saved = true;
    return p;
}

SettingsDto default_settings() { return SettingsDto{}; }
SettingsDto custom_settings() {
    SettingsDto s;
    s.download_location_kind = DownloadLocationKind::Custom;
    s.max_active_downloads = 5;
    s.scheduler_running = false;
    // Both limits need a value here because SettingsDto{} writes them as null, and a member that
    // is null in every example fails the check further down.
    s.global_download_limit_bps = 1'048'576;
    s.per_host_download_limit = 2;
    s.notify_completed = false;
    s.completion_sound_volume = 40;
    s.download_window_mode = DownloadWindowMode::Window;
    // The window runs from 22:00 to 06:30 and so crosses midnight, which shows that the start may
    // be later in the day than the end.
    s.download_window_start = "22:00";
    s.download_window_end = "06:30";
    s.proxy = proxy_manual_unusable();
    return s;
}

ProbeReportDto probe_dto() {
    ProbeReportDto p;
    p.requested_url = "http://example.com/get";
    p.final_url = "https://cdn.example.com/file.iso";
    // The hops form one chain: the first starts at requested_url, each next one starts where the
    // previous ended, and the last ends at final_url.
    p.redirects = {
        RedirectHopDto{"http://example.com/get", "https://example.com/get", 301},
        RedirectHopDto{"https://example.com/get", "https://cdn.example.com/file.iso", 302}};
    p.status = 206;
    p.http_version = "HTTP/2";
    // This is 2 to the power of 32, one more than an unsigned 32-bit integer can hold, so a length
    // narrowed on its way to the JSON would show up as a different number.
    p.content_length = 4'294'967'296;
    p.content_type = "application/octet-stream";
    p.suggested_filename = "file.iso";
    p.range_support = RangeSupportText::Supported;
    p.resume_possible = true;
    p.segmentation_possible = true;
    p.has_known_size = true;
    // The quotes belong to the etag value, so the golden text shows them escaped inside the JSON
    // string.
    p.etag = "\"abc\"";
    p.last_modified = "Tue, 14 Nov 2023 22:13:20 GMT";
    p.server = "nginx";
    p.probe_method = download_core::ProbeMethod::RangeGet;
    return p;
}

// A response without a stated length: contentLength stays null, and transferEncoding, which
// probe_dto leaves unset, gets its value here.
ProbeReportDto chunked_probe_dto() {
    ProbeReportDto p;
    p.requested_url = "https://example.com/stream";
    p.final_url = "https://example.com/stream";
    p.status = 200;
    p.http_version = "HTTP/1.1";
    p.range_support = RangeSupportText::Unknown;
    p.transfer_encoding = "chunked";
    p.probe_method = download_core::ProbeMethod::Head;
    return p;
}

// The numbers fit together. 10'485'760 bytes in 5000 ms is 2'097'152 per second, and the remaining
// 94'371'840 bytes at that speed take 45 seconds.
DownloadProgressDto progress_adaptive() {
    DownloadProgressDto p;
    p.id = kId;
    p.status = DownloadStatus::Downloading;
    p.downloaded_bytes = 10'485'760;
    p.expected_size = 104'857'600;
    p.speed_bps = 2'097'152;
    p.eta_seconds = 45;
    p.elapsed_ms = 5000;
    // The mode has to be Adaptive for adaptive_target to be written. A later test switches this
    // same record to Fixed and expects null.
    p.segmentation_mode = SegmentationMode::Adaptive;
    p.active_segment_count = 4;
    p.adaptive_target = 6;
    return p;
}

// The name the download was given once the server named the file.
DownloadProgressDto progress_named() {
    auto p = status_update(*download_core::DownloadId::parse(kId), DownloadStatus::Preparing, 0,
                           8192, std::nullopt);
    p.display_name = "report.pdf";
    return p;
}

// Among the progress examples this is the one with an error text, so without it lastError would be
// null throughout and the check on valued members would fail.
DownloadProgressDto progress_failed() {
    return status_update(*download_core::DownloadId::parse(kId), DownloadStatus::Interrupted, 4096,
                         8192, std::string("the server closed the connection without answering"));
}

// Leaves the size, the remaining time and the segmentation fields at their defaults, as for a
// plain transfer whose total is not known.
DownloadProgressDto progress_single_stream() {
    DownloadProgressDto p;
    p.id = kId;
    p.status = DownloadStatus::Downloading;
    p.downloaded_bytes = 4096;
    p.speed_bps = 1024;
    return p;
}

// Supplies the records that the golden tests below work through. Each name doubles as the file
// name in the golden directory and as the key in kMemberOrders, so a new record needs an entry
// here, one there and a generated file.
std::map<std::string, std::vector<std::string>> golden_examples() {
    std::map<std::string, std::vector<std::string>> g;
    // The fold over the comma operator serializes the arguments from left to right, so the order
    // in a call is the order of the lines in the file. Moving an argument changes the golden text.
    auto add = [&](const std::string& name, const auto&... values) {
        (g[name].push_back(serialize(values)), ...);
    };
    add("CommandError", commands::CommandError::make("not_found", "the record was not found"),
        commands::CommandError::make("invalid_id", "invalid download id"));
    add("RetryDto", retry_waiting(), retry_spent());
    add("Recovery", recovery_http(), recovery_legacy(), recovery_mismatch());
    add("DownloadDto", queued_dto(), failed_dto());
    add("DownloadList", DownloadList{}, DownloadList{queued_dto(), failed_dto()});
    add("DownloadDetailsDto", completed_details(), failed_details(), unsized_details());
    add("BatchIntakeOutcome", BatchIntakeOutcome{BatchIntakeOutcome::Accepted{"r1", queued_dto()}},
        BatchIntakeOutcome{BatchIntakeOutcome::Rejected{
            "r2", commands::CommandError::make("missing_host", "the URL is missing a host")}});
    add("VerifyRow", probed_row(), rejected_row());
    add("VerifyReport", VerifyReport{{probed_row(), rejected_row()}, {"*name*", "*date*"}},
        VerifyReport{});
    add("RenamePreviewRow", RenamePreviewRow{"r1", "batch-1.zip", {}, false},
        RenamePreviewRow{"r2", "batch-.zip", {"*text*"}, true});
    add("RenamePreview", RenamePreview{{RenamePreviewRow{"r1", "a-1.zip", {}, false}}, {"*ext*"}});
    // One example for each reason. Only the first writes a scheme member, so the record has two
    // permitted key lists.
    add("CandidateExclusion",
        CandidateExclusion{CandidateExclusion::Reason::UnsupportedScheme, "ftp"},
        CandidateExclusion{CandidateExclusion::Reason::RelativeWithoutBase, ""},
        CandidateExclusion{CandidateExclusion::Reason::Malformed, ""},
        CandidateExclusion{CandidateExclusion::Reason::MissingHost, ""});
    add("CollectedCandidate", link_candidate(), excluded_candidate());
    add("CollectionResult", CollectionResult{{link_candidate(), excluded_candidate()}, true},
        CollectionResult{});
    // The byte count matches the text: each address has 21 characters plus a line feed, 22 in all,
    // and two such lines make 44.
    add("TextImport",
        TextImport{"links.txt", "https://example.com/a\nhttps://example.com/b\n", 44});
    add("PauseAllSummaryDto", PauseAllSummaryDto{3, 1});
    add("SettingsDto", default_settings(), custom_settings());
    add("ProxySettingsDto", proxy_direct(), proxy_manual_unusable(), proxy_manual());
    add("ProxyTestReport",
        ProxyTestReport{"https://example.com/", ProxyMode::Manual, ProxyRoute::Proxied,
                        ProxyTestOutcome::Reached, 200, "The destination answered.", false},
        ProxyTestReport{"notaurl", ProxyMode::Direct, std::nullopt,
                        ProxyTestOutcome::InvalidDestination, std::nullopt,
                        "Enter an http or https address.", true});
    // Registered without the Dto ending of its type. The name only has to agree with the file name
    // and the entry in kMemberOrders.
    add("RedirectHop", RedirectHopDto{"http://example.com/", "https://example.com/", 308});
    add("ProbeReportDto", probe_dto(), chunked_probe_dto());
    add("FileIconDto", FileIconDto{"pdf|16|windows", "png", "iVBORw0KGgo=", true},
        FileIconDto{"xyz|32|windows", "png", "", false});
    // Four examples for three arms: the available update appears twice, once with notes and once
    // with notes as null.
    add("UpdateCheckDto", UpdateCheckDto{UpdateCheckDto::NoUpdate{"1.0.2"}},
        UpdateCheckDto{UpdateCheckDto::UpdateAvailable{"1.0.2", "1.1.0", "Fixes."}},
        UpdateCheckDto{UpdateCheckDto::UpdateAvailable{"1.0.2", "1.1.0", std::nullopt}},
        UpdateCheckDto{
            UpdateCheckDto::UpdateNotOffered{"1.0.2", "1.1.0", "untrusted_candidate_metadata"}});
    // An empty notice writes only its state, while one with a version adds the version member,
    // which is why two key lists are allowed for this record.
    add("UpdateNoticeDto", UpdateNoticeDto{}, UpdateNoticeDto{"1.1.0"});
    add("DownloadProgressDto",
        status_update(*download_core::DownloadId::parse(kId), DownloadStatus::Paused, 4096, 8192,
                      std::nullopt),
        progress_adaptive(), progress_single_stream(), progress_named(), progress_failed());
    return g;
}

// Puts each example on a line of its own, so a change in one record shows as one changed line. Two
// examples A and B give "[", "A,", "B", "]" on four lines, and an empty list gives just the two
// brackets.
std::string file_text(const std::vector<std::string>& examples) {
    std::string text = "[\n";
    for (std::size_t i = 0; i < examples.size(); ++i) {
        text += examples[i];
        // The addition and comparison bind tighter than the conditional, which in turn is
        // evaluated before the append, so the last example gets a line feed without a comma.
        text += i + 1 < examples.size() ? ",\n" : "\n";
    }
    return text + "]\n";
}

// The directory comes from a macro that the build has to define. Both the comparison and the
// rewrite use it, so it should point at the committed fixtures and not at a copy.
const fs::path kGoldenDir = TAVRINE_GOLDEN_DIR;

TEST(GoldenRecordsTest, CommittedFilesMatchTheWriters) {
    const bool update = [] {
        const char* flag = std::getenv("TAVRINE_UPDATE_GOLDEN");
        // getenv returns null when the variable is unset, hence the test before the string is
        // built. Only the exact value "1" turns on rewriting; "true" or "0" leaves the test
        // comparing.
        return flag && std::string(flag) == "1";
    }();
    const auto examples = golden_examples();
    // Does nothing if the directory is already there, so rewriting works for a fresh directory as
    // well as an existing one.
    if (update) fs::create_directories(kGoldenDir);
    for (const auto& [name, list] : examples) {
        const auto path = kGoldenDir / (name + ".json");
        const auto expected = file_text(list);
        if (update) {
            // Binary mode keeps the line feeds as they are on Windows, matching the binary read
            // below. The temporary stream is closed at the end of this statement, so the text is
            // on disk before the next file is handled.
            std::ofstream(path, std::ios::binary) << expected;
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        // A missing file ends the test here, since there is nothing to compare with. A difference
        // in content only records a failure, so one run reports all the files that differ up to
        // that point.
        ASSERT_TRUE(in.good()) << path << " is missing; run with TAVRINE_UPDATE_GOLDEN=1";
        std::stringstream committed;
        committed << in.rdbuf();
        EXPECT_EQ(committed.str(), expected) << path;
    }
    // No stale file for a record that no longer exists.
    for (const auto& entry : fs::directory_iterator(kGoldenDir)) {
        // The sweep runs in rewrite mode too, but it only reports. The file of a removed or
        // renamed record has to be deleted by hand, while files with another extension are
        // ignored.
        if (entry.path().extension() != ".json") continue;
        EXPECT_TRUE(examples.contains(entry.path().stem().string())) << entry.path();
    }
}

// The member names of each record in the order the interface reads them,
// per arm for tagged records; written out here apart from the writers.
const std::map<std::string, std::vector<std::vector<std::string>>> kMemberOrders = {
    {"CommandError", {{"code", "message"}}},
    {"RetryDto", {{"attempt", "maxAttempts", "nextAt", "category", "autoAllowed"}}},
    {"Recovery", {{"failureCause", "disposition", "safeDetail", "failureRecordedAt"}}},
    {"DownloadDto",
     {{"id", "displayName", "host", "displayUrl", "status", "createdAt", "updatedAt",
       "expectedSize", "downloadedBytes", "lastError", "queuePriority", "queueRank",
       "presentationKind", "scheduledStartAt", "retry", "recovery"}}},
    {"DownloadDetailsDto",
     {{"id", "fileName", "host", "displayUrl", "downloadedBytes", "expectedSize",
       "transferDurationMs", "averageSpeedBps", "peakSpeedBps", "verification", "integrity",
       "integrityCode", "expectedSha256", "status", "lastError", "createdAt", "completedAt",
       "retry", "recovery"}}},
    {"BatchIntakeOutcome", {{"outcome", "id", "download"}, {"outcome", "id", "error"}}},
    {"VerifyRow",
     {{"id", "url", "rejection", "probed", "status", "sizeBytes", "filename", "filenameProvisional",
       "destinationOccupied", "renamePreview", "renameUnavailable"}}},
    {"VerifyReport", {{"rows", "provisional"}}},
    {"RenamePreviewRow", {{"id", "name", "unavailable", "duplicate"}}},
    {"RenamePreview", {{"rows", "provisional"}}},
    {"CandidateExclusion", {{"reason", "scheme"}, {"reason"}}},
    {"CollectedCandidate",
     {{"id", "url", "reference", "text", "provenance", "sizeBytes", "kind", "classifiedBy",
       "candidacy", "exclusion"}}},
    {"CollectionResult", {{"candidates", "beyondBound"}}},
    {"TextImport", {{"fileName", "text", "bytes"}}},
    {"PauseAllSummaryDto", {{"requested", "skipped"}}},
    {"SettingsDto",
     {{"downloadLocationKind", "maxActiveDownloads", "schedulerRunning", "globalDownloadLimitBps",
       "perHostDownloadLimit", "notifyCompleted", "notifyFailed", "completionSound",
       "completionSoundVolume", "completionSoundSupported", "downloadWindowMode",
       "downloadWindowStart", "downloadWindowEnd", "downloadWindowUnusable", "proxy"}}},
    {"ProxySettingsDto",
     {{"activeMode", "savedMode", "restartRequired", "savedUnusable", "httpEndpoint",
       "httpsEndpoint", "bypass", "savedProblem", "username", "problemDetail", "passwordSaved"}}},
    {"ProxyTestReport",
     {{"destination", "activeMode", "route", "outcome", "status", "detail", "restartRequired"}}},
    {"RedirectHop", {{"from", "to", "status"}}},
    {"ProbeReportDto",
     {{"requestedUrl", "finalUrl", "redirects", "status", "httpVersion", "contentLength",
       "contentType", "suggestedFilename", "rangeSupport", "resumePossible", "segmentationPossible",
       "hasKnownSize", "etag", "lastModified", "server", "transferEncoding", "probeMethod"}}},
    {"FileIconDto", {{"key", "format", "data", "native"}}},
    {"UpdateCheckDto",
     {{"status", "currentVersion"},
      {"status", "currentVersion", "availableVersion", "notes"},
      {"status", "currentVersion", "availableVersion", "reason"}}},
    {"UpdateNoticeDto", {{"state"}, {"state", "version"}}},
    {"DownloadProgressDto",
     {{"id", "status", "downloadedBytes", "expectedSize", "speedBps", "etaSeconds", "elapsedMs",
       "lastError", "displayName", "segmentationMode", "activeSegmentCount", "adaptiveTarget"}}},
};

TEST(GoldenRecordsTest, EveryRecordWritesItsMembersInOrderAndCompact) {
    for (const auto& [name, list] : golden_examples()) {
        for (const auto& text : list) {
            SCOPED_TRACE(name + ": " + text);
            // ordered_json keeps members in the order they were written. The plain json type sorts
            // its keys, which would hide a change of order.
            const auto json = nlohmann::ordered_json::parse(text);
            // An indent of -1 means no added whitespace, and false leaves non-ASCII text as UTF-8.
            // If the result equals the input, the writer added no spaces and uses the same escapes
            // as this library.
            EXPECT_EQ(json.dump(-1, ' ', false), text) << "not compact";
            // This record is an array and has no member names of its own. Its elements are covered
            // by the DownloadDto examples.
            if (name == "DownloadList") continue;
            std::vector<std::string> keys;
            for (const auto& item : json.items()) keys.push_back(item.key());
            // at() throws for a name that is not listed, so a record added to golden_examples
            // without a key list makes this test fail and cannot pass unnoticed.
            const auto& orders = kMemberOrders.at(name);
            // Records with several arms list several orders, and the keys must equal one of them
            // completely. An available update, for example, matches the second list of
            // UpdateCheckDto.
            EXPECT_NE(std::find(orders.begin(), orders.end(), keys), orders.end());
        }
    }
}

// A member that no example writes with a value leaves its writer unseen:
// every member of every record holds something other than null in at
// least one of the record's examples.
TEST(GoldenRecordsTest, EveryMemberIsShownWithAValueSomewhere) {
    for (const auto& [name, list] : golden_examples()) {
        if (name == "DownloadList") continue;  // a list of DownloadDto
        std::map<std::string, bool> valued;
        for (const auto& text : list) {
            const auto json = nlohmann::ordered_json::parse(text);
            // A key starts as false on first use and turns true once an example gives it something
            // other than null. The route of ProxyTestReport is "proxied" in one example and null
            // in the other, so it passes; 0, false and an empty string count as values too.
            for (const auto& item : json.items())
                valued[item.key()] = valued[item.key()] || !item.value().is_null();
        }
        for (const auto& [member, shown] : valued)
            EXPECT_TRUE(shown) << name << "." << member << " is null in every example";
    }
}

TEST(GoldenRecordsTest, AbsentValuesAreNullNeverZeroOrOmitted) {
    DownloadDto dto;
    dto.id = kId;
    // Members are looked up by name here, so key order does not matter. at() throws when a key is
    // missing, which means an omitted member fails the test just as a zero would.
    const auto json = nlohmann::json::parse(serialize(dto));
    EXPECT_TRUE(json.at("expectedSize").is_null());
    EXPECT_TRUE(json.at("queueRank").is_null());
    EXPECT_TRUE(json.at("retry").is_null());
    EXPECT_TRUE(json.at("recovery").is_null());

    const auto settings = nlohmann::json::parse(serialize(SettingsDto{}));
    EXPECT_TRUE(settings.at("globalDownloadLimitBps").is_null());
    EXPECT_TRUE(settings.at("perHostDownloadLimit").is_null());
    // The search text ends with a quote, so it finds a key that ends in password but not
    // passwordSaved. It guards against the password being added to the settings record.
    EXPECT_EQ(settings.at("proxy").dump().find("password\""), std::string::npos);

    // A target outside adaptive mode is never sent.
    DownloadProgressDto fixed = progress_adaptive();
    // The target of 6 stays set in the record. Only the mode changes, which shows that the null is
    // decided while writing and does not depend on callers clearing the field.
    fixed.segmentation_mode = SegmentationMode::Fixed;
    EXPECT_TRUE(nlohmann::json::parse(serialize(fixed)).at("adaptiveTarget").is_null());
    // An empty optional at the top level is the bare word null, not an empty object.
    EXPECT_EQ(serialize(std::optional<DownloadDto>{}), "null");
}

TEST(EventPayloadTest, CommandUpdatesTakeTheRowAndZeroACancel) {
    download_core::DownloadRecord row(*download_core::DownloadId::parse(kId),
                                      whatwg::parse("https://example.com/a").value());
    row.downloaded_bytes = 700;
    row.expected_size = 1000;
    // The update takes its byte counts from the row, 700 of 1000, and its status from the
    // argument, so the caller need not change the row first.
    const auto paused = command_update(row, DownloadStatus::Paused);
    EXPECT_EQ(paused.downloaded_bytes, 700);
    EXPECT_EQ(paused.expected_size, 1000);
    EXPECT_EQ(paused.segmentation_mode, SegmentationMode::None);
    EXPECT_EQ(paused.active_segment_count, 0);
    // These are tests for presence: an optional holding 0 would count as true here, so the
    // expectation holds only if each field is empty.
    EXPECT_FALSE(paused.speed_bps || paused.eta_seconds || paused.elapsed_ms ||
                 paused.display_name || paused.adaptive_target);
    // The row still says 700 bytes, but an update for a canceled download reports 0.
    EXPECT_EQ(command_update(row, DownloadStatus::Canceled).downloaded_bytes, 0);
}

TEST(WriterTest, TextsAreEscapedAndBadUtf8Replaced) {
    JsonWriter out;
    // The explicit length of 10 covers five printable characters, the control byte 01, a line
    // feed, the stray byte FF and the two bytes C3 A9, which form one valid character.
    out.string(std::string("a\"b\\c\x01\n\xff\xc3\xa9", 10));
    EXPECT_EQ(out.text(), "\"a\\\"b\\\\c\\u0001\\n\xEF\xBF\xBD\xC3\xA9\"");
    // ED A0 80 would encode a surrogate, which UTF-8 forbids. Each of the three bytes is replaced
    // separately, so three replacement characters are expected instead of one.
    EXPECT_EQ(quoted("\xed\xa0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace contract
