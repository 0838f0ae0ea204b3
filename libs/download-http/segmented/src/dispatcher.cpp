// The dispatcher: the entry decision, the segmented road raced with the
// control watcher, and the hand-back to the single-stream downloader.
#include "segmented/dispatcher.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <system_error>

#include "persistence/plans.hpp"
#include "runtime/stop.hpp"
#include "segmented/part_file.hpp"
#include "segmented/protocol.hpp"

namespace segmented {

namespace control {

asio::awaitable<void> await_change(runtime::ControlReceiver control,
                                   download_http::StopSignal signal) {
    if (download_http::request_stop(signal, control.borrow_and_update())) co_return;
    // Cancelled whenever the attempt returns first: that ends it without
    // throwing, and without touching the signal.
    std::error_code released;
    for (;;) {
        auto value = co_await control.changed(runtime::OnClose::Returns, released);
        if (released) co_return;
        if (!value) {
            download_http::close_stop_signal(signal);
            co_return;
        }
        if (download_http::request_stop(signal, *value)) co_return;
    }
}

}  // namespace control

namespace dispatcher {

namespace {

namespace hd = download_http::http_downloader;
using namespace asio::experimental::awaitable_operators;

struct EntryReads {
    std::expected<bool, persistence::StoreError> marked;
    std::expected<std::optional<download_core::DownloadPlan>, persistence::StoreError> plan;
    bool place_taken = false;  // looked at only where the shortcut below may apply
};

// A fresh start without a stored plan, whose partial file's place is free
// and whose size the engine never cuts, would leave the attempt as not
// eligible before any request or write: the single stream takes it at once,
// without the attempt's own reads and its control watcher. Most downloads
// are such small files. Only while the control value says run: a pending
// pause or cancel still goes the attempt's way.
bool never_cut(const TransferRequest& request) {
    const auto size = request.stream.expected_size;
    return request.resume == 0 && (!size || *size < protocol::kMinSegmentedSize);
}

bool declined_before_any_request(const TransferRequest& request, const EntryReads& reads) {
    if (!never_cut(request) || reads.place_taken || !reads.plan || *reads.plan) return false;
    // The caller's last steps are still to run: only the single stream holds
    // its answer for them (and hands a stop back to the caller untouched).
    if (request.stream.before_open) return true;
    return request.stream.control.borrow() == runtime::control_run;
}

// The attempt; when it returns, the watcher is told to end.
asio::awaitable<void> attempt_then_release(const TransferContext& context,
                                           SegmentedAttemptConfig config,
                                           download_http::StopSignal signal,
                                           std::optional<SegmentedAttemptOutcome>& out,
                                           runtime::StopSource watcher) {
    struct Release {
        runtime::StopSource source;
        ~Release() { source.request_stop(runtime::StopReason::Shutdown); }
    } release{std::move(watcher)};
    out.emplace(co_await context.segmented(std::move(config), std::move(signal)));
}

// The control watcher until it completes or the attempt has returned; once
// it completed the attempt goes on alone.
asio::awaitable<void> watch_control(runtime::ControlReceiver control,
                                    download_http::StopSignal signal, runtime::StopSource watcher) {
    runtime::StopScope scope(std::move(watcher));
    auto executor = co_await asio::this_coro::executor;
    auto watching = control::await_change(std::move(control), std::move(signal));
    auto bounded = [](runtime::StopScope& s, asio::awaitable<void> w) -> asio::awaitable<void> {
        (void)co_await s.wait(std::move(w));
    };
    auto task = bounded(scope, std::move(watching));
    co_await scope.run(executor, std::move(task));
}

}  // namespace

std::expected<Entry, std::string_view> decide_entry(
    const std::expected<bool, persistence::StoreError>& marked,
    const std::expected<std::optional<download_core::DownloadPlan>, persistence::StoreError>& plan,
    bool engine_available) {
    if (!marked || !plan) return std::unexpected(kUnavailableText);
    if (!plan->has_value()) {
        if (*marked) return std::unexpected(kNotResumableText);
        return Entry::Fresh;
    }
    if (!engine_available) return std::unexpected(kUnavailableText);
    return Entry::Resumed;
}

asio::awaitable<DispatchResult> run_transfer(download_core::DownloadId id, TransferContext context,
                                             TransferRequest request,
                                             download_http::StopSignal signal) {
    std::expected<EntryReads, persistence::StoreError> reads;
    if (request.known_fresh && request.resume == 0) {
        reads = EntryReads{false, std::nullopt, request.known_fresh->place_taken};
    } else {
        auto reading = [store = context.store, id, partial = request.stream.partial_path,
                        look = never_cut(request)] {
            auto read = store.read([&id](persistence::Connection& c)
                                       -> std::expected<EntryReads, persistence::StoreError> {
                return EntryReads{persistence::is_segmented(c, id), persistence::load_plan(c, id)};
            });
            if (read && look && read->plan && !*read->plan)
                read->place_taken = download_http::partial_place_taken(partial);
            return read;
        };
        reads = co_await runtime::spawn_blocking(context.blocking, std::move(reading));
    }
    if (!reads) co_return Refusal{std::string(kUnavailableText)};
    auto entry = decide_entry(reads->marked, reads->plan, context.segmented_engine_available);
    if (!entry) co_return Refusal{std::string(entry.error())};

    if (context.segmented_engine_available && !declined_before_any_request(request, *reads)) {
        AttemptInputs inputs{request.segmented_source.value_or(request.stream.source),
                             request.stream.partial_path,
                             request.stream.expected_size,
                             request.stream.credentials,
                             1,
                             request.resume,
                             request.stream.earlier_transfer_ms};
        auto config = attempt_config_defaults(id, std::move(inputs), true);

        std::optional<SegmentedAttemptOutcome> outcome;
        runtime::StopSource watcher;
        auto attempt = attempt_then_release(context, std::move(config), signal, outcome, watcher);
        auto watching = watch_control(request.stream.control, signal, watcher);
        co_await (std::move(attempt) && std::move(watching));
        if (!outcome) throw std::logic_error("the segmented attempt returns an outcome");
        if (outcome->kind() != SegmentedAttemptOutcome::Kind::NotEligible) {
            co_return SegmentedEnd{std::move(*outcome), download_http::stop_reason(signal)};
        }
    }
    if (context.downloader == nullptr) throw std::logic_error("a transfer needs its downloader");
    co_return co_await hd::download(*context.downloader, std::move(request.stream));
}

}  // namespace dispatcher
}  // namespace segmented
