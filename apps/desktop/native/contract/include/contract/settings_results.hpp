// The answers of the settings, proxy-test, probe, file-icon and update
// commands, written by the rules of results.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/json_writer.hpp"
#include "contract/requests.hpp"
#include "download_core/probe_report.hpp"

namespace contract {

// The text for SystemDownloads has an underscore, "system_downloads", unlike the camelCase texts
// of the sets below. The interface compares exact texts, so keep it as it is.
enum class DownloadLocationKind : std::uint8_t { SystemDownloads, Custom, Unknown };
enum class ProxyProblem : std::uint8_t {
    Configuration,
    Credential,
    SystemUnsupported,
    SystemUnreadable,
};
enum class ProxyRoute : std::uint8_t { Proxied, Direct };
// Covers both answers from the network and tests that ended before any request;
// ProxyTestReport::route tells the two apart.
enum class ProxyTestOutcome : std::uint8_t {
    Reached,
    ProxyAuthenticationRejected,
    TimedOut,
    Unreachable,
    InvalidDestination,
    PolicyUnusable,
};
// The contract's own three-way answer, with Unknown kept apart from Unsupported so that a missing
// answer is not shown as a refusal.
enum class RangeSupportText : std::uint8_t { Supported, Unsupported, Unknown };

// "system_downloads", "custom", "unknown".
std::string_view as_str(DownloadLocationKind value);
// "configuration", "credential", "systemUnsupported", "systemUnreadable".
std::string_view as_str(ProxyProblem value);
// "proxied", "direct".
std::string_view as_str(ProxyRoute value);
// "reached", "proxyAuthenticationRejected", ... "policyUnusable".
std::string_view as_str(ProxyTestOutcome value);
// "supported", "unsupported", "unknown".
std::string_view as_str(RangeSupportText value);

// Holds two states side by side: the mode in use and the saved one, which can differ until a
// restart. restart_required is a plain field, so whoever fills the record must set it; it does not
// follow from the two modes by itself.
struct ProxySettingsDto {
    ProxyMode active_mode = ProxyMode::Direct;
    ProxyMode saved_mode = ProxyMode::Direct;
    bool restart_required = false;
    bool saved_unusable = false;
    std::optional<std::string> http_endpoint;
    std::optional<std::string> https_endpoint;
    std::optional<std::string> bypass;
    std::optional<ProxyProblem> saved_problem;
    std::optional<std::string> username;
    std::optional<std::string> problem_detail;
    // Since only this flag is kept, replacing one saved password with another leaves two records
    // equal.
    bool password_saved = false;  // the password itself is never part of a record
    friend bool operator==(const ProxySettingsDto&, const ProxySettingsDto&) = default;
};

// The defaults are ordinary values such as 3 active downloads and volume 100, not markers for "not
// read". A field that was not filled in therefore looks like a real setting to the interface.
struct SettingsDto {
    DownloadLocationKind download_location_kind = DownloadLocationKind::Unknown;
    std::int64_t max_active_downloads = 3;
    bool scheduler_running = true;
    // Absent is written as null and means unlimited; a stored 0 would go out as the number 0, so
    // the two must not be swapped.
    std::optional<std::uint64_t> global_download_limit_bps;  // none: unlimited
    std::optional<std::int64_t> per_host_download_limit;     // none: off
    bool notify_completed = true;
    bool notify_failed = true;
    bool completion_sound = true;
    std::int64_t completion_sound_volume = 100;
    bool completion_sound_supported = true;
    DownloadWindowMode download_window_mode = DownloadWindowMode::Off;
    std::optional<std::string> download_window_start;
    std::optional<std::string> download_window_end;
    bool download_window_unusable = false;
    ProxySettingsDto proxy;
    friend bool operator==(const SettingsDto&, const SettingsDto&) = default;
};

struct ProxyTestReport {
    std::string destination;
    ProxyMode active_mode = ProxyMode::Direct;
    std::optional<ProxyRoute> route;  // none: no request was sent
    // Starts as Reached, so every path that fails has to set the outcome explicitly, or the report
    // would claim success.
    ProxyTestOutcome outcome = ProxyTestOutcome::Reached;
    std::optional<std::uint16_t> status;
    std::string detail;
    bool restart_required = false;
    friend bool operator==(const ProxyTestReport&, const ProxyTestReport&) = default;
};

struct RedirectHopDto {
    std::string from;
    std::string to;
    std::uint16_t status = 0;
    friend bool operator==(const RedirectHopDto&, const RedirectHopDto&) = default;
};

// resume_possible, segmentation_possible and has_known_size do not follow from the other fields
// here. probe_report_dto sets them from the report's tests; a record built by hand keeps them
// false even when content_length is present.
struct ProbeReportDto {
    std::string requested_url;
    std::string final_url;
    std::vector<RedirectHopDto> redirects;
    std::uint16_t status = 0;
    std::string http_version;
    std::optional<std::int64_t> content_length;
    std::optional<std::string> content_type;
    std::optional<std::string> suggested_filename;
    RangeSupportText range_support = RangeSupportText::Unknown;
    bool resume_possible = false;
    bool segmentation_possible = false;
    bool has_known_size = false;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<std::string> server;
    std::optional<std::string> transfer_encoding;
    download_core::ProbeMethod probe_method = download_core::ProbeMethod::Head;
    friend bool operator==(const ProbeReportDto&, const ProbeReportDto&) = default;
};

// The probe's report as the interface sees it, with the report's own
// tests for the three computed flags.
ProbeReportDto probe_report_dto(const download_core::ProbeReport& report);

struct FileIconDto {
    // For example, extension pdf at size 32 gives "pdf|32|windows".
    std::string key;  // "{extension}|{size}|windows"
    std::string format = "png";
    std::string data;  // standard base64; empty when the system gave no icon
    bool native = false;
    friend bool operator==(const FileIconDto&, const FileIconDto&) = default;
};

// The answer of a manual update check, tagged by `status`.
struct UpdateCheckDto {
    // As the first alternative of the variant, this is what a default-constructed UpdateCheckDto
    // holds, with an empty version.
    struct NoUpdate {
        std::string current_version;
        friend bool operator==(const NoUpdate&, const NoUpdate&) = default;
    };
    struct UpdateAvailable {
        std::string current_version;
        std::string available_version;
        std::optional<std::string> notes;
        friend bool operator==(const UpdateAvailable&, const UpdateAvailable&) = default;
    };
    // Here the reason is required, while the notes of UpdateAvailable may be absent and are then
    // written as null.
    struct UpdateNotOffered {
        std::string current_version;
        std::string available_version;
        std::string reason;
        friend bool operator==(const UpdateNotOffered&, const UpdateNotOffered&) = default;
    };
    // The alternative held decides the `status` tag, so a new arm needs its own branch and tag
    // text in write().
    std::variant<NoUpdate, UpdateAvailable, UpdateNotOffered> arm;
    friend bool operator==(const UpdateCheckDto&, const UpdateCheckDto&) = default;
};

// These overloads share the namespace of JsonWriter, so serialize() in results.hpp finds them.
// This header does not include that one; a caller that wants serialize() includes both.
void write(JsonWriter& out, const ProxySettingsDto& value);
void write(JsonWriter& out, const SettingsDto& value);
void write(JsonWriter& out, const ProxyTestReport& value);
void write(JsonWriter& out, const RedirectHopDto& value);
void write(JsonWriter& out, const ProbeReportDto& value);
void write(JsonWriter& out, const FileIconDto& value);
void write(JsonWriter& out, const UpdateCheckDto& value);

}  // namespace contract
