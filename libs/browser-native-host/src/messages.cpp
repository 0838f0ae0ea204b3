/*
 * Translates between JSON payloads and the request and reply records. A reader parses the payload
 * into a Node tree, then read_object matches its members against a key table and passes each
 * value, by its index in that table, to a lambda that fills the matching field. Nested records go
 * through the same routine, and one bad value anywhere in a known key refuses the whole request.
 * Writers fill an ordered document and dump it through compact. Enumerations are translated both
 * ways through one table each.
 */
#include "browser_native_host/messages.hpp"

#include <array>
#include <enum_text/enum_text.hpp>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "json_tree.hpp"

namespace browser_native_host::ipc {

namespace {

using enum_text::Entry;

// Rows follow the declaration order of ResponseCode. The upper-case text is what goes over the
// wire, so changing it changes the protocol, while the last column serves the log. A new
// enumerator needs a row here and a larger table size.
constexpr enum_text::Table<ResponseCode, 13> kCodes{{
    {ResponseCode::Accepted, "ACCEPTED", {}, "Accepted"},
    {ResponseCode::CapturePrepared, "CAPTURE_PREPARED", {}, "CapturePrepared"},
    {ResponseCode::CaptureAborted, "CAPTURE_ABORTED", {}, "CaptureAborted"},
    {ResponseCode::CaptureConflict, "CAPTURE_CONFLICT", {}, "CaptureConflict"},
    {ResponseCode::CaptureUnknown, "CAPTURE_UNKNOWN", {}, "CaptureUnknown"},
    {ResponseCode::UnsupportedProtocolVersion,
     "UNSUPPORTED_PROTOCOL_VERSION",
     {},
     "UnsupportedProtocolVersion"},
    {ResponseCode::InvalidMessage, "INVALID_MESSAGE", {}, "InvalidMessage"},
    {ResponseCode::InvalidUrl, "INVALID_URL", {}, "InvalidUrl"},
    {ResponseCode::UnsupportedScheme, "UNSUPPORTED_SCHEME", {}, "UnsupportedScheme"},
    {ResponseCode::AppUnavailable, "APP_UNAVAILABLE", {}, "AppUnavailable"},
    {ResponseCode::AppRejected, "APP_REJECTED", {}, "AppRejected"},
    {ResponseCode::DeliveryIndeterminate, "DELIVERY_INDETERMINATE", {}, "DeliveryIndeterminate"},
    {ResponseCode::InternalError, "INTERNAL_ERROR", {}, "InternalError"},
}};
// A table that fails this check stops the build, so a misplaced row does not wait for run time to
// show.
static_assert(enum_text::is_ordered_and_distinct(kCodes));

constexpr enum_text::Table<CaptureAction, 6> kActions{{
    {CaptureAction::Prepare, "capture_prepare", {}, "Prepare"},
    {CaptureAction::Commit, "capture_commit", {}, "Commit"},
    {CaptureAction::Abort, "capture_abort", {}, "Abort"},
    {CaptureAction::Status, "capture_status", {}, "Status"},
    {CaptureAction::RevokeCredentials, "capture_revoke_credentials", {}, "RevokeCredentials"},
    {CaptureAction::Preflight, "capture_preflight", {}, "Preflight"},
}};
static_assert(enum_text::is_ordered_and_distinct(kActions));

constexpr enum_text::Table<CaptureStatus, 5> kStatuses{{
    {CaptureStatus::Prepared, "prepared", {}, "Prepared"},
    {CaptureStatus::Committed, "committed", {}, "Committed"},
    {CaptureStatus::Aborted, "aborted", {}, "Aborted"},
    {CaptureStatus::Unknown, "unknown", {}, "Unknown"},
    {CaptureStatus::Indeterminate, "indeterminate", {}, "Indeterminate"},
}};
static_assert(enum_text::is_ordered_and_distinct(kStatuses));

using json_tree::Node;

std::unexpected<DecodeError> refuse(std::string text) {
    return std::unexpected(DecodeError{std::move(text)});
}

// Each value reader gives nothing for a value of another kind or range;
// an optional one reads null as "not given".
std::optional<std::uint32_t> read_u32(const Node& node) {
    // 4294967295 is accepted and 4294967296 refused; without the bound the cast would turn the
    // latter into 0.
    if (node.kind == Node::Kind::Unsigned &&
        node.unsigned_value <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(node.unsigned_value);
    if (node.kind == Node::Kind::Signed && node.signed_value == 0) return 0;  // "-0"
    return std::nullopt;
}

// Negative numbers pass, so a totalBytes of -1 decodes; whether it makes sense is left to the
// caller.
std::optional<std::int64_t> read_i64(const Node& node) {
    if (node.kind == Node::Kind::Signed) return node.signed_value;
    // The upper bound is 9223372036854775807. One more still fits the unsigned field, but the cast
    // would make it negative.
    if (node.kind == Node::Kind::Unsigned &&
        node.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(node.unsigned_value);
    return std::nullopt;
}

std::optional<std::string> read_text(const Node& node) {
    // Only the kind is tested: an empty string is a value like any other, so "requestId":""
    // decodes.
    if (node.kind != Node::Kind::String) return std::nullopt;
    return node.text;
}

std::optional<bool> read_bool(const Node& node) {
    // No conversion takes place: 0, 1 and "true" are refused.
    if (node.kind != Node::Kind::Boolean) return std::nullopt;
    return node.boolean;
}

// The keys of one record, in declaration order.
struct Key {
    // Compared byte for byte, so "requestid" does not match "requestId".
    std::string_view name;
    bool required;
};

// What read_object does with a key outside its table. Only read_observed skips such keys; the
// other records refuse them.
enum class Unknown { Refuse, Skip };

// Visits the members of `node`, an object: `member(index, value)` for each
// known key, which answers whether its value was read. A repeated known
// key, an unknown key (unless skipped), an unreadable value or a missing
// required key makes the record undecodable.
template <class F>
std::expected<void, DecodeError> read_object(const Node& node, std::span<const Key> keys,
                                             Unknown unknown, F&& member) {
    if (node.kind != Node::Kind::Object) return refuse("not an object");
    // Room for 16 keys, indexed without a check; the longest table here, kCaptureKeys, has 12. A
    // table past 16 needs this array enlarged first.
    std::array<bool, 16> seen{};
    for (const auto& [name, value] : node.members) {
        // The table's size stands for "no match", since valid indices end one below it.
        std::size_t index = keys.size();
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i].name == name) index = i;
        if (index == keys.size()) {
            if (unknown == Unknown::Skip) continue;
            return refuse("unknown key");
        }
        // Tested before the value is read, so a null counts as an occurrence too:
        // {"url":null,"url":"x"} is refused even where url is optional.
        if (seen[index]) return refuse("repeated key");
        seen[index] = true;
        if (!member(index, value)) return refuse("unreadable value");
    }
    // Runs after the whole object has been visited, so members may come in any order. A key given
    // as null counts as seen here; for a required one, take_required has already refused it.
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i].required && !seen[i]) return refuse("missing key");
    return {};
}

// Stores `read(value)` into `out`; null leaves an optional unset.
template <class T, class R>
bool take(std::optional<T>& out, const Node& value, R read) {
    // Answers success although nothing is stored, so for an optional key null and absence give the
    // same record.
    if (value.kind == Node::Kind::Null) return true;
    auto got = read(value);
    if (!got) return false;
    out = std::move(*got);
    return true;
}

// Has no branch for null, unlike take: the Null node goes to the reader, and the ones used with it
// refuse that kind, so a required key given as null makes the record undecodable.
template <class T, class R>
bool take_required(T& out, const Node& value, R read) {
    auto got = read(value);
    if (!got) return false;
    out = std::move(*got);
    return true;
}

// A key's position is the case number in read_ipc_request, and the last key falls to the default
// there. Reordering the rows alone would store values in the wrong fields.
constexpr std::array<Key, 3> kRequestKeys{{
    {"protocolVersion", true},
    {"requestId", true},
    {"url", true},
}};

// No key is required, so an empty object gives a record with every field unset, which still
// differs from an absent "observed".
constexpr std::array<Key, 4> kObservedKeys{{
    {"finalUrl", false},
    {"mime", false},
    {"totalBytes", false},
    {"etag", false},
}};

constexpr std::array<Key, 4> kCookieKeys{{
    {"name", true},
    {"value", true},
    {"path", true},
    {"secure", true},
}};

// Positions 0 to 11 match the switch in read_capture_request, where 11 is the default. A key
// appended here needs a case of its own for revalidateResponse first, or both would land in the
// same field.
constexpr std::array<Key, 12> kCaptureKeys{{
    {"protocolVersion", true},
    {"requestId", true},
    {"captureId", true},
    {"action", true},
    {"browser", true},
    {"browserDownloadId", false},
    {"url", false},
    {"observed", false},
    {"cookies", false},
    {"downloadName", false},
    {"initiatorOrigin", false},
    {"revalidateResponse", false},
}};

// The detailed reason from read_object is dropped, because the outer record reports a failed
// member only as "unreadable value".
std::optional<ObservedResponse> read_observed(const Node& node) {
    ObservedResponse out;
    auto read = read_object(node, kObservedKeys, Unknown::Skip, [&](std::size_t i, const Node& v) {
        switch (i) {
            case 0:
                return take(out.final_url, v, read_text);
            case 1:
                return take(out.mime, v, read_text);
            case 2:
                return take(out.total_bytes, v, read_i64);
            default:
                return take(out.etag, v, read_text);
        }
    });
    if (!read) return std::nullopt;
    return out;
}

std::optional<BrowserCookie> read_cookie(const Node& node) {
    BrowserCookie out;
    auto read = read_object(node, kCookieKeys, Unknown::Refuse, [&](std::size_t i, const Node& v) {
        switch (i) {
            case 0:
                return take_required(out.name, v, read_text);
            case 1:
                return take_required(out.value, v, read_text);
            case 2:
                return take_required(out.path, v, read_text);
            default:
                return take_required(out.secure, v, read_bool);
        }
    });
    if (!read) return std::nullopt;
    return out;
}

// An empty array gives a list with no cookies, not an unset field. Null does not get this far, as
// take handles it first.
std::optional<std::vector<BrowserCookie>> read_cookies(const Node& node) {
    if (node.kind != Node::Kind::Array) return std::nullopt;
    std::vector<BrowserCookie> out;
    out.reserve(node.items.size());
    for (const auto& item : node.items) {
        auto cookie = read_cookie(item);
        // One bad cookie refuses the whole list, and with it the request; no partial list is
        // passed on.
        if (!cookie) return std::nullopt;
        out.push_back(std::move(*cookie));
    }
    return out;
}

// A string that names no action gives nothing, so the request fails to decode instead of falling
// back to the record's default, Status.
std::optional<CaptureAction> read_action(const Node& node) {
    if (node.kind != Node::Kind::String) return std::nullopt;
    return parse_capture_action(node.text);
}

std::string compact(const nlohmann::ordered_json& document) {
    // The indent of -1 keeps the output on one line, and false leaves non-ASCII text unescaped.
    // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string_view as_str(ResponseCode code) {
    return enum_text::name(kCodes, code, "INTERNAL_ERROR");
}
std::string_view debug_name(ResponseCode code) {
    return enum_text::debug_name(kCodes, code, "InternalError");
}
std::string_view as_str(CaptureAction action) { return enum_text::name(kActions, action); }
std::string_view debug_name(CaptureAction action) {
    return enum_text::debug_name(kActions, action);
}
std::string_view as_str(CaptureStatus status) {
    return enum_text::name(kStatuses, status, "unknown");
}
std::string_view debug_name(CaptureStatus status) {
    return enum_text::debug_name(kStatuses, status, "Unknown");
}
std::optional<ResponseCode> parse_response_code(std::string_view text) {
    return enum_text::parse(kCodes, text);
}
std::optional<CaptureAction> parse_capture_action(std::string_view text) {
    return enum_text::parse(kActions, text);
}
std::optional<CaptureStatus> parse_capture_status(std::string_view text) {
    return enum_text::parse(kStatuses, text);
}

// Checks form only. The version is stored but not compared with kUrlProtocolVersion, so a payload
// with version 7 decodes, and the caller has to judge the version, the id and the address.
std::expected<IpcRequest, DecodeError> read_ipc_request(std::string_view payload) {
    auto root = json_tree::parse(payload);
    // The parser's own reason is passed on as the error text, so a syntax error can be told from a
    // wrong key or value.
    if (!root) return refuse(std::move(root.error()));
    IpcRequest out;
    auto read =
        read_object(*root, kRequestKeys, Unknown::Refuse, [&](std::size_t i, const Node& v) {
            switch (i) {
                case 0:
                    return take_required(out.protocol_version, v, read_u32);
                case 1:
                    return take_required(out.request_id, v, read_text);
                default:
                    return take_required(out.url, v, read_text);
            }
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return out;
}

// Fields are not checked against each other or against the action: a capture_prepare without a url
// decodes with url unset. The caller must test the optional fields its action needs, and the
// version as well.
std::expected<IpcCaptureRequest, DecodeError> read_capture_request(std::string_view payload) {
    auto root = json_tree::parse(payload);
    if (!root) return refuse(std::move(root.error()));
    IpcCaptureRequest out;
    auto read =
        read_object(*root, kCaptureKeys, Unknown::Refuse, [&](std::size_t i, const Node& v) {
            switch (i) {
                case 0:
                    return take_required(out.protocol_version, v, read_u32);
                case 1:
                    return take_required(out.request_id, v, read_text);
                case 2:
                    return take_required(out.capture_id, v, read_text);
                case 3:
                    return take_required(out.action, v, read_action);
                case 4:
                    return take_required(out.browser, v, read_text);
                case 5:
                    return take(out.browser_download_id, v, read_i64);
                case 6:
                    return take(out.url, v, read_text);
                case 7:
                    // The nested readers have the same shape as the scalar ones, a Node in and an
                    // optional out, so take serves both.
                    return take(out.observed, v, read_observed);
                case 8:
                    return take(out.cookies, v, read_cookies);
                case 9:
                    return take(out.download_name, v, read_text);
                case 10:
                    return take(out.initiator_origin, v, read_text);
                default:
                    return take(out.revalidate_response, v, read_bool);
            }
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return out;
}

// ordered_json writes keys in the order they are assigned, so the order of these lines is the
// order on the wire: {"protocolVersion":1,"requestId":"a1","code":"ACCEPTED"}.
std::string write_url_reply(const UrlReply& reply) {
    nlohmann::ordered_json document;
    document["protocolVersion"] = reply.protocol_version;
    document["requestId"] = reply.request_id;
    document["code"] = as_str(reply.code);
    return compact(document);
}

std::string write_capture_reply(const CaptureReply& reply) {
    nlohmann::ordered_json document;
    document["protocolVersion"] = reply.protocol_version;
    document["requestId"] = reply.request_id;
    document["captureId"] = reply.capture_id;
    document["status"] = as_str(reply.status);
    document["code"] = as_str(reply.code);
    // Without a preflight the key is left out altogether, not written as null.
    if (const auto& p = reply.preflight) {
        nlohmann::ordered_json preflight;
        preflight["ok"] = p->ok;
        preflight["status"] = p->status;
        // The tests from here on ask whether a value is present, not what it is: a total_bytes of
        // 0 is still written.
        if (p->final_url) preflight["finalUrl"] = *p->final_url;
        if (p->content_type) preflight["contentType"] = *p->content_type;
        if (p->content_disposition) preflight["contentDisposition"] = *p->content_disposition;
        if (p->total_bytes) preflight["totalBytes"] = *p->total_bytes;
        document["preflight"] = std::move(preflight);
    }
    return compact(document);
}

}  // namespace browser_native_host::ipc
