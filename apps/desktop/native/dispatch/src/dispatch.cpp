/*
 * Places each admitted download on an executor and runs it there to its end. dispatch picks a
 * dispatcher in turn and spawns one coroutine: the refusal, a fresh attempt whose first step has
 * already run, or a run that, for a resume, checks the row, the partial file and a new probe
 * before handing over to the transfer. Inside the coroutines, store and file work goes through off
 * to the blocking pool, so that the network threads do not wait on it. The registry guard moves
 * into the coroutine, which awaits end_steps last to release it.
 */
#include "dispatch/dispatch.hpp"

#include "contract/events.hpp"
#include "download_core/response_name.hpp"
#include "download_http/proxy_client.hpp"
#include "persistence/captures.hpp"
#include "persistence/listing.hpp"
#include "persistence/plans.hpp"
#include "persistence/status.hpp"
#include "platform/files.hpp"
#include "runner/file_name.hpp"
#include "runtime/log.hpp"
#include "runtime/panic.hpp"
#include "runtime/runtime.hpp"

namespace dispatch {

using download_core::DownloadStatus;
using transfer::ProbeWait;

namespace {

constexpr std::string_view kProxyRefusal = proxy::unusable_setup_advice;

// The callers' lambdas capture locals by reference, so the result has to be awaited while those
// locals are still alive; the lambda itself is moved or copied in.
template <class F>
auto off(const Dispatcher& d, F f) {
    return runtime::spawn_blocking(d.services.blocking, std::move(f));
}

asio::awaitable<void> forget_caches(const Dispatcher& d, const DownloadId& id) {
    // Most downloads have nothing cached: no row to read for them.
    if (!d.contexts->holds(id) && !d.names->holds(id)) co_return;
    auto read = [&] { return d.services.store.run(persistence::get_download, id); };
    auto row = co_await off(d, read);
    // Canceled and Completed are the only states that drop the data. A failed or interrupted
    // download keeps its name and credentials for a later attempt, and so does one whose row
    // cannot be read.
    if (row &&
        (row->status == DownloadStatus::Completed || row->status == DownloadStatus::Canceled)) {
        browser_integration::forget_capture_context(*d.contexts, id);
        d.names->remove(id);
    }
}

// A pending cancel, caches of a finished download, the registration, the
// wake-up: in this order.
asio::awaitable<void> end_steps(const Dispatcher& d, registry::ActiveGuard& guard) {
    const DownloadId id = guard.id();
    auto cancel = [&] { carry_out_cancel(d, id); };
    // Read once: when it is true the cancel is carried out here and the release_unless_canceled
    // check below is skipped, so one cancel is not carried out twice.
    const bool pending = registry::cancel_requested(guard.control());
    if (pending) co_await off(d, cancel);
    co_await forget_caches(d, id);
    // One that came just now: the registration is let go only without one,
    // so a later cancel finds no run and is carried out by its command.
    if (!pending && !guard.release_unless_canceled()) {
        co_await off(d, cancel);
        // The first pass may have seen a row that was not yet canceled and kept its caches, so
        // they are looked at again after the late cancel.
        co_await forget_caches(d, id);
    }
    // Reached on every path, also after release_unless_canceled has already let the registration
    // go.
    guard.release();
    // Notified last, so that the pass it wakes finds this registration gone.
    if (d.limits) d.limits->wake.notify();
}

// The resume branch; every way out leaves a durable state.
asio::awaitable<void> resume(const Dispatcher& d, const DownloadId& id,
                             std::optional<download_core::CaptureCredentials> credentials,
                             registry::ControlReceiver& signals) {
    runtime::ControlReceiver& control = signals.channel();
    const auto& services = d.services;
    const run_status::RunContext run{services.store, *services.events};
    auto read = [&] { return services.store.run(persistence::get_download, id); };
    auto row = co_await off(d, read);
    // The row must still be as the claim left it. With any other status, something else has moved
    // the download on, and nothing is written over that.
    if (!row || row->status != DownloadStatus::Probing) co_return;
    const auto expected = row->expected_size;
    auto refuse = [&](DownloadStatus status, std::string message) {
        // Status and message are captured by value: refuse has returned, and its parameters are
        // gone, by the time the pool runs this. The references point into the frame of resume,
        // which is waiting.
        auto write = [&run, &id, expected, status, message] {
            run_status::set_status(run, id, expected, status, message);
        };
        return off(d, std::move(write));
    };

    // Stays empty when there is no destination, no partial file, or something other than a file at
    // that path; all of these end in the same refusal.
    std::optional<std::int64_t> on_disk;
    // A stored plan counts its own bytes: a segmented file's length reaches
    // past the gaps its lanes have not filled yet.
    bool planned = false;
    std::string partial;
    if (row->destination && !row->destination->empty()) {
        partial = runner::part_path(*row->destination);
        auto inspect = [&] {
            // A plan that cannot be read counts as none, and the file's length is then taken as
            // the bytes held.
            planned =
                services.store.run(persistence::load_plan, id).value_or(std::nullopt).has_value();
            return platform::symlink_metadata(partial);
        };
        auto meta = co_await off(d, inspect);
        if (meta && meta->kind == platform::EntryKind::File) on_disk = meta->size;
    }
    if (!on_disk) {
        co_await refuse(DownloadStatus::Interrupted,
                        "the partial file is missing; retry from the beginning");
        co_return;
    }
    // A strong ETag comes first, then Last-Modified. A weak W/"a" stored with the date "Mon" gives
    // "Mon"; without a date it gives nothing.
    const auto validator = resume_validator(row->source_validators);
    // A retry that came due by itself cannot continue bytes it has no
    // validator for, nor could any later one: it starts the file over
    // (a resume the user asks for is refused, and says to retry).
    const bool start_over = !validator && row->retry_attempt > 0;
    if (!validator && !start_over) {
        co_await refuse(DownloadStatus::Interrupted,
                        "this download cannot be safely resumed; retry from the beginning");
        co_return;
    }
    // Passes on the partial file's path, which is known here; carry_out_cancel has none to give.
    auto cancel = [&] {
        transfer::cancel_and_announce(services, id, std::filesystem::path(partial));
    };
    if (registry::cancel_requested(signals)) {
        co_await off(d, cancel);
        co_return;
    }
    // Announces the resume with the byte count already stored, so progress does not drop to zero
    // during the probe. A false result ends the run without further writes.
    auto probing = [&] {
        return run_status::record_status(run, id, expected, DownloadStatus::Probing,
                                         row->downloaded_bytes);
    };
    const bool probing_written = co_await off(d, probing);
    if (!probing_written) co_return;

    auto probed =
        co_await transfer::probe_under_control(services, row->original_url, credentials, control);
    if (probed.wait == ProbeWait::Canceled) {
        co_await off(d, cancel);
        co_return;
    }
    if (probed.wait == ProbeWait::Closed) {
        co_await refuse(DownloadStatus::Interrupted, "the download was interrupted");
        co_return;
    }
    // Read only after Canceled and Closed have left above. It holds either the server's report,
    // whatever its HTTP status, or a probe error.
    const auto& result = *probed.result;
    if (!result || !result->is_success_with_content()) {
        const auto error = result ? download_http::DownloadError::http_status(
                                        result->status, result->retry_after_ms)
                                  : transfer::probe_as_transfer_error(result.error());
        const std::string text = result
                                     ? "the server returned HTTP " + std::to_string(result->status)
                                     : result.error().message();
        // A retry is offered first, and only when none is scheduled does the row become
        // Interrupted. A 503 with a Retry-After of 45 seconds waits until 45,000 ms after the
        // clock's time; a 404 ends with "the server returned HTTP 404".
        auto offer = [&] {
            if (retry::schedule_retry(run, id, {error, DownloadStatus::Probing, expected, {}},
                                      services.clock))
                return;
            run_status::set_status(run, id, expected, DownloadStatus::Interrupted, text);
        };
        co_await off(d, offer);
        co_return;
    }
    const auto& report = *result;
    // Asked again because a cancel can arrive after the probe has finished, when the probe no
    // longer reports it.
    if (registry::cancel_requested(signals)) {
        co_await off(d, cancel);
        co_return;
    }
    auto browser = [&] {
        return services.store.run(persistence::capture_browser_for_download, id);
    };
    const auto captured = co_await off(d, browser);
    // Only a Safari capture is refused for a page. With another browser, no capture or a failed
    // lookup, the resume goes on.
    if (captured && *captured && download_core::is_safari(**captured) && report.is_page_like()) {
        runtime::log::Event("qel_desktop_lib::dispatch", runtime::log::Level::Info,
                            "the resumed response is a page the browser would display, not a file")
            .field("status", report.status)
            .emit();
        co_await refuse(
            DownloadStatus::Interrupted,
            "This link opened a web page instead of a file. Open it in your browser to continue.");
        co_return;
    }
    const auto& stored = row->source_validators;
    // A stored ETag decides alone and the date counts only without one. Weak tags are compared
    // too, although they cannot validate a range: W/"v1" against W/"v2" means changed even when
    // the date is the same. With neither stored, only the size is left to compare.
    bool unchanged = true;
    if (stored.etag)
        unchanged = report.etag == stored.etag;
    else if (stored.last_modified)
        unchanged = report.last_modified == stored.last_modified;
    // Sizes are compared only when both are known: 9000 from the server against a stored 9001
    // means another file, even under the same ETag.
    if (report.content_length && expected &&
        static_cast<std::int64_t>(*report.content_length) != *expected)
        unchanged = false;
    if (!unchanged) {
        co_await refuse(DownloadStatus::SourceChanged,
                        "the file on the server changed; retry from the beginning");
        co_return;
    }
    // The server's length wins; the stored size fills in when the answer names none. If both are
    // missing, the space check is skipped.
    const std::optional<std::int64_t> total =
        report.content_length
            ? std::optional<std::int64_t>(static_cast<std::int64_t>(*report.content_length))
            : expected;
    // This is the count shown and stored as progress. With a plan the row's count is used, since
    // the file's length would include gaps.
    const std::int64_t held_bytes = planned ? row->downloaded_bytes : *on_disk;
    if (total) {
        const std::filesystem::path destination(*row->destination);
        const auto folder = destination.has_parent_path() ? destination.parent_path() : destination;
        const std::int64_t held = start_over ? 0 : *on_disk;
        // Asks only for what is still to come: 9000 in total with 3000 on disk needs 6000, while a
        // start over needs all 9000. The lower bound of 0 covers a partial file longer than the
        // total.
        auto space = [&] {
            if (run_status::has_free_space(services.free_space, folder,
                                           std::max<std::int64_t>(0, *total - held)))
                return true;
            run_status::record_disk_full(run, id, total, held_bytes);
            return false;
        };
        const bool space_written = co_await off(d, space);
        if (!space_written) co_return;
    }
    const std::int64_t from = start_over ? 0 : *on_disk;
    // A start over announces 0 bytes before the transfer begins, so the row agrees with the offset
    // the request starts from.
    auto downloading = [&] {
        return run_status::record_status(run, id, total, DownloadStatus::Downloading,
                                         start_over ? 0 : held_bytes);
    };
    const bool downloading_written = co_await off(d, downloading);
    if (!downloading_written) co_return;
    transfer::TransferRequest request{total, partial,          *row->destination, credentials,
                                      id,    report.final_url, validator,         from};
    // A retry that came due by itself (a resume asked for by the user
    // starts a new cycle): a server that sends the whole file again cannot
    // continue it, so it starts over rather than fail where every later
    // retry would too.
    request.restart_if_range_ignored = row->retry_attempt > 0;
    request.expect_file = transfer::probe_saw_file(report);
    // Carries the earlier runs' duration and peak speed into this one; a missing or negative
    // duration counts as 0.
    transfer::Stored kept{std::max<std::int64_t>(0, row->transfer_duration_ms.value_or(0)),
                          row->peak_speed_bps, row->source_validators, expected};
    // Starting over (from byte 0, over one stream: a resume without a plan
    // never enters the segmented engine), the answer's validators are
    // stored afresh.
    if (start_over) kept.validators.reset();
    // A start over stores again what the download had: no progress.
    if (start_over)
        kept.held_bytes.reset();
    else
        kept.held_bytes = held_bytes;
    co_await transfer::execute_transfer(services, std::move(request), row->original_url, control,
                                        std::move(kept), true);
}

}  // namespace

// Interrupted is not among the ends listed here, so a run that was refused just as its cancel
// arrived still becomes Canceled. A row that cannot be read is left alone.
void carry_out_cancel(const Dispatcher& d, const DownloadId& id) {
    auto row = d.services.store.run(persistence::get_download, id);
    if (!row || row->status == DownloadStatus::Completed || row->status == DownloadStatus::Failed ||
        row->status == DownloadStatus::Canceled)
        return;
    transfer::cancel_and_announce(d.services, id, std::nullopt);
}

asio::awaitable<void> refuse_download(std::shared_ptr<const Dispatcher> dispatcher,
                                      registry::ActiveGuard guard) {
    const Dispatcher& d = *dispatcher;
    const DownloadId id = guard.id();
    auto refuse = [&] {
        const auto& store = d.services.store;
        (void)store.run(persistence::set_last_error, id,
                        std::optional<std::string>(std::string(kProxyRefusal)));
        (void)store.run(persistence::set_status, id, DownloadStatus::Interrupted);
        // The event is built from the row read back after both writes, so listeners get what is
        // stored; if the read fails, none is sent.
        if (auto row = store.run(persistence::get_download, id))
            command_bus::send(*d.services.events, contract::kDownloadUpdateEvent,
                              contract::command_update(*row, row->status));
    };
    co_await off(d, refuse);
    co_await end_steps(d, guard);
}

// Dispatch brings only resumes here, since its fresh downloads go to run_started. The shared
// pointer is taken by value so that the coroutine's frame keeps the dispatcher alive while `d`
// refers to it across suspensions.
asio::awaitable<void> run_download(std::shared_ptr<const Dispatcher> dispatcher, QueueIntent intent,
                                   registry::ActiveGuard guard) {
    const Dispatcher& d = *dispatcher;
    const DownloadId id = guard.id();
    auto credentials = browser_integration::capture_context_if_fresh(*d.contexts, id);
    runtime::ControlReceiver& control = guard.control().channel();
    if (intent == QueueIntent::Fresh) {
        auto name = d.names->get(id);
        co_await transfer::run_attempt(d.services, id, d.default_folder, std::move(credentials),
                                       std::move(name), control);
    } else {
        co_await resume(d, id, std::move(credentials), guard.control());
    }
    co_await end_steps(d, guard);
}

namespace {

// A fresh attempt whose first step already ran.
asio::awaitable<void> run_started(std::shared_ptr<const Dispatcher> dispatcher,
                                  std::optional<download_core::DownloadRecord> row,
                                  registry::ActiveGuard guard) {
    const Dispatcher& d = *dispatcher;
    // Without a row the first step left nothing to continue, but end_steps below must still run,
    // or a pending cancel would be lost and the scheduler not woken.
    if (row) {
        const DownloadId id = guard.id();
        auto credentials = browser_integration::capture_context_if_fresh(*d.contexts, id);
        auto name = d.names->get(id);
        co_await transfer::continue_attempt(d.services, std::move(*row), d.default_folder,
                                            std::move(credentials), std::move(name),
                                            guard.control().channel());
    }
    co_await end_steps(d, guard);
}

}  // namespace

void dispatch(std::shared_ptr<const Dispatcher> dispatcher, DownloadId id, QueueIntent intent,
              registry::ActiveGuard guard, std::optional<download_core::DownloadRecord> claimed) {
    (void)id;  // the guard carries it
    if (!dispatcher->shards.empty()) {
        // With two shards the counter runs modulo 3: 0 keeps this dispatcher, 1 takes shards[0], 2
        // takes shards[1], 3 is this one again. Relaxed order is enough, as only the count itself
        // is shared.
        const std::size_t at = dispatcher->next_shard->fetch_add(1, std::memory_order_relaxed) %
                               (dispatcher->shards.size() + 1);
        if (at != 0) dispatcher = dispatcher->shards[at - 1];
    }
    // Copied before the calls below move the dispatcher: argument evaluation order is not fixed,
    // so reading it within the same call could find an empty pointer.
    auto executor = dispatcher->executor;
    if (!dispatcher->network_usable) {
        runtime::spawn(executor, refuse_download(std::move(dispatcher), std::move(guard)));
        return;
    }
    if (intent == QueueIntent::Fresh) {
        // The scheduler admits on the blocking pool: the attempt's first
        // step runs here rather than in a trip of its own from the task.
        std::optional<download_core::DownloadRecord> row;
        try {
            row = transfer::start_attempt(dispatcher->services, guard.id(),
                                          guard.control().channel(), std::move(claimed));
        } catch (...) {
            // As a task that threw: a panic, its registration released.
            runtime::report_panic(std::current_exception());
            return;
        }
        runtime::spawn(executor,
                       run_started(std::move(dispatcher), std::move(row), std::move(guard)));
        return;
    }
    runtime::spawn(executor, run_download(std::move(dispatcher), intent, std::move(guard)));
}

}  // namespace dispatch
