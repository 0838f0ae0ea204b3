// The lane: claims units and fetches each one's missing bytes over one
// ranged request into the partial file, under bandwidth grants, with
// checkpoints; gives its unit back and records its failure when it fails.
#include "lane.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/blocking.hpp"
#include "segmented/checkpoint.hpp"
#include "segmented/lane_request.hpp"
#include "segmented/request_error.hpp"

namespace segmented::executor {

namespace {

using namespace asio::experimental::awaitable_operators;
using download_http::DownloadError;
using download_http::FileOutcome;
using download_http::StopToken;

// -- claims and the first-error slot ------------------------------------------

}  // namespace

std::optional<std::uint32_t> claim_unit(ClaimTable& table, std::uint32_t lane) {
    std::lock_guard lock(table.mutex);
    if (!table.claims_open) return std::nullopt;
    for (auto& [index, claim] : table.units) {
        if (claim.state == UnitState::Pending) {
            claim = Claim{UnitState::Claimed, lane};
            return index;
        }
    }
    return std::nullopt;
}

void release_unit(ClaimTable& table, std::uint32_t unit) {
    std::lock_guard lock(table.mutex);
    auto it = table.units.find(unit);
    if (it != table.units.end() && it->second.state != UnitState::Done) {
        it->second.state = UnitState::Pending;
    }
}

void mark_unit(ClaimTable& table, std::uint32_t unit, UnitState state, std::uint32_t lane) {
    std::lock_guard lock(table.mutex);
    table.units[unit] = Claim{state, lane};
}

void close_claims(ClaimTable& table) {
    std::lock_guard lock(table.mutex);
    table.claims_open = false;
    table.lanes_may_be_added = false;
}

void record_failure(AttemptState& state, AttemptFailure failure) {
    std::lock_guard lock(state.first_error_mutex);
    if (!state.first_error || failure.severity() > state.first_error->severity()) {
        state.first_error = std::move(failure);
    }
}

void fail_attempt(AttemptState& state, AttemptFailure failure) {
    record_failure(state, std::move(failure));
    close_claims(state.claims);
    state.abort.set();
    state.wake.notify_all();
}

namespace {

// -- waits raced against the three stop tokens --------------------------------

enum class LaneStop { Stopped, Aborted, Retired };

struct Tokens {
    StopToken stop;
    StopToken abort;
    StopToken retire;

    std::optional<LaneStop> fired() const {
        if (stop.is_set()) return LaneStop::Stopped;
        if (abort.is_set()) return LaneStop::Aborted;
        if (retire.is_set()) return LaneStop::Retired;
        return std::nullopt;
    }
};

struct TimedOut {};
using Raced = std::variant<std::monostate, LaneStop, TimedOut>;

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>& out) {
    out.emplace(co_await std::move(op));
}

// The tokens are looked at first; the loser is cancelled (a request is
// dropped, a permit or a grant given back).
asio::awaitable<Raced> race(asio::awaitable<void> op, const Tokens& tokens,
                            std::optional<std::chrono::milliseconds> limit) {
    if (auto fired = tokens.fired()) co_return *fired;
    auto stops = tokens.stop.wait() || tokens.abort.wait() || tokens.retire.wait();
    if (!limit) {
        auto won = co_await (std::move(op) || std::move(stops));
        if (won.index() == 0) co_return std::monostate{};
    } else {
        asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
        auto won =
            co_await (std::move(op) || std::move(stops) || timer.async_wait(asio::use_awaitable));
        if (won.index() == 0) co_return std::monostate{};
        if (won.index() == 2) co_return TimedOut{};
    }
    co_return tokens.fired().value_or(LaneStop::Aborted);
}

// -- the two request seams ----------------------------------------------------

struct LaneBody {
    http_client::Response response;
    // Held for the whole range; none when the arbiter sets no limit.
    std::optional<download_request_arbiter::RequestPermit> permit;
    std::int64_t remaining = 0;
    std::int64_t received = 0;
};

using Opened = std::variant<LaneBody, SegmentFailure, LaneStop>;

// Sends the ranged GET for `range` and validates the answer's head; no
// byte of a refused answer is read.
asio::awaitable<Opened> open_lane_range(const AttemptState& state, protocol::UnitRange range,
                                        const Tokens& tokens) {
    const auto& clients = state.context.clients;
    auto key = download_core::authority_key(state.seed.final_url);
    std::optional<std::optional<download_request_arbiter::RequestPermit>> permit;
    auto acquiring = download_request_arbiter::acquire(clients.arbiter, key);
    auto raced = co_await race(store_into(std::move(acquiring), permit), tokens, std::nullopt);
    if (auto* stop = std::get_if<LaneStop>(&raced)) co_return *stop;

    std::optional<std::expected<http_client::Response, http_client::TransportError>> sent;
    auto sending = clients.second().send(protocol::lane_request(state.seed, range));
    raced = co_await race(store_into(std::move(sending), sent), tokens,
                          state.context.limits.response_head);
    if (auto* stop = std::get_if<LaneStop>(&raced)) co_return *stop;
    if (std::holds_alternative<TimedOut>(raced)) {
        co_return SegmentFailure::transfer(DownloadError::of(DownloadError::Kind::Timeout));
    }
    if (!*sent) {
        co_return SegmentFailure::transfer(download_http::classify_request_error(
            sent->error(), download_http::RequestStage::Send));
    }
    auto valid = protocol::validate_unit_response(protocol::lane_answer(**sent), state.seed, range);
    if (!valid) co_return valid.error();
    co_return LaneBody{std::move(**sent), std::move(**permit), range.length, 0};
}

struct BodyEnd {};
using Read = std::variant<http_client::Bytes, BodyEnd, SegmentFailure, LaneStop>;

// The next chunk of an accepted range; more than requested is Overrun, an
// early end UnexpectedEof. Empty chunks are skipped.
asio::awaitable<Read> read_lane_body(LaneBody& body, const Tokens& tokens,
                                     std::chrono::milliseconds chunk_limit) {
    for (;;) {
        std::optional<std::expected<std::optional<http_client::Bytes>, http_client::TransportError>>
            chunk;
        auto raced =
            co_await race(store_into(body.response.next_chunk(), chunk), tokens, chunk_limit);
        if (auto* stop = std::get_if<LaneStop>(&raced)) co_return *stop;
        if (std::holds_alternative<TimedOut>(raced)) {
            co_return SegmentFailure::transfer(DownloadError::of(DownloadError::Kind::Timeout));
        }
        if (!*chunk) {
            co_return SegmentFailure::transfer(download_http::classify_request_error(
                chunk->error(), download_http::RequestStage::Body));
        }
        if (!**chunk) {
            if (body.remaining != 0) {
                co_return SegmentFailure::transfer(
                    DownloadError::of(DownloadError::Kind::UnexpectedEof));
            }
            co_return BodyEnd{};
        }
        auto bytes = std::move(***chunk);
        const auto n = static_cast<std::int64_t>(bytes.size());
        if (n == 0) continue;
        if (n > body.remaining) {
            co_return SegmentFailure::protocol(
                ProtocolViolation::of(ProtocolViolation::Code::Overrun));
        }
        body.remaining -= n;
        body.received += n;
        co_return bytes;
    }
}

// -- the lane -----------------------------------------------------------------

// What ended a unit early.
using UnitEnd = std::variant<AttemptFailure, LaneStop>;

AttemptFailure checkpoint_failure(const checkpoint::CheckpointResult& result) {
    if (std::holds_alternative<download_http::FileOutcome>(result)) {
        return AttemptFailure::local(
            LocalFailureCode::PartialWrite,
            std::string(download_http::as_str(std::get<download_http::FileOutcome>(result))));
    }
    return AttemptFailure::local(LocalFailureCode::ProgressNotSaved,
                                 std::get<persistence::StoreError>(result).message());
}

bool checkpoint_ok(const checkpoint::CheckpointResult& result) {
    return std::holds_alternative<checkpoint::Written>(result) ||
           std::holds_alternative<checkpoint::NothingToWrite>(result);
}

asio::awaitable<checkpoint::CheckpointResult> write_checkpoint(AttemptState& state) {
    co_return co_await checkpoint::write_unit_checkpoint(
        state.work, state.config.download_id, state.plan.generation, state.context.store,
        state.context.blocking, state.file, state.now());
}

// Publishes a snapshot when the publication interval allows it.
asio::awaitable<void> maybe_publish(AttemptState& state) {
    const auto now = state.now();
    if (!state.progress->claim_publication(now)) co_return;
    co_await progress::publish(state.progress, now, state.config.earlier_transfer_ms,
                               state.context.sink);
}

// Drains the accepted range into the file from `position`: slices of at
// most one grant, each written at its place before the position moves, so
// the work table (and a checkpoint) never runs ahead of the disk.
asio::awaitable<std::optional<UnitEnd>> drain_range(AttemptState& state, std::uint32_t lane,
                                                    const PlanUnit& unit, LaneBody& body,
                                                    std::int64_t& position, const Tokens& tokens) {
    for (;;) {
        auto read = co_await read_lane_body(body, tokens, state.context.limits.body_chunk);
        if (auto* stop = std::get_if<LaneStop>(&read)) co_return *stop;
        if (auto* failure = std::get_if<SegmentFailure>(&read)) co_return attempt_failure(*failure);
        if (std::holds_alternative<BodyEnd>(read)) co_return std::nullopt;
        auto& bytes = std::get<http_client::Bytes>(read);
        state.progress->note_body(state.now());

        std::size_t offset = 0;
        while (offset < bytes.size()) {
            const auto want =
                std::min<std::uint64_t>(bytes.size() - offset, download_http::bandwidth::max_grant);
            std::optional<std::uint64_t> grant;
            auto granting = download_http::bandwidth::acquire(state.context.limiter,
                                                              state.config.download_id, lane, want);
            auto raced =
                co_await race(store_into(std::move(granting), grant), tokens, std::nullopt);
            if (auto* stop = std::get_if<LaneStop>(&raced)) co_return *stop;
            const auto n = static_cast<std::int64_t>(std::min<std::uint64_t>(*grant, want));
            if (position < unit.start || position + n > unit.end) {
                co_return AttemptFailure::transfer(
                    DownloadError::of(DownloadError::Kind::DiskWrite));
            }
            std::span<const std::byte> slice(bytes.data() + offset, static_cast<std::size_t>(n));
            auto write = [file = state.file, position, slice] {
                return file.write_all_at(position, slice);
            };
            const auto written =
                co_await runtime::spawn_blocking(state.context.blocking, std::move(write));
            if (written != FileOutcome::Success) {
                co_return AttemptFailure::local(LocalFailureCode::PartialWrite,
                                                std::string(download_http::as_str(written)));
            }
            offset += static_cast<std::size_t>(n);
            position += n;
            state.progress->add_bytes(static_cast<std::uint64_t>(n));
            if (state.metrics) {
                state.metrics->record_bytes(lane, unit.index,
                                            static_cast<std::uint64_t>(position - n),
                                            static_cast<std::uint64_t>(position), state.now());
            }
            co_await maybe_publish(state);
            if (position < unit.end) {
                state.work.advance(unit.index, static_cast<std::uint64_t>(position));
                if (state.work.begin_checkpoint_if_due(state.now())) {
                    auto result = co_await write_checkpoint(state);
                    state.work.end_checkpoint();
                    if (!checkpoint_ok(result)) co_return checkpoint_failure(result);
                }
            }
        }
    }
}

// One unit, claimed by `lane`: nothing when it is complete.
asio::awaitable<std::optional<UnitEnd>> fetch_unit(AttemptState& state, std::uint32_t lane,
                                                   const PlanUnit& unit, const Tokens& tokens) {
    const auto next = state.work.next_offset(unit.index);
    if (!next) co_return AttemptFailure::local(LocalFailureCode::Inconsistent, "unknown unit");
    auto position = static_cast<std::int64_t>(*next);
    if (position >= unit.end) co_return std::nullopt;

    auto range = protocol::unit_range(unit.start, unit.end, position, state.plan.expected_total);
    if (!range) co_return attempt_failure(SegmentFailure::protocol(range.error()));
    if (state.metrics) state.metrics->request_dispatched(lane, unit.index, state.now());
    auto opened = co_await open_lane_range(state, *range, tokens);
    const auto finish_request = [&] {
        if (state.metrics) state.metrics->request_finished(lane, unit.index);
    };
    if (auto* stop = std::get_if<LaneStop>(&opened)) {
        finish_request();
        co_return *stop;
    }
    if (auto* failure = std::get_if<SegmentFailure>(&opened)) {
        finish_request();
        co_return attempt_failure(*failure);
    }
    auto& body = std::get<LaneBody>(opened);
    if (state.metrics) state.metrics->response_validated(lane, unit.index, state.now());

    auto drained = co_await drain_range(state, lane, unit, body, position, tokens);
    finish_request();
    if (drained) co_return drained;
    if (position != unit.end) {
        co_return AttemptFailure::transient(DownloadError::of(DownloadError::Kind::UnexpectedEof));
    }
    mark_unit(state.claims, unit.index, UnitState::Written, lane);
    state.work.advance(unit.index, static_cast<std::uint64_t>(unit.end));
    state.progress->note_body(state.now());
    if (state.work.has_unflushed()) {
        auto result = co_await write_checkpoint(state);
        if (!checkpoint_ok(result)) co_return checkpoint_failure(result);
    }
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> run_lane(std::uint32_t lane, std::shared_ptr<AttemptState> state,
                               StopToken retire) {
    const Tokens tokens{state->context.stop.token, state->abort, retire};
    for (;;) {
        if (state->abort.is_set()) co_return;
        if (state->context.stop.token.is_set()) {
            close_claims(state->claims);
            co_return;
        }
        if (retire.is_set()) co_return;
        auto claimed = claim_unit(state->claims, lane);
        if (!claimed) co_return;
        auto known = state->units_by_index.find(*claimed);
        if (known == state->units_by_index.end()) {
            release_unit(state->claims, *claimed);
            fail_attempt(*state, AttemptFailure::local(LocalFailureCode::Inconsistent,
                                                       "a claimed unit the plan does not know"));
            co_return;
        }
        const PlanUnit unit = known->second;
        if (state->metrics) state->metrics->lane_started(lane, state->now());
        state->context.live->active_segments.fetch_add(1);
        auto ended = co_await fetch_unit(*state, lane, unit, tokens);
        state->context.live->active_segments.fetch_sub(1);
        if (state->metrics) state->metrics->lane_stopped(lane, state->now());

        if (!ended) {
            mark_unit(state->claims, unit.index, UnitState::Done, lane);
            bool wake = false;
            {
                std::lock_guard lock(state->claims.mutex);
                if (state->claims.claims_open && !state->claims.lanes_may_be_added) {
                    state->claims.lanes_may_be_added = true;
                    wake = true;
                }
            }
            if (wake) state->wake.notify_all();
            continue;
        }
        release_unit(state->claims, unit.index);
        if (auto* stop = std::get_if<LaneStop>(&*ended)) {
            switch (*stop) {
                case LaneStop::Retired:
                    co_return;
                case LaneStop::Stopped:
                    close_claims(state->claims);
                    [[fallthrough]];
                case LaneStop::Aborted:
                    fail_attempt(*state, AttemptFailure::stopped());
                    co_return;
            }
        }
        auto& failure = std::get<AttemptFailure>(*ended);
        if (failure.kind() == AttemptFailure::Kind::TransientTransferFailure) {
            record_failure(*state, std::move(failure));
            std::lock_guard lock(state->claims.mutex);
            state->claims.lanes_may_be_added = false;
        } else {
            fail_attempt(*state, std::move(failure));
        }
        co_return;
    }
}

}  // namespace segmented::executor
