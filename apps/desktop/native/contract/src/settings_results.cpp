/*
 * Builds the probe record from a core probe report and writes the settings, proxy, probe, icon and
 * update records as JSON. A probe passes through two steps: probe_report_dto copies the report
 * into plain fields, reducing URLs to display form and dropping lengths that do not fit, and the
 * matching write then emits those fields. The other records arrive ready-made and go straight to
 * write. Enum text comes from constant tables through as_str, and proxy settings are nested inside
 * the general settings by calling their own writer.
 */
#include "contract/settings_results.hpp"

#include "contract/results.hpp"
#include "download_core/source_url.hpp"
#include "enum_text/enum_text.hpp"

namespace contract {

namespace {

// These texts use snake_case while the other tables here use camelCase. Readers match the exact
// string, so the styles cannot be evened out without changing the protocol.
constexpr enum_text::Table<DownloadLocationKind, 3> kLocationKinds = {{
    {DownloadLocationKind::SystemDownloads, "system_downloads"},
    {DownloadLocationKind::Custom, "custom"},
    {DownloadLocationKind::Unknown, "unknown"},
}};
constexpr enum_text::Table<ProxyProblem, 4> kProxyProblems = {{
    {ProxyProblem::Configuration, "configuration"},
    {ProxyProblem::Credential, "credential"},
    {ProxyProblem::SystemUnsupported, "systemUnsupported"},
    {ProxyProblem::SystemUnreadable, "systemUnreadable"},
}};
constexpr enum_text::Table<ProxyRoute, 2> kProxyRoutes = {{
    {ProxyRoute::Proxied, "proxied"},
    {ProxyRoute::Direct, "direct"},
}};
constexpr enum_text::Table<ProxyTestOutcome, 6> kProxyTestOutcomes = {{
    {ProxyTestOutcome::Reached, "reached"},
    {ProxyTestOutcome::ProxyAuthenticationRejected, "proxyAuthenticationRejected"},
    {ProxyTestOutcome::TimedOut, "timedOut"},
    {ProxyTestOutcome::Unreachable, "unreachable"},
    {ProxyTestOutcome::InvalidDestination, "invalidDestination"},
    {ProxyTestOutcome::PolicyUnusable, "policyUnusable"},
}};
// Text for the contract's own three-value enum. Core values reach it through range_text, which
// keeps the wire form apart from changes to the core enum.
constexpr enum_text::Table<RangeSupportText, 3> kRangeSupport = {{
    {RangeSupportText::Supported, "supported"},
    {RangeSupportText::Unsupported, "unsupported"},
    {RangeSupportText::Unknown, "unknown"},
}};
// A table whose rows are out of order or repeated fails the build here, before a lookup can return
// the wrong text.
static_assert(enum_text::is_ordered_and_distinct(kLocationKinds));
static_assert(enum_text::is_ordered_and_distinct(kProxyProblems));
static_assert(enum_text::is_ordered_and_distinct(kProxyRoutes));
static_assert(enum_text::is_ordered_and_distinct(kProxyTestOutcomes));
static_assert(enum_text::is_ordered_and_distinct(kRangeSupport));

// Handles optional enums, which need as_str applied to the contained value. A proxy test with a
// route gives "route":"proxied"; one without gives "route":null, so the key is present either way.
template <class E>
void optional_name(JsonWriter& out, std::string_view name, const std::optional<E>& value) {
    out.key(name);
    if (value) {
        out.string(as_str(*value));
    } else {
        out.null();
    }
}

RangeSupportText range_text(download_core::RangeSupport support) {
    switch (support) {
        case download_core::RangeSupport::Supported:
            return RangeSupportText::Supported;
        case download_core::RangeSupport::Unsupported:
            return RangeSupportText::Unsupported;
        // Any core value other than the two named above, including one added later, is reported as
        // unknown. Support is therefore stated only when the core says so explicitly.
        default:
            return RangeSupportText::Unknown;
    }
}

}  // namespace

std::string_view as_str(DownloadLocationKind v) { return enum_text::name(kLocationKinds, v); }
std::string_view as_str(ProxyProblem v) { return enum_text::name(kProxyProblems, v); }
std::string_view as_str(ProxyRoute v) { return enum_text::name(kProxyRoutes, v); }
std::string_view as_str(ProxyTestOutcome v) { return enum_text::name(kProxyTestOutcomes, v); }
std::string_view as_str(RangeSupportText v) { return enum_text::name(kRangeSupport, v); }

// Fields not assigned here keep their ProbeReportDto defaults. URLs must pass through display_url
// at this point, because the writer later emits the stored strings as they are.
ProbeReportDto probe_report_dto(const download_core::ProbeReport& report) {
    ProbeReportDto dto;
    // Display forms only: a query string may carry a token.
    dto.requested_url = download_core::display_url(report.requested_url);
    dto.final_url = download_core::display_url(report.final_url);
    // Hops are appended in the order followed, so a 301 and then a 302 stay in that sequence and
    // the chain can be read from first request to final address.
    for (const auto& hop : report.redirects) {
        dto.redirects.push_back(RedirectHopDto{download_core::display_url(hop.from),
                                               download_core::display_url(hop.to), hop.status});
    }
    dto.status = report.status;
    dto.http_version = report.http_version_text();
    if (report.content_length) {
        // A length beyond the signed range is no length the interface can use.
        if (*report.content_length <= static_cast<std::uint64_t>(INT64_MAX)) {
            // The bound makes this cast exact. 9223372036854775807 is kept, while
            // 9223372036854775808 leaves content_length empty, which is written as null instead of
            // turning into a negative number.
            dto.content_length = static_cast<std::int64_t>(*report.content_length);
        }
    }
    dto.content_type = report.content_type;
    dto.suggested_filename = report.suggested_filename;
    dto.range_support = range_text(report.range_support);
    // Resume, segmentation and known size are decisions the report makes through its own methods.
    // They are copied as answers here so that the rules are not repeated in the contract layer.
    dto.resume_possible = report.resume_possible();
    dto.segmentation_possible = report.segmentation_possible();
    dto.has_known_size = report.has_known_size();
    dto.etag = report.etag;
    dto.last_modified = report.last_modified;
    dto.server = report.server;
    dto.transfer_encoding = report.transfer_encoding;
    dto.probe_method = report.probe_method;
    return dto;
}

// The password itself has no member in this record; passwordSaved only says whether one is stored.
// Active and saved modes are separate because a saved change can still be waiting for a restart,
// which restartRequired reports.
void write(JsonWriter& out, const ProxySettingsDto& value) {
    out.begin_object();
    out.member("activeMode", as_str(value.active_mode));
    out.member("savedMode", as_str(value.saved_mode));
    out.member("restartRequired", value.restart_required);
    out.member("savedUnusable", value.saved_unusable);
    out.member("httpEndpoint", value.http_endpoint);
    out.member("httpsEndpoint", value.https_endpoint);
    out.member("bypass", value.bypass);
    optional_name(out, "savedProblem", value.saved_problem);
    out.member("username", value.username);
    out.member("problemDetail", value.problem_detail);
    out.member("passwordSaved", value.password_saved);
    out.end_object();
}

void write(JsonWriter& out, const SettingsDto& value) {
    out.begin_object();
    out.member("downloadLocationKind", as_str(value.download_location_kind));
    out.member("maxActiveDownloads", value.max_active_downloads);
    out.member("schedulerRunning", value.scheduler_running);
    out.member("globalDownloadLimitBps", value.global_download_limit_bps);
    out.member("perHostDownloadLimit", value.per_host_download_limit);
    out.member("notifyCompleted", value.notify_completed);
    out.member("notifyFailed", value.notify_failed);
    out.member("completionSound", value.completion_sound);
    out.member("completionSoundVolume", value.completion_sound_volume);
    out.member("completionSoundSupported", value.completion_sound_supported);
    out.member("downloadWindowMode", as_str(value.download_window_mode));
    out.member("downloadWindowStart", value.download_window_start);
    out.member("downloadWindowEnd", value.download_window_end);
    out.member("downloadWindowUnusable", value.download_window_unusable);
    // The proxy is a record of its own, so its key is written first and its writer then adds the
    // nested object. Leaving out the key would break the object being built.
    out.key("proxy");
    write(out, value.proxy);
    out.end_object();
}

// Route and status are null when the test did not get that far. For the destination "notaurl" the
// outcome is "invalidDestination" and both are null, while a reached destination can show
// "proxied" and 200.
void write(JsonWriter& out, const ProxyTestReport& value) {
    out.begin_object();
    out.member("destination", value.destination);
    out.member("activeMode", as_str(value.active_mode));
    optional_name(out, "route", value.route);
    out.member("outcome", as_str(value.outcome));
    out.member("status", value.status);
    out.member("detail", value.detail);
    out.member("restartRequired", value.restart_required);
    out.end_object();
}

void write(JsonWriter& out, const RedirectHopDto& value) {
    out.begin_object();
    out.member("from", value.from);
    out.member("to", value.to);
    out.member("status", value.status);
    out.end_object();
}

void write(JsonWriter& out, const ProbeReportDto& value) {
    out.begin_object();
    out.member("requestedUrl", value.requested_url);
    out.member("finalUrl", value.final_url);
    // The list follows its key directly and each hop is written by the RedirectHopDto overload
    // above, in the order stored.
    out.key("redirects");
    write(out, value.redirects);
    out.member("status", value.status);
    out.member("httpVersion", value.http_version);
    out.member("contentLength", value.content_length);
    out.member("contentType", value.content_type);
    out.member("suggestedFilename", value.suggested_filename);
    out.member("rangeSupport", as_str(value.range_support));
    out.member("resumePossible", value.resume_possible);
    out.member("segmentationPossible", value.segmentation_possible);
    out.member("hasKnownSize", value.has_known_size);
    out.member("etag", value.etag);
    out.member("lastModified", value.last_modified);
    out.member("server", value.server);
    out.member("transferEncoding", value.transfer_encoding);
    out.member("probeMethod", download_core::probe::as_str(value.probe_method));
    out.end_object();
}

void write(JsonWriter& out, const FileIconDto& value) {
    out.begin_object();
    out.member("key", value.key);
    out.member("format", value.format);
    out.member("data", value.data);
    out.member("native", value.native);
    out.end_object();
}

// The status member is the tag and comes first, because the members after it depend on the arm.
// Only an available update has notes, which may be null, and only a refused one has a reason.
void write(JsonWriter& out, const UpdateCheckDto& value) {
    out.begin_object();
    if (const auto* none = std::get_if<UpdateCheckDto::NoUpdate>(&value.arm)) {
        out.member("status", "no_update");
        out.member("currentVersion", none->current_version);
    } else if (const auto* available = std::get_if<UpdateCheckDto::UpdateAvailable>(&value.arm)) {
        out.member("status", "update_available");
        out.member("currentVersion", available->current_version);
        out.member("availableVersion", available->available_version);
        out.member("notes", available->notes);
    } else {
        // Last remaining arm. std::get would throw std::bad_variant_access for anything else, so a
        // new arm of the variant needs its own branch before this one.
        const auto& refused = std::get<UpdateCheckDto::UpdateNotOffered>(value.arm);
        out.member("status", "update_not_offered");
        out.member("currentVersion", refused.current_version);
        out.member("availableVersion", refused.available_version);
        out.member("reason", refused.reason);
    }
    out.end_object();
}

}  // namespace contract
