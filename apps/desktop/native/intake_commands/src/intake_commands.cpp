/*
 * Carries out the intake commands as blocking calls: each checks its input, starts coroutines on
 * the state's executor where it needs the network, and waits for their futures. Verifying a batch
 * and classifying collected links spawn one task per item around a shared context and gather the
 * results in input order. A single link check and a page fetch wait for one coroutine each.
 * Refusals are returned as error values, with the lower layers' errors translated into command
 * errors on the way. Previewing names is plain computation on the calling thread.
 */
#include "intake_commands/intake_commands.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/command_error.hpp"
#include "commands/refusals.hpp"
#include "download_core/rename_mask.hpp"
#include "download_core/source_url.hpp"
#include "download_core/text.hpp"
#include "download_probe/html_fetch.hpp"
#include "download_probe/html_links.hpp"
#include "runtime/runtime.hpp"
#include "service/intake_probe.hpp"

namespace intake_commands {
namespace {

using commands::CommandError;
using download_probe::html_fetch::CollectedLinks;
using download_probe::html_fetch::ElementKind;
using download_probe::html_fetch::LinkProblem;
using download_probe::http_probe::ProbeError;

// A system clock set before 1970 gives a negative count, which is raised to 0.
std::int64_t stamp_now_ms() {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return since.count() < 0 ? 0 : since.count();
}

std::expected<download_core::RenameMask, CommandError> parse_mask(std::string_view text) {
    return commands::parse_rename_mask(text);
}

// Waits for every future before reading any, so no task outlives what it
// borrows even when one of them ended with an exception.
template <class T>
std::vector<T> gather(std::vector<std::future<T>>& futures) {
    for (auto& f : futures) f.wait();
    std::vector<T> out;
    out.reserve(futures.size());
    // Results come out in the order of the futures, which classify_links needs to pair them with
    // its links. A task's exception is rethrown here, when all the tasks have ended.
    for (auto& f : futures) out.push_back(f.get());
    return out;
}

// The shared pointer sits in this coroutine's frame, so the context passed on as a plain object
// stays alive until the awaited task is done.
asio::awaitable<contract::VerifyRow> verify_one(
    std::shared_ptr<const service::VerifyContext> context, service::BatchIntakeCandidate candidate,
    std::size_t position) {
    co_return co_await service::verify_candidate_task(std::move(candidate), position, *context);
}

// What the tasks of one collection have in common. It is made anew for each call, so two
// collections running at once do not share their probe permits.
struct CollectShared {
    service::ProbeFn probe;
    runtime::Semaphore probes{service::kProbesInFlight};
};

// Keeps the shared state alive in its own frame while the awaited task uses the probe function and
// the semaphore, as verify_one does for its context.
asio::awaitable<service::CandidateClassification> classify_one(
    std::shared_ptr<const CollectShared> shared, service::CollectedLink link) {
    co_return co_await service::collect_probe_task(std::move(link), shared->probe, shared->probes);
}

// The probe client is built from the network policy: an unusable one sends
// nothing, and a check under it says why rather than failing to connect.
bool network_usable(const IntakeState& state) {
    return state.probe_client.client.setup().kind() != proxy::ProxySetup::Kind::Unusable;
}

// Client and address are taken by value and moved on, so the task borrows nothing from the thread
// that waits for it.
asio::awaitable<std::expected<download_core::ProbeReport, ProbeError>> probe_once(
    download_probe::http_probe::ProbeClient client, whatwg::Url url) {
    co_return co_await download_probe::http_probe::probe(std::move(client), std::move(url),
                                                         std::nullopt);
}

asio::awaitable<std::expected<download_probe::html_fetch::FetchedPage, ProbeError>> fetch_once(
    download_probe::http_probe::ProbeClient client, whatwg::Url url) {
    co_return co_await download_probe::html_fetch::fetch_page(std::move(client), std::move(url));
}

// The switch has no default, so a compiler can warn when an element kind is added without a case.
// The return after it covers a value outside the enumeration.
contract::Provenance provenance_of(ElementKind element) {
    switch (element) {
        case ElementKind::Link:
            return contract::Provenance::Link;
        case ElementKind::Image:
            return contract::Provenance::Image;
        case ElementKind::Video:
            return contract::Provenance::Video;
        case ElementKind::Audio:
            return contract::Provenance::Audio;
        case ElementKind::Source:
            return contract::Provenance::SourceMedia;
    }
    return contract::Provenance::Link;
}

contract::CandidateExclusion exclusion_of(const LinkProblem& problem) {
    using Reason = contract::CandidateExclusion::Reason;
    contract::CandidateExclusion out;
    switch (problem.kind) {
        case LinkProblem::Kind::UnsupportedScheme:
            out.reason = Reason::UnsupportedScheme;
            // Only this reason carries a scheme; for the others the field keeps its initial value.
            out.scheme = problem.scheme;
            break;
        case LinkProblem::Kind::RelativeWithoutBase:
            out.reason = Reason::RelativeWithoutBase;
            break;
        case LinkProblem::Kind::Malformed:
            out.reason = Reason::Malformed;
            break;
        case LinkProblem::Kind::MissingHost:
            out.reason = Reason::MissingHost;
            break;
    }
    return out;
}

// Spawns a task for each link, including those without an address or beyond the probe budget, so
// that classes and links have the same length and one index serves both.
contract::CollectionResult classify_links(const IntakeState& state, CollectedLinks found) {
    auto shared = std::make_shared<CollectShared>();
    shared->probe = service::probe_with(state.probe_client);
    std::size_t budget = kCollectProbeBudget;
    std::vector<std::future<service::CandidateClassification>> futures;
    futures.reserve(found.links.size());
    for (const auto& link : found.links) {
        service::CollectedLink task_link;
        task_link.reference = link.raw;
        if (link.address) {
            task_link.address = link.url;
            // Only links with an address use up the budget. Of 100 links, 10 of them without an
            // address, the first 60 of the other 90 are marked for probing and 30 are not.
            if (budget > 0) {
                --budget;
                task_link.probe = true;
            }
        }
        // All tasks are spawned before any is waited for, so the network waits can overlap.
        futures.push_back(runtime::spawn(state.executor, classify_one(shared, std::move(task_link)),
                                         runtime::future_on(state.executor)));
    }
    auto classes = gather(futures);

    contract::CollectionResult result;
    result.beyond_bound = found.truncated;
    result.candidates.reserve(found.links.size());
    for (std::size_t i = 0; i < found.links.size(); ++i) {
        auto& link = found.links[i];
        const auto& kind = classes[i];
        contract::CollectedCandidate candidate;
        // The id is filled from link.url even when the link has no address, while candidate.url is
        // then left unset. Code that needs a usable address must look at url, not at id.
        candidate.id = link.url;
        if (link.address) candidate.url = link.url;
        candidate.reference = link.raw;
        candidate.text = link.label;
        candidate.provenance = provenance_of(link.element);
        candidate.size_bytes = kind.size_bytes;
        candidate.kind = kind.kind;
        candidate.classified_by = kind.classified_by;
        candidate.candidacy = kind.candidacy;
        if (link.problem) candidate.exclusion = exclusion_of(*link.problem);
        result.candidates.push_back(std::move(candidate));
    }
    return result;
}

}  // namespace

command_bus::Result<contract::VerifyReport> verify_intake(
    const IntakeState& state, const contract::VerifyIntakeRequest& request) {
    // Read once and copied, so all rows are checked against the same folder even if the setting
    // changes during the call.
    const std::string folder = state.download_folder();
    // Exactly 200 candidates pass and 201 are refused. The count comes before the mask, so an
    // oversized batch gets this error even when its mask is invalid too.
    if (request.candidates.size() > kMaxVerifyCandidates)
        return std::unexpected(
            CommandError::make("batch_too_large", "too many links to add at once"));
    std::optional<download_core::RenameMask> mask;
    // A request without a mask is valid and leaves the optional empty. One that does not parse
    // refuses the whole batch before any task starts.
    if (request.rename_mask) {
        auto parsed = parse_mask(*request.rename_mask);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        mask = std::move(*parsed);
    }
    // One context for the whole batch: the time is taken once, so rows checked seconds apart still
    // share the same stamp. The semaphore is created here as well and so belongs to this call
    // alone.
    auto context = std::make_shared<service::VerifyContext>(
        service::VerifyContext{.download_folder = folder,
                               .mask = mask,
                               .stamp = download_core::rename_mask::stamp_parts(stamp_now_ms()),
                               .probe = service::probe_with(state.probe_client),
                               .probes = runtime::Semaphore(service::kProbesInFlight),
                               .pool = state.pool});

    std::vector<std::future<contract::VerifyRow>> futures;
    futures.reserve(request.candidates.size());
    // The position handed on counts from zero, while preview_rename numbers its candidates from
    // one.
    for (std::size_t n = 0; n < request.candidates.size(); ++n) {
        const auto& c = request.candidates[n];
        futures.push_back(runtime::spawn(
            state.executor,
            verify_one(context, service::BatchIntakeCandidate{c.id, c.url, c.text}, n),
            runtime::future_on(state.executor)));
    }
    contract::VerifyReport report;
    // Rows stand in the order of the request's candidates, whichever check ended first. Nothing is
    // returned until the slowest one is done.
    report.rows = gather(futures);
    if (mask) report.provisional = mask->provisional_tokens();
    return report;
}

command_bus::Result<contract::RenamePreview> preview_rename(
    const contract::RenamePreviewRequest& request) {
    auto mask = parse_mask(request.mask);
    if (!mask) return std::unexpected(std::move(mask.error()));
    // Taken once before the loop, so a preview that crosses a second or midnight still shows one
    // time in all its rows.
    const auto parts = download_core::rename_mask::stamp_parts(stamp_now_ms());

    contract::RenamePreview preview;
    std::uint32_t n = 0;
    for (const auto& candidate : request.candidates) {
        // Numbers start at 1 and stop at the largest 32-bit value instead of wrapping to 0. With a
        // good, a bad and a good address, the two rows get the numbers 1 and 3.
        if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
        auto url = download_core::parse_source_url(candidate.url);
        if (!url) continue;  // no row, but the number is spent
        auto context = download_core::MaskContext::create(
            *url, download_core::file_name_from_url(*url), candidate.text, n, parts);
        // The last field is the duplicate mark, false for now, as it can be settled only when all
        // names are known.
        preview.rows.push_back(contract::RenamePreviewRow{candidate.id, mask->render(context),
                                                          mask->missing_inputs(context), false});
    }
    // The keys are views into the names held by preview.rows, so from here on no row may be added,
    // removed or renamed while the map is in use.
    std::unordered_map<std::string_view, std::size_t> seen;
    for (const auto& row : preview.rows) ++seen[row.name];
    // Marks every holder of a repeated name, the first one included: for the names a, b, a the
    // counts are 2 and 1, and both rows named a are marked.
    for (auto& row : preview.rows) row.duplicate = seen[row.name] > 1;
    preview.provisional = mask->provisional_tokens();
    return preview;
}

// The address and the network setup are checked before the gate, so a request that fails there
// never takes the permit, and it gets its own error even while another check is running.
command_bus::Result<contract::ProbeReportDto> probe_url(const IntakeState& state,
                                                        const contract::ProbeUrlRequest& request) {
    auto url = download_core::parse_source_url(request.url);
    if (!url) return std::unexpected(commands::from_core_error(url.error()));
    if (!network_usable(state)) return std::unexpected(commands::proxy_unusable_refusal());
    // Does not wait: without a free permit the request is refused below. The permit stays in scope
    // past the get(), so the gate is held for the whole check.
    auto permit = state.direct_probe_gate.try_acquire();
    if (!permit)
        return std::unexpected(CommandError::make(
            "probe_busy",
            "Another link check is already in progress. Wait for it to finish before starting "
            "a new one."));
    auto report = runtime::spawn(state.executor, probe_once(state.probe_client, *url),
                                 runtime::future_on(state.executor))
                      .get();
    if (!report) return std::unexpected(commands::probe_error_to_command_error(report.error()));
    return contract::probe_report_dto(*report);
}

// Both kinds of source end in the same list of links, which then goes through one classification.
// The first fetches its page; the second parses the markup it was given.
command_bus::Result<contract::CollectionResult> collect_links(
    const IntakeState& state, const contract::CollectLinksRequest& request) {
    CollectedLinks found;
    if (const auto* page = std::get_if<contract::CollectSource::PageUrl>(&request.source.arm)) {
        auto url = download_core::parse_source_url(page->url);
        if (!url) return std::unexpected(commands::from_core_error(url.error()));
        // Checked before the fetch, so an unusable proxy is reported as such and not as a failed
        // connection.
        if (!network_usable(state)) return std::unexpected(commands::proxy_unusable_refusal());
        auto fetched = runtime::spawn(state.executor, fetch_once(state.probe_client, *url),
                                      runtime::future_on(state.executor))
                           .get();
        if (!fetched)
            return std::unexpected(commands::probe_error_to_command_error(fetched.error()));
        // The base for the page's links is the fetched page's final_url, not the address that was
        // asked for.
        found =
            download_probe::html_fetch::collect_links_from_html(fetched->text, &fetched->final_url);
    } else {
        // The variant is taken to have just these two arms: with a third one, std::get would throw
        // here.
        const auto& pasted = std::get<contract::CollectSource::PastedHtml>(request.source.arm);
        // Pasted markup is held to a fetched page's limit: the parse runs on
        // the caller's thread, and its cost grows faster than the markup.
        if (pasted.html.size() > download_probe::html_fetch::kMaxPageBytes)
            return std::unexpected(commands::probe_error_to_command_error(
                ProbeError::html_too_large(download_probe::html_fetch::kMaxPageBytes)));
        std::optional<whatwg::Url> base;
        if (pasted.base_url) {
            const auto text = download_core::text::trim(*pasted.base_url);
            // A base that is blank after trimming counts as none, so "  " leads to a null base.
            // Any other text must parse, or the whole request is refused.
            if (!text.empty()) {
                auto parsed = download_core::parse_source_url(text);
                if (!parsed) return std::unexpected(commands::from_core_error(parsed.error()));
                base = std::move(*parsed);
            }
        }
        // With a null base a relative link has nothing to be resolved against; exclusion_of has a
        // reason of its own for that case.
        found = download_probe::html_fetch::collect_links_from_html(pasted.html,
                                                                    base ? &*base : nullptr);
    }
    // Markup the parser could not read within its memory or its time: too
    // large to inspect.
    if (found.beyond_memory || found.beyond_time)
        return std::unexpected(commands::probe_error_to_command_error(
            ProbeError::html_too_large(download_probe::html_fetch::kMaxPageBytes)));
    return classify_links(state, std::move(found));
}

// The handlers that need the state each hold a shared pointer to it, so it outlives the tasks they
// wait for. A handler owns its request and the command body only refers to it, which holds because
// the body returns after its tasks have ended.
void register_commands(command_bus::CommandBus& bus, std::shared_ptr<const IntakeState> state) {
    bus.add_request<contract::VerifyIntakeRequest>(
        "verify_intake",
        [state](contract::VerifyIntakeRequest request) { return verify_intake(*state, request); });
    bus.add_request<contract::RenamePreviewRequest>(
        "preview_rename",
        [](contract::RenamePreviewRequest request) { return preview_rename(request); });
    bus.add_request<contract::ProbeUrlRequest>(
        "probe_url",
        [state](contract::ProbeUrlRequest request) { return probe_url(*state, request); });
    bus.add_request<contract::CollectLinksRequest>(
        "collect_links",
        [state](contract::CollectLinksRequest request) { return collect_links(*state, request); });
}

}  // namespace intake_commands
