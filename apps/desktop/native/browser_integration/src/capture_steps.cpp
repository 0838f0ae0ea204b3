/*
 * Turns one decoded capture request into a result code and capture state. The entry point checks
 * the id, then either runs the preflight, which needs no store, or sweeps expired reservations and
 * dispatches to the requested step. Prepare, abort and status do their store work as jobs on the
 * blocking pool and translate the outcome into a reply; commit is delegated. Prepare may add a
 * probe made with the capture's cookies, while the preflight walks redirects itself without them.
 * Store failures are logged and answered as internal errors.
 */
#include "browser_integration/capture_steps.hpp"

#include <asio/this_coro.hpp>
#include <string>
#include <utility>

#include "browser_integration/capture_sweep.hpp"
#include "browser_native_host/rules.hpp"
#include "capture_commit.hpp"
#include "commands/command_error.hpp"
#include "download_core/origin.hpp"
#include "download_core/response_headers.hpp"
#include "download_core/source_url.hpp"
#include "download_core/text.hpp"
#include "download_http/proxy_client.hpp"
#include "persistence/captures.hpp"
#include "persistence/clock.hpp"
#include "runtime/log.hpp"
#include "within.hpp"

namespace browser_integration {

namespace {

using ipc::CaptureStatus;
using ipc::ResponseCode;
using runtime::log::Event;
using runtime::log::Level;

CaptureStepResult result(ResponseCode code, CaptureStatus status) {
    return CaptureStepResult{std::nullopt, code, status};
}

CaptureStepResult unknown(ResponseCode code) { return result(code, CaptureStatus::Unknown); }

void log_store_failure(std::string_view message, const persistence::StoreError& error) {
    Event(kLogTarget, Level::Info, message).field("error", error.message()).emit();
}

// The normalized address a step needs, or the step's refusal.
std::expected<std::string, CaptureStepResult> step_address(const ipc::IpcCaptureRequest& request) {
    if (!request.url) return std::unexpected(unknown(ResponseCode::InvalidMessage));
    auto url = ipc::normalize_capture_url(*request.url);
    // Every kind of refusal is the same to a capture step.
    if (!url) return std::unexpected(unknown(ResponseCode::InvalidUrl));
    return std::move(*url);
}

// --- prepare -----------------------------------------------------------

enum class PrepareOutcome { Prepared, Conflict, Committed, Aborted };

// Reads and inserts inside one store write, so the decision rests on the row as that write sees
// it. Repeating a prepare with the same id and address answers Prepared again without inserting a
// second row.
std::expected<PrepareOutcome, persistence::StoreError> record_prepare(
    const persistence::Store& store, const persistence::PreparedCapture& capture) {
    return store.write(
        [&](persistence::Connection& c) -> std::expected<PrepareOutcome, persistence::StoreError> {
            auto stored = persistence::reread_capture(c, capture.capture_id);
            if (!stored) return std::unexpected(stored.error());
            if (!*stored) {
                if (auto inserted = persistence::insert_prepared_capture(c, capture); !inserted)
                    return std::unexpected(inserted.error());
                return PrepareOutcome::Prepared;
            }
            // A capture already recorded stays as it is: no longer expiry, no
            // new browser or observed values.
            const auto& row = **stored;
            // The address is compared before the state, so a reused id with another address is a
            // conflict even when the recorded capture is already aborted or committed.
            if (row.url != capture.url) return PrepareOutcome::Conflict;
            if (row.state.kind == persistence::CaptureState::Kind::Aborted)
                return PrepareOutcome::Aborted;
            if (row.state.is_committed()) return PrepareOutcome::Committed;
            return PrepareOutcome::Prepared;
        });
}

// The preflight record of a probe report.
ipc::CapturePreflight preflight_of(const download_core::ProbeReport& report) {
    ipc::CapturePreflight record;
    record.ok = report.is_success();
    record.status = report.status;
    record.final_url = download_core::display_url(report.final_url);
    record.content_type = report.content_type;
    switch (report.disposition) {
        case download_core::DispositionKind::Attachment:
            record.content_disposition = "attachment";
            break;
        case download_core::DispositionKind::Inline:
            record.content_disposition = "inline";
            break;
        case download_core::DispositionKind::Absent:
            break;
    }
    // The report's length is unsigned and the record's is signed. A length of 2^63 or more would
    // not fit, so the total stays empty instead of turning negative.
    if (report.content_length && *report.content_length <= static_cast<std::uint64_t>(INT64_MAX))
        record.total_bytes = static_cast<std::int64_t>(*report.content_length);
    return record;
}

// A fresh probe of the address with the capture's cookies, abandoned at
// the deadline; nothing when it fails or is too slow.
asio::awaitable<std::optional<ipc::CapturePreflight>> revalidate(
    const IntegrationContext& context, const std::string& address,
    const ipc::IpcCaptureRequest& request) {
    // Without a probe client the prepare still succeeds; its reply just carries no preflight.
    if (!context.probe_client) co_return std::nullopt;
    auto url = download_core::parse_source_url(address);
    if (!url) co_return std::nullopt;
    std::optional<download_core::CaptureCredentials> credentials;
    if (request.cookies)
        credentials = download_core::CaptureCredentials::create(address, *request.cookies);
    auto probing = download_probe::http_probe::probe(*context.probe_client, std::move(*url),
                                                     std::move(credentials));
    auto report = co_await within(std::move(probing), kRevalidationDeadline);
    // The outer value is missing when the deadline won, the inner one when the probe itself
    // failed. The caller treats both alike.
    if (!report || !*report) co_return std::nullopt;
    co_return preflight_of(**report);
}

// "scheme://host[:port]" of `address`, any "user:password@" dropped.
std::optional<std::string> origin_without_login(std::string_view address) {
    auto origin = download_core::normalize_origin(address);
    if (!origin) return origin;
    const auto authority = origin->find("://") + 3;
    const auto login_end = origin->rfind('@');
    if (login_end != std::string::npos && login_end >= authority)
        origin->erase(authority, login_end + 1 - authority);
    return origin;
}

asio::awaitable<CaptureStepResult> prepare(const IntegrationContext& context,
                                           const ipc::IpcCaptureRequest& request,
                                           std::int64_t start_ms) {
    auto address = step_address(request);
    if (!address) co_return address.error();

    persistence::PreparedCapture capture;
    capture.capture_id = request.capture_id;
    // Copied, not moved: the address is needed again below for the revalidating probe.
    capture.url = *address;
    capture.browser = request.browser;
    capture.browser_download_id = request.browser_download_id;
    // Counted from the same instant the sweep used, not from when the job runs. A start of 1,000
    // gives an expiry of 86,401,000.
    capture.expires_at = start_ms + kReservationLifetimeMs;
    if (request.observed) {
        // Only the origin of the browser's final address is kept, without
        // a login: a full address is where a signed URL's token lives, and
        // the reservation lies in the store in the clear.
        if (request.observed->final_url)
            capture.observed_authority = origin_without_login(*request.observed->final_url);
        capture.observed_media_type = request.observed->mime;
        capture.observed_total_bytes = request.observed->total_bytes;
        capture.observed_etag = request.observed->etag;
    }
    // The job owns its copy of the store and the whole capture, so it refers to nothing in this
    // coroutine while it runs on the pool. It is mutable because the creation time is filled in
    // there.
    auto job = [store = context.store, capture = std::move(capture)]() mutable {
        capture.created_at = persistence::now_ms();
        return record_prepare(store, capture);
    };
    auto outcome = co_await runtime::spawn_blocking(context.pool, std::move(job));
    if (!outcome) {
        log_store_failure("capture prepare failed", outcome.error());
        co_return unknown(ResponseCode::InternalError);
    }
    switch (*outcome) {
        // The state is reported as Unknown, so the client learns nothing about the capture
        // recorded under the other address.
        case PrepareOutcome::Conflict:
            co_return unknown(ResponseCode::CaptureConflict);
        // A late prepare for a committed capture is answered like a successful commit, and no
        // probe is made for it.
        case PrepareOutcome::Committed:
            co_return result(ResponseCode::Accepted, CaptureStatus::Committed);
        case PrepareOutcome::Aborted:
            co_return result(ResponseCode::CaptureAborted, CaptureStatus::Aborted);
        case PrepareOutcome::Prepared:
            break;
    }
    CaptureStepResult prepared = result(ResponseCode::CapturePrepared, CaptureStatus::Prepared);
    // The reservation is already stored at this point, so a slow or failed probe changes neither
    // the code nor the state, only whether a preflight is attached. An absent flag counts as
    // false.
    if (request.revalidate_response.value_or(false))
        prepared.preflight = co_await revalidate(context, *address, request);
    co_return prepared;
}

// --- abort and status --------------------------------------------------

enum class AbortOutcome { Aborted, Committed, Missing };

asio::awaitable<CaptureStepResult> abort_capture(const IntegrationContext& context,
                                                 const ipc::IpcCaptureRequest& request) {
    // The state is read and changed in one store write, so a commit cannot slip in between the
    // check and the abort.
    auto job = [store = context.store, id = request.capture_id] {
        const std::int64_t at = persistence::now_ms();
        return store.write([&](persistence::Connection& c)
                               -> std::expected<AbortOutcome, persistence::StoreError> {
            auto state = persistence::capture_state_text(c, id);
            if (!state) return std::unexpected(state.error());
            if (!*state) return AbortOutcome::Missing;
            // Repeating an abort gives the same answer and leaves the row untouched.
            if (**state == "aborted") return AbortOutcome::Aborted;
            // A commit is final here: the abort changes nothing, and the client is told Accepted
            // with Committed, so it knows the download exists.
            if (**state == "committed") return AbortOutcome::Committed;
            if (auto aborted = persistence::abort_capture(c, id, at); !aborted)
                return std::unexpected(aborted.error());
            return AbortOutcome::Aborted;
        });
    };
    auto outcome = co_await runtime::spawn_blocking(context.pool, std::move(job));
    if (!outcome) {
        log_store_failure("capture abort failed", outcome.error());
        co_return unknown(ResponseCode::InternalError);
    }
    switch (*outcome) {
        case AbortOutcome::Aborted:
            co_return result(ResponseCode::CaptureAborted, CaptureStatus::Aborted);
        case AbortOutcome::Committed:
            co_return result(ResponseCode::Accepted, CaptureStatus::Committed);
        case AbortOutcome::Missing:
            break;
    }
    co_return unknown(ResponseCode::CaptureUnknown);
}

asio::awaitable<CaptureStepResult> status_of(const IntegrationContext& context,
                                             const ipc::IpcCaptureRequest& request) {
    auto job = [store = context.store, id = request.capture_id] {
        return store.run(persistence::get_capture, id);
    };
    auto stored = co_await runtime::spawn_blocking(context.pool, std::move(job));
    if (!stored) {
        log_store_failure("capture status failed", stored.error());
        co_return unknown(ResponseCode::InternalError);
    }
    // Also the answer for a reservation that has expired, since the sweep before this step deleted
    // its row.
    if (!*stored) co_return unknown(ResponseCode::CaptureUnknown);
    const auto& state = (*stored)->state;
    if (state.kind == persistence::CaptureState::Kind::Aborted)
        co_return result(ResponseCode::CaptureAborted, CaptureStatus::Aborted);
    if (state.is_committed()) co_return result(ResponseCode::Accepted, CaptureStatus::Committed);
    co_return result(ResponseCode::CapturePrepared, CaptureStatus::Prepared);
}

// Empties the cookie cache for all downloads, not just the one behind the request's capture id.
// Proposed names and stored captures are left alone. The Committed state in the reply is fixed and
// was not looked up.
CaptureStepResult revoke_credentials(const IntegrationContext& context) {
    const std::size_t dropped = context.contexts ? context.contexts->purge() : 0;
    Event(kLogTarget, Level::Info, "browser credentials purged at the user's request")
        .field("dropped", dropped)
        .emit();
    return result(ResponseCode::Accepted, CaptureStatus::Committed);
}

// --- preflight ---------------------------------------------------------

// A header's text when every byte is visible ASCII or a tab.
std::optional<std::string> visible_header(const http_client::Response& response,
                                          std::string_view name) {
    auto value = response.header(name);
    if (!value) return std::nullopt;
    // One byte outside the range drops the whole value, so a Content-Disposition with a raw
    // non-ASCII file name is reported as absent, not cut short.
    for (unsigned char c : *value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
    return std::string(*value);
}

std::optional<std::int64_t> non_negative(std::string_view text) {
    // Surrounding space is tolerated: " 42 " gives 42, while "-1" or text that is no number gives
    // nothing.
    auto value = download_core::text::parse_i64(download_core::text::trim_ascii_space(text));
    if (!value || *value < 0) return std::nullopt;
    return *value;
}

// Other 3xx answers, such as 300 and 304, are not followed and become the final answer of the
// walk.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The preflight's walk: one GET for the first byte, following at most
// kPreflightRedirects redirects, each only to an http or https address.
// Nothing when the request failed.
asio::awaitable<std::optional<ipc::CapturePreflight>> preflight_walk(proxy::RoutedClient client,
                                                                     std::string address) {
    // The counter holds the redirects already followed. With a limit of 5 the walk sends at most
    // six requests, and a sixth redirect ends it with nothing.
    for (std::size_t redirects = 0;; ++redirects) {
        http_client::Request request;
        request.method = http_client::Method::Get;
        request.url = address;
        request.headers.push_back(http_client::Header{"Range", "bytes=0-0"});
        auto sent = client.send(std::move(request));
        auto response = co_await std::move(sent);
        if (!response) co_return std::nullopt;
        const int status = response->status();
        if (is_redirect(status)) {
            auto current = whatwg::parse(address);
            auto location = response->header("Location");
            // A Location that cannot be read leaves this answer the last.
            auto next = current && location ? whatwg::parse(*location, &*current)
                                            : std::unexpected(whatwg::ParseError::failure);
            if (next) {
                // Another scheme than http and https is never followed.
                if (next->scheme != "http" && next->scheme != "https") co_return std::nullopt;
                if (redirects == kPreflightRedirects) co_return std::nullopt;
                address = next->href(true);
                continue;
            }
        }
        // Reached by an ordinary answer or by a redirect without a usable Location. The latter is
        // recorded with its 3xx status, so ok is false.
        ipc::CapturePreflight record;
        record.ok = status >= 200 && status <= 299;
        record.status = static_cast<std::uint16_t>(status);
        record.final_url = address;
        record.content_type = visible_header(*response, "Content-Type");
        record.content_disposition = visible_header(*response, "Content-Disposition");
        // In a partial answer Content-Length covers only the part sent: with "Content-Range: bytes
        // 0-0/5000" it is 1, while the file has 5000 bytes. A 206 without a readable range
        // therefore leaves the total empty and does not fall back to Content-Length. A server that
        // ignores the Range header answers 200, and its Content-Length is the full size.
        if (status == 206) {
            if (auto range = visible_header(*response, "Content-Range")) {
                if (auto total = download_core::probe::content_range_total(*range);
                    total && *total <= static_cast<std::uint64_t>(INT64_MAX))
                    record.total_bytes = static_cast<std::int64_t>(*total);
            }
        } else if (auto length = visible_header(*response, "Content-Length")) {
            record.total_bytes = non_negative(*length);
        }
        // The body is never read: dropping the answer ends the transfer.
        co_return record;
    }
}

asio::awaitable<CaptureStepResult> preflight(const IntegrationContext& context,
                                             const ipc::IpcCaptureRequest& request) {
    auto address = step_address(request);
    if (!address) co_return address.error();
    if (!context.network || !context.network->usable())
        co_return unknown(ResponseCode::AppRejected);
    // A client of its own, without cookies and without a user agent, from
    // the policy in force now.
    auto builder = proxy::client_builder_for(context.network->setup());
    builder.total_timeout(kPreflightDeadline);
    auto client = builder.build(co_await asio::this_coro::executor);
    if (!client) co_return unknown(ResponseCode::InternalError);
    // The walk takes the client and address by value, so it owns what it uses across its
    // suspensions.
    auto walking = preflight_walk(std::move(*client), std::move(*address));
    // The limit wraps the whole walk, so all its requests share the 2000 ms and redirects earn no
    // extra time.
    auto record = co_await within(std::move(walking), kPreflightDeadline);
    // Only a missing answer ends here. An HTTP error such as 404 is still Accepted, with ok false
    // in the record.
    if (!record || !*record) co_return unknown(ResponseCode::AppUnavailable);
    // The state stays Unknown because a preflight looks up no capture.
    CaptureStepResult answered = unknown(ResponseCode::Accepted);
    answered.preflight = std::move(**record);
    co_return answered;
}

}  // namespace

// Both arguments are references held across suspensions, so the caller must keep them alive until
// the result arrives.
asio::awaitable<CaptureStepResult> run_capture_step(const IntegrationContext& context,
                                                    const ipc::IpcCaptureRequest& request) {
    if (!ipc::is_valid_id(request.capture_id)) co_return unknown(ResponseCode::InvalidMessage);
    // Handled before the sweep, so a failing store does not stop a preflight.
    if (request.action == ipc::CaptureAction::Preflight)
        co_return co_await preflight(context, request);

    // Expired reservations go before the step reads anything.
    const std::int64_t start_ms = persistence::now_ms();
    // Deleting first means an expired reservation can no longer be committed, and a prepare
    // reusing its id records a new one. If the sweep fails, no step runs, because it could act on
    // an expired row.
    auto swept = co_await sweep_expired_captures(context.store, context.pool, start_ms);
    if (!swept) {
        Event(kLogTarget, Level::Info, "capture expiry sweep failed")
            .field("code", swept.error().code)
            .emit();
        co_return unknown(ResponseCode::InternalError);
    }
    switch (request.action) {
        case ipc::CaptureAction::Prepare:
            co_return co_await prepare(context, request, start_ms);
        case ipc::CaptureAction::Commit:
            co_return co_await commit_capture(context, request);
        case ipc::CaptureAction::Abort:
            co_return co_await abort_capture(context, request);
        case ipc::CaptureAction::Status:
            co_return co_await status_of(context, request);
        case ipc::CaptureAction::RevokeCredentials:
            co_return revoke_credentials(context);
        // Already answered above; listed so that the switch names this action too.
        case ipc::CaptureAction::Preflight:
            break;
    }
    co_return unknown(ResponseCode::InternalError);
}

}  // namespace browser_integration
