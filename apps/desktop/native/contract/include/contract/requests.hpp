// The request records the interface sends under the argument `request`
// (or the page name under `page`), and their readers.
//
// A record is read from a JSON object (keys matched exactly, visited in
// byte order, a repeated key refused) or from a JSON array of its field
// values in field order. Every reader refuses what the record's kinds
// refuse: null for a required field, a fraction or an exponent for an
// integer, a negative for an unsigned integer, an enumeration name in the
// wrong case; unknown keys are refused or skipped per record. A refusal is
// a plain reason text; no command runs on a record that was refused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/json_value.hpp"

namespace contract {

// -- enumerations the readers check -----------------------------------------

enum class AdmissionIntent : std::uint8_t { DownloadNow, AddOnly };
enum class ExternalPage : std::uint8_t { Website, Privacy, Terms };
enum class DownloadNotificationKind : std::uint8_t { Completed, Failed };
enum class DownloadWindowMode : std::uint8_t { Off, Window };
enum class ProxyMode : std::uint8_t { Direct, Manual, System };

// "downloadNow", "addOnly".
std::string_view as_str(AdmissionIntent value);
// "website", "privacy", "terms".
std::string_view as_str(ExternalPage value);
// "completed", "failed".
std::string_view as_str(DownloadNotificationKind value);
// "off", "window".
std::string_view as_str(DownloadWindowMode value);
// "direct", "manual", "system".
std::string_view as_str(ProxyMode value);

// -- download, queue, intake and icon records ------------------------------

struct CreateQueuedDownloadRequest {
    std::string url;
    friend bool operator==(const CreateQueuedDownloadRequest&,
                           const CreateQueuedDownloadRequest&) = default;
};

struct BatchIntakeCandidate {
    std::string id;  // echoed back, never parsed
    std::string url;
    std::optional<std::string> text;
    friend bool operator==(const BatchIntakeCandidate&, const BatchIntakeCandidate&) = default;
};

struct CreateQueuedDownloadsRequest {
    std::vector<BatchIntakeCandidate> candidates;
    std::optional<std::string> rename_mask;
    AdmissionIntent intent = AdmissionIntent::DownloadNow;
    friend bool operator==(const CreateQueuedDownloadsRequest&,
                           const CreateQueuedDownloadsRequest&) = default;
};

struct VerifyIntakeRequest {
    std::vector<BatchIntakeCandidate> candidates;
    std::optional<std::string> rename_mask;
    friend bool operator==(const VerifyIntakeRequest&, const VerifyIntakeRequest&) = default;
};

struct RenamePreviewRequest {
    std::string mask;
    std::vector<BatchIntakeCandidate> candidates;
    friend bool operator==(const RenamePreviewRequest&, const RenamePreviewRequest&) = default;
};

// Where to collect links from, tagged by `mode`.
struct CollectSource {
    struct PageUrl {
        std::string url;
        friend bool operator==(const PageUrl&, const PageUrl&) = default;
    };
    struct PastedHtml {
        std::string html;
        std::optional<std::string> base_url;
        friend bool operator==(const PastedHtml&, const PastedHtml&) = default;
    };
    std::variant<PageUrl, PastedHtml> arm;
    friend bool operator==(const CollectSource&, const CollectSource&) = default;
};

struct CollectLinksRequest {
    CollectSource source;
    friend bool operator==(const CollectLinksRequest&, const CollectLinksRequest&) = default;
};

struct ProbeUrlRequest {
    std::string url;
    friend bool operator==(const ProbeUrlRequest&, const ProbeUrlRequest&) = default;
};

struct DownloadIdRequest {
    std::string id;
    friend bool operator==(const DownloadIdRequest&, const DownloadIdRequest&) = default;
};

struct RemoveManyRequest {
    std::vector<std::string> ids;
    friend bool operator==(const RemoveManyRequest&, const RemoveManyRequest&) = default;
};

struct ReorderRequest {
    std::string id;
    std::string move;  // checked by the command
    friend bool operator==(const ReorderRequest&, const ReorderRequest&) = default;
};

struct SetPriorityRequest {
    std::string id;
    std::string priority;  // checked by the command
    friend bool operator==(const SetPriorityRequest&, const SetPriorityRequest&) = default;
};

struct ScheduleDownloadRequest {
    std::string id;
    std::int64_t at = 0;  // ms since 1970 UTC
    friend bool operator==(const ScheduleDownloadRequest&,
                           const ScheduleDownloadRequest&) = default;
};

struct ScheduleDownloadsRequest {
    std::vector<std::string> ids;
    std::int64_t at = 0;
    friend bool operator==(const ScheduleDownloadsRequest&,
                           const ScheduleDownloadsRequest&) = default;
};

struct ExpectedDigestRequest {
    std::string id;
    std::string sha256;
    friend bool operator==(const ExpectedDigestRequest&, const ExpectedDigestRequest&) = default;
};

struct FileIconRequestDto {
    std::string filename;
    std::int64_t logical_size = 0;
    friend bool operator==(const FileIconRequestDto&, const FileIconRequestDto&) = default;
};

// -- settings and network records -------------------------------------------

struct MaxActiveRequest {
    std::int64_t max_active_downloads = 0;
    friend bool operator==(const MaxActiveRequest&, const MaxActiveRequest&) = default;
};

struct PerHostRequest {
    std::optional<std::int64_t> per_host_download_limit;  // none: off
    friend bool operator==(const PerHostRequest&, const PerHostRequest&) = default;
};

struct GlobalLimitRequest {
    std::optional<std::uint64_t> global_download_limit_bps;  // none: unlimited
    friend bool operator==(const GlobalLimitRequest&, const GlobalLimitRequest&) = default;
};

struct NotificationPreferenceRequest {
    DownloadNotificationKind kind = DownloadNotificationKind::Completed;
    bool enabled = false;
    friend bool operator==(const NotificationPreferenceRequest&,
                           const NotificationPreferenceRequest&) = default;
};

struct DownloadWindowRequest {
    DownloadWindowMode mode = DownloadWindowMode::Off;
    std::optional<std::string> start;
    std::optional<std::string> end;
    friend bool operator==(const DownloadWindowRequest&, const DownloadWindowRequest&) = default;
};

struct CompletionSoundRequest {
    bool enabled = false;
    friend bool operator==(const CompletionSoundRequest&, const CompletionSoundRequest&) = default;
};

struct CompletionVolumeRequest {
    std::int64_t volume = 0;
    friend bool operator==(const CompletionVolumeRequest&,
                           const CompletionVolumeRequest&) = default;
};

struct ProxySettingsRequest {
    ProxyMode mode = ProxyMode::Direct;
    std::optional<std::string> http_endpoint;
    std::optional<std::string> https_endpoint;
    std::optional<std::string> bypass;
    std::optional<std::string> username;
    std::optional<std::string> password;  // write-only; none keeps the saved one
    bool clear_password = false;
    friend bool operator==(const ProxySettingsRequest&, const ProxySettingsRequest&) = default;
};

struct ProxyTestRequest {
    std::string destination;
    friend bool operator==(const ProxyTestRequest&, const ProxyTestRequest&) = default;
};

// -- readers ----------------------------------------------------------------

// One reader per record (and for ExternalPage, read as an enumeration).
template <class R>
std::expected<R, std::string> read_request(const Value& value);

// clang-format off
#define TAVRINE_CONTRACT_REQUESTS(X)                                                 \
    X(CreateQueuedDownloadRequest) X(CreateQueuedDownloadsRequest)                   \
    X(VerifyIntakeRequest) X(BatchIntakeCandidate) X(RenamePreviewRequest)           \
    X(CollectLinksRequest) X(CollectSource) X(ProbeUrlRequest) X(DownloadIdRequest)  \
    X(RemoveManyRequest) X(ReorderRequest) X(SetPriorityRequest)                     \
    X(ScheduleDownloadRequest) X(ScheduleDownloadsRequest) X(ExpectedDigestRequest)  \
    X(FileIconRequestDto) X(ExternalPage) X(MaxActiveRequest) X(PerHostRequest)      \
    X(GlobalLimitRequest) X(NotificationPreferenceRequest) X(DownloadWindowRequest)  \
    X(CompletionSoundRequest) X(CompletionVolumeRequest) X(ProxySettingsRequest)     \
    X(ProxyTestRequest)
// clang-format on

#define TAVRINE_DECLARE_READER(R) \
    template <>                   \
    std::expected<R, std::string> read_request<R>(const Value& value);
TAVRINE_CONTRACT_REQUESTS(TAVRINE_DECLARE_READER)
#undef TAVRINE_DECLARE_READER

// -- reading one argument of a call -----------------------------------------

// The member `key` of the call's arguments: refused when there is no
// argument object, no such member, or the member appears twice.
std::expected<const Value*, std::string> argument_value(const Value* arguments,
                                                        std::string_view key);

// The frame's plain refusal text of an argument that could not be read.
std::string argument_refusal(std::string_view command, std::string_view key,
                             std::string_view reason);

// Reads argument `key` of `command` as R; the error is the refusal text.
template <class R>
std::expected<R, std::string> read_argument(std::string_view command, std::string_view key,
                                            const Value* arguments) {
    auto value = argument_value(arguments, key);
    if (!value) return std::unexpected(argument_refusal(command, key, value.error()));
    auto record = read_request<R>(**value);
    if (!record) return std::unexpected(argument_refusal(command, key, record.error()));
    return std::move(*record);
}

}  // namespace contract
