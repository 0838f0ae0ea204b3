/*
 * Serves one client connection: reads a single frame, runs it as a capture step or a URL hand-off,
 * and writes one reply. A hand-off is validated, checked against the answers remembered by request
 * id, then turned into a download. Connections given the same RecentKeys share those answers, so
 * its lock is held from lookup to remember. A frame that is late, unreadable or undecodable gets
 * no reply.
 */
#include "browser_integration/connection.hpp"

#include <variant>

#include "browser_integration/capture_steps.hpp"
#include "browser_native_host/rules.hpp"
#include "contract/events.hpp"
#include "runtime/log.hpp"
#include "service/create_download.hpp"
#include "within.hpp"

namespace browser_integration {

namespace {

using ipc::ResponseCode;
using runtime::log::Event;
using runtime::log::Level;

// Counts input bytes: each may become four characters when escaped, so a logged id takes at most
// 64 * 4 + 3 = 259 bytes with the ellipsis.
constexpr std::size_t kLoggedIdBytes = 64;

// The "download:update" a new download gets, as a capture commit sends it:
// the window shows it at once instead of at its next reload.
void announce(command_bus::EventSink& events, const download_core::DownloadRecord& row) {
    command_bus::send(events, contract::kDownloadUpdateEvent,
                      contract::status_update(row.id, row.status, row.downloaded_bytes,
                                              row.expected_size, std::nullopt));
}

}  // namespace

std::optional<RecentKeys::Answer> RecentKeys::lookup(std::string_view request_id) const {
    auto found = map_.find(std::string(request_id));
    if (found == map_.end()) return std::nullopt;
    return found->second;
}

// The first answer for an id stands; a second call changes nothing. map_ and order_ hold the same
// ids, so both drop the front one when full. Age goes by insertion: a lookup does not make an
// entry younger.
void RecentKeys::remember(const std::string& request_id, std::string url, ipc::ResponseCode code) {
    if (map_.contains(request_id)) return;
    if (order_.size() >= kRecentKeys) {
        map_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(request_id);
    map_.emplace(request_id, Answer{std::move(url), code});
}

std::string loggable_id(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    const std::size_t kept = std::min(text.size(), kLoggedIdBytes);
    for (std::size_t i = 0; i < kept; ++i) {
        // Where char is signed, a byte from 0x80 up would be negative without this cast, and c >>
        // 4 would index outside kHex. Byte 0x1B gives digits 1 and b, logged as \x1b.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    if (kept < text.size()) out += "\u2026";
    return out;
}

asio::awaitable<ResponseCode> hand_off_url(const IntegrationContext& context, RecentKeys& keys,
                                           const ipc::IpcRequest& request) {
    // The order of these checks decides the answer: a wrong version with a bad id is answered for
    // its version. They return before anything is remembered, so the same id may come back
    // corrected.
    if (request.protocol_version != ipc::kUrlProtocolVersion)
        co_return ResponseCode::UnsupportedProtocolVersion;
    if (!ipc::is_valid_id(request.request_id)) co_return ResponseCode::InvalidMessage;
    auto url = ipc::normalize_capture_url(request.url);
    if (!url)
        co_return url.error() == ipc::CaptureUrlError::UnsupportedScheme
            ? ResponseCode::UnsupportedScheme
            : ResponseCode::InvalidUrl;

    // From the lookup to the remembering, one hand-off at a time: a
    // repeated requestId never creates a second download.
    auto guard = co_await keys.lock();
    // Addresses are compared in normalized form. A known id with another address is refused, and
    // the stored pair stays as it was.
    if (auto found = keys.lookup(request.request_id))
        co_return found->url == *url ? found->code : ResponseCode::AppRejected;

    service::DownloadCreation creation{*url, context.download_folder(), std::nullopt, false,
                                       context.store};
    auto created = co_await service::create_download(context.pool, std::move(creation));
    ResponseCode code = ResponseCode::Accepted;
    if (created) {
        announce(*context.events, *created);
        context.limits->wake.notify();
    } else {
        Event(kLogTarget, Level::Info, "browser integration: the service refused a URL")
            .field("code", created.error().code)
            .emit();
        code = ResponseCode::AppRejected;
    }
    // A refusal is remembered too, so repeating the id gets AppRejected even once the cause is
    // gone; trying again takes a new id.
    keys.remember(request.request_id, *url, code);
    co_return code;
}

asio::awaitable<void> serve_connection(std::shared_ptr<const IntegrationContext> context,
                                       ipc::Connection connection,
                                       std::shared_ptr<RecentKeys> keys) {
    auto& stream = connection.stream();
    // The outer optional is empty when the deadline passed; the inner result holds the frame or a
    // read error. Both are checked before the double dereference below.
    auto read = co_await within(ipc::read_frame(stream), context->connection_deadline);
    if (!read) {
        Event(kLogTarget, Level::Debug, "browser integration: unreadable frame")
            .field("error", "the client sent no request in time")
            .emit();
        co_return;
    }
    if (!*read) {
        Event(kLogTarget, Level::Debug, "browser integration: unreadable frame")
            .field("error", read->error().message())
            .emit();
        co_return;
    }
    const std::string& payload = **read;

    std::string reply;
    auto capture = ipc::read_capture_request(payload);
    // A capture request of another version is not answered here but falls through to be read as a
    // URL request.
    if (capture && capture->protocol_version == ipc::kCaptureProtocolVersion) {
        const CaptureStepResult result = co_await run_capture_step(*context, *capture);
        Event(kLogTarget, Level::Info, "browser integration handled a capture step")
            .field("capture_id", loggable_id(capture->capture_id))
            .field("status", ipc::debug_name(result.status))
            .field("code", ipc::debug_name(result.code))
            .emit();
        reply = ipc::write_capture_reply(
            ipc::CaptureReply{ipc::kCaptureProtocolVersion, capture->request_id,
                              capture->capture_id, result.status, result.code, result.preflight});
    } else {
        auto request = ipc::read_ipc_request(payload);
        if (!request) {
            Event(kLogTarget, Level::Debug, "browser integration: undecodable request").emit();
            co_return;
        }
        const ResponseCode code = co_await hand_off_url(*context, *keys, *request);
        Event(kLogTarget, Level::Info, "browser integration handled a request")
            .field("request_id", loggable_id(request->request_id))
            .field("code", ipc::debug_name(code))
            .emit();
        // The id goes back as received, even an invalid one; only the log gets the cut and escaped
        // form.
        reply = ipc::write_url_reply(
            ipc::UrlReply{ipc::kUrlProtocolVersion, request->request_id, code});
    }
    // A reply that cannot be framed or written is dropped; an answer
    // already remembered stays remembered.
    (void)co_await within(ipc::write_frame(stream, reply), context->connection_deadline);
}

}  // namespace browser_integration
