// The JSON documents inside the endpoint's frames: the two requests the
// native-messaging host sends (a URL hand-off, protocol 1; a capture
// step, protocol 4), the two replies, and their enumerations.
//
// Readers are strict: one JSON value and only white space after it, at
// most 127 levels of nesting, keys matched exactly, no known key twice,
// unknown keys refused (ObservedResponse skips them), required keys
// present and not null, integers without fraction or exponent inside
// their type's range, enumerations spelt exactly. Writers are compact,
// keys in a fixed order, optional keys without a value left out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download_core/cookies.hpp"

namespace browser_native_host::ipc {

inline constexpr std::uint32_t kUrlProtocolVersion = 1;
inline constexpr std::uint32_t kCaptureProtocolVersion = 4;

enum class ResponseCode : std::uint8_t {
    Accepted,
    CapturePrepared,
    CaptureAborted,
    CaptureConflict,
    CaptureUnknown,
    UnsupportedProtocolVersion,
    InvalidMessage,
    InvalidUrl,
    UnsupportedScheme,
    AppUnavailable,
    AppRejected,
    DeliveryIndeterminate,
    InternalError,
};

enum class CaptureAction : std::uint8_t {
    Prepare,
    Commit,
    Abort,
    Status,
    RevokeCredentials,
    Preflight,
};

enum class CaptureStatus : std::uint8_t { Prepared, Committed, Aborted, Unknown, Indeterminate };

// Wire names ("ACCEPTED", "capture_prepare", "prepared") and the variant
// names the log shows ("Accepted", "Prepare", "Prepared").
std::string_view as_str(ResponseCode code);
std::string_view debug_name(ResponseCode code);
std::string_view as_str(CaptureAction action);
std::string_view debug_name(CaptureAction action);
std::string_view as_str(CaptureStatus status);
std::string_view debug_name(CaptureStatus status);
std::optional<ResponseCode> parse_response_code(std::string_view text);
std::optional<CaptureAction> parse_capture_action(std::string_view text);
std::optional<CaptureStatus> parse_capture_status(std::string_view text);

using download_core::BrowserCookie;

// Protocol 1: one address handed to the application. Every key required.
struct IpcRequest {
    std::uint32_t protocol_version = 0;
    std::string request_id;
    std::string url;

    friend bool operator==(const IpcRequest&, const IpcRequest&) = default;
};

// What the browser saw of the response; unknown keys are skipped.
struct ObservedResponse {
    std::optional<std::string> final_url;
    std::optional<std::string> mime;
    std::optional<std::int64_t> total_bytes;
    std::optional<std::string> etag;

    friend bool operator==(const ObservedResponse&, const ObservedResponse&) = default;
};

// Protocol 4: one step of a browser capture.
struct IpcCaptureRequest {
    std::uint32_t protocol_version = 0;
    std::string request_id;
    std::string capture_id;
    CaptureAction action = CaptureAction::Status;
    std::string browser;
    std::optional<std::int64_t> browser_download_id;
    std::optional<std::string> url;
    std::optional<ObservedResponse> observed;
    std::optional<std::vector<BrowserCookie>> cookies;
    std::optional<std::string> download_name;
    std::optional<std::string> initiator_origin;
    std::optional<bool> revalidate_response;

    friend bool operator==(const IpcCaptureRequest&, const IpcCaptureRequest&) = default;
};

struct UrlReply {
    std::uint32_t protocol_version = kUrlProtocolVersion;
    std::string request_id;
    ResponseCode code = ResponseCode::Accepted;
};

struct CapturePreflight {
    bool ok = false;
    std::uint16_t status = 0;
    std::optional<std::string> final_url;
    std::optional<std::string> content_type;
    std::optional<std::string> content_disposition;
    std::optional<std::int64_t> total_bytes;

    friend bool operator==(const CapturePreflight&, const CapturePreflight&) = default;
};

struct CaptureReply {
    std::uint32_t protocol_version = kCaptureProtocolVersion;
    std::string request_id;
    std::string capture_id;
    CaptureStatus status = CaptureStatus::Unknown;
    ResponseCode code = ResponseCode::Accepted;
    std::optional<CapturePreflight> preflight;
};

// Why a payload is no record; the text never goes back to the client.
struct DecodeError {
    std::string text;
};

std::expected<IpcRequest, DecodeError> read_ipc_request(std::string_view payload);
std::expected<IpcCaptureRequest, DecodeError> read_capture_request(std::string_view payload);

// Compact JSON; never fails (text that is not UTF-8 is written replaced).
std::string write_url_reply(const UrlReply& reply);
std::string write_capture_reply(const CaptureReply& reply);

}  // namespace browser_native_host::ipc
