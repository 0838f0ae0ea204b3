/*
 * Chooses the code and message for a command that is refused, and checks two kinds of text input.
 * Start and schedule share one switch over the download status and differ only in the error
 * builders they pass in. Probe errors are looked up in a table indexed by kind, except invalid
 * URLs, which go to from_core_error. The parsers return either the parsed value or a CommandError
 * that callers can pass on unchanged.
 */
#include "commands/refusals.hpp"

#include <array>

#include "download_http/proxy_client.hpp"

namespace commands {

namespace {

using download_core::DownloadStatus;
using ProbeKind = download_probe::http_probe::ProbeError::Kind;

CommandError not_startable() {
    return CommandError::make("not_startable", "this download cannot be started");
}
CommandError not_schedulable() {
    return CommandError::make("not_schedulable", "this download cannot be scheduled");
}
CommandError already_started() {
    return CommandError::make("already_started", "this download has already started");
}
CommandError use_resume() {
    return CommandError::make("use_resume", "this download is paused; resume it instead");
}
CommandError use_retry() {
    return CommandError::make("use_retry", "this download stopped; retry it instead");
}

// The refusals that start and schedule share; `queued` is where they differ.
CommandError status_refusal(DownloadStatus status, CommandError (*queued)(),
                            CommandError (*idle)()) {
    // Takes builders instead of finished errors, so only the chosen one is made. `idle` answers
    // for Held, Completed and Canceled, and for Verifying too.
    switch (status) {
        case DownloadStatus::Queued:
            return queued();
        case DownloadStatus::Held:
        case DownloadStatus::Verifying:
        case DownloadStatus::Completed:
        case DownloadStatus::Canceled:
            return idle();
        case DownloadStatus::Probing:
        case DownloadStatus::Preparing:
        case DownloadStatus::Downloading:
            return already_started();
        // A download still on its way to a pause gets the same advice as one already paused.
        case DownloadStatus::Pausing:
        case DownloadStatus::Paused:
            return use_resume();
        case DownloadStatus::RetryWait:
        case DownloadStatus::Failed:
        case DownloadStatus::Interrupted:
        case DownloadStatus::NeedsAuthentication:
        case DownloadStatus::SourceChanged:
        case DownloadStatus::DiskFull:
            return use_retry();
    }
    // Reached only for a value outside the listed statuses. The switch has no default label, so a
    // compiler can warn when a status is added.
    return idle();
}

// One row of the probe table. The views point at string literals, so a row owns nothing. `kind`
// serves the order check; the lookup itself goes by position.
struct ProbeText {
    ProbeKind kind;
    std::string_view code;
    std::string_view message;
};

// In the order of ProbeError::Kind; InvalidUrl goes through the download rules.
constexpr std::array<ProbeText, 15> kProbeTexts = {{
    {ProbeKind::InvalidUrl, "", ""},
    {ProbeKind::Timeout, "probe_timeout", "the server took too long to respond"},
    {ProbeKind::TooManyRedirects, "too_many_redirects", "the URL redirected too many times"},
    {ProbeKind::UnsupportedRedirect, "unsupported_redirect",
     "the URL redirected to an unsupported location"},
    {ProbeKind::InvalidRedirect, "invalid_redirect", "the server sent an invalid redirect"},
    {ProbeKind::TlsDowngrade, "insecure_redirect",
     "the server tried to redirect to an insecure HTTP connection"},
    {ProbeKind::SecureConnection, "secure_connection_failed", "the secure connection failed"},
    {ProbeKind::Connect, "connect_failed", "could not connect to the server"},
    {ProbeKind::Transport, "network_error", "could not reach the server"},
    {ProbeKind::HtmlTooLarge, "page_too_large", "that page is too large to inspect"},
    {ProbeKind::NotHtml, "not_a_web_page", "that address is not a web page"},
    {ProbeKind::PageUnavailable, "page_unavailable", "the server did not return that page"},
    {ProbeKind::ClientBuild, "client_error", "could not initialize the network client"},
    {ProbeKind::EncodedPage, "page_encoded",
     "the server sent the page in a content coding that was not asked for"},
    {ProbeKind::NoAnswer, "network_error", "the server closed the connection without answering"},
}};

// Checks that row i holds kind i. If the rows of Timeout and TooManyRedirects were swapped, a
// timeout would be reported as a redirect problem with no failure at run time.
constexpr bool probe_texts_in_order() {
    for (std::size_t i = 0; i < kProbeTexts.size(); ++i) {
        if (static_cast<std::size_t>(kProbeTexts[i].kind) != i) return false;
    }
    return true;
}
// Covers the rows that exist; a kind past the last row is caught by the range check in
// probe_error_to_command_error.
static_assert(probe_texts_in_order());

}  // namespace

// A queued download counts as already started here.
CommandError start_refusal(DownloadStatus status) {
    return status_refusal(status, already_started, not_startable);
}

// Queued and idle get the same answer, so a queued download is told that it cannot be scheduled,
// not that it has started.
CommandError schedule_refusal(DownloadStatus status) {
    return status_refusal(status, not_schedulable, not_schedulable);
}

// NotResumable leaves the switch, so it shares the last return with any unlisted value. Only the
// two partial-file reasons advise a retry.
CommandError resume_refusal(ResumeRefusal reason) {
    switch (reason) {
        case ResumeRefusal::NotResumable:
            break;
        case ResumeRefusal::PartialMissing:
            return CommandError::make("partial_missing",
                                      "the partial file is missing; retry instead");
        case ResumeRefusal::PartialMismatch:
            return CommandError::make(
                "partial_mismatch",
                "the partial file does not match the recorded progress; retry instead");
    }
    return CommandError::make("not_resumable", "this download cannot be resumed");
}

CommandError proxy_unusable_refusal() {
    return CommandError::make("proxy_unusable", proxy::unusable_setup_advice);
}

// Drops what the error carries, so status 404 and 503 give the same text. An invalid URL is the
// exception: its domain error supplies both code and message.
CommandError probe_error_to_command_error(const download_probe::http_probe::ProbeError& error) {
    // Must come before the lookup, since the InvalidUrl row has empty texts and only fills
    // position 0.
    if (error.kind == ProbeKind::InvalidUrl) return from_core_error(error.domain);
    const auto index = static_cast<std::size_t>(error.kind);
    // A kind beyond the table gets the same answer as Transport instead of an index out of range.
    if (index >= kProbeTexts.size()) {
        return CommandError::make("network_error", "could not reach the server");
    }
    return CommandError::make(kProbeTexts[index].code, kProbeTexts[index].message);
}

std::expected<download_core::RenameMask, CommandError> parse_rename_mask(std::string_view text) {
    // Counts bytes, so non-ASCII letters use up the limit faster. A mask of exactly the maximum
    // passes, and a longer one never reaches the parser.
    if (text.size() > download_core::rename_mask::kMaxMaskBytes)
        return std::unexpected(
            CommandError::make("invalid_rename_mask", "the rename mask is too long"));
    auto parsed = download_core::RenameMask::parse(text);
    if (!parsed)
        return std::unexpected(CommandError::make("invalid_rename_mask", parsed.error().message()));
    return std::move(*parsed);
}

// Each parse failure gets the same answer, with no detail on what was wrong with the text.
std::expected<download_core::DownloadId, CommandError> parse_download_id(std::string_view text) {
    auto id = download_core::DownloadId::parse(text);
    if (!id) return std::unexpected(CommandError::make("invalid_id", "invalid download id"));
    return *id;
}

}  // namespace commands
