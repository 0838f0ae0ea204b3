/*
 * Probes addresses over the network and turns the answers into what intake shows: a verified row
 * with name, size and rename preview, or a classification of a collected link. Both coroutines
 * parse the address first, hold a semaphore permit only around the probe, and fall back to what
 * the address alone tells when the probe fails. Classification prefers a specific declared media
 * type and otherwise judges by the address.
 */
#include "service/intake_probe.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "commands/command_error.hpp"
#include "download_core/response_headers.hpp"
#include "download_core/response_name.hpp"
#include "download_core/source_url.hpp"
#include "platform/files.hpp"
#include "runner/file_name.hpp"

namespace service {
namespace {

namespace kinds = download_core::presentation_kind;
using contract::Candidacy;
using contract::ClassifiedBy;
using download_core::DispositionKind;
using download_core::PresentationKind;

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

PresentationKind kind_of_address(std::string_view address) {
    return kinds::classify(std::nullopt, address);
}

bool is_generic_or_absent(std::optional<std::string_view> media_type) {
    return !media_type || kinds::is_generic_media_type(*media_type);
}

// Sizes are signed on our side, so a length above the int64 maximum becomes "unknown" instead of
// wrapping to a negative number.
std::optional<std::int64_t> as_size(std::optional<std::uint64_t> length) {
    if (!length || *length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return static_cast<std::int64_t>(*length);
}

}  // namespace

namespace {
// A plain coroutine rather than a capturing lambda: its frame owns the client.
asio::awaitable<ProbeResult> probe_once(download_probe::http_probe::ProbeClient client,
                                        whatwg::Url url) {
    co_return co_await download_probe::http_probe::probe(std::move(client), std::move(url),
                                                         std::nullopt);
}
}  // namespace

// The lambda is not mutable, so each call copies the stored client into a new coroutine frame. The
// returned function can therefore be called repeatedly, and a running probe does not depend on the
// lambda staying alive.
ProbeFn probe_with(download_probe::http_probe::ProbeClient client) {
    return [client = std::move(client)](whatwg::Url url) {
        return probe_once(client, std::move(url));
    };
}

// The candidate is taken by value, but the context is a reference held across suspensions: the
// caller must keep it alive until the coroutine ends. A failed probe still yields a full row; only
// an address that does not parse returns early, with a rejection.
asio::awaitable<contract::VerifyRow> verify_candidate_task(BatchIntakeCandidate candidate,
                                                           std::size_t position,
                                                           const VerifyContext& context) {
    contract::VerifyRow row;
    row.id = candidate.id;
    auto parsed = download_core::parse_source_url(candidate.url);
    if (!parsed) {
        row.url = candidate.url;
        row.rejection = commands::from_core_error(parsed.error());
        co_return row;
    }
    row.url = download_core::display_url(*parsed);

    // Named as the download will name it; a failed or refused probe leaves
    // the address's own name.
    download_core::probe::ProbeReport named;
    named.final_url = *parsed;
    bool suggested = false;
    {
        auto permit = co_await context.probes.acquire();
        auto report = co_await context.probe(*parsed);
        permit.release();  // the probe has ended; naming needs no permit
        row.probed = true;
        if (report) {
            // The status is kept for error answers too, while size and suggested name are taken
            // from a 2xx answer only, since an error page's headers describe the error page.
            row.status = report->status;
            if (is_success(report->status)) {
                row.size_bytes = as_size(report->content_length);
                suggested = report->suggested_filename.has_value();
                // The move comes last because the size and the suggested name are read from the
                // report above.
                named = std::move(*report);
            }
        }
    }
    row.filename_provisional = !suggested;
    row.filename = download_core::name_response(named, *parsed, std::nullopt,
                                                download_core::CaptureBrowser::None)
                       .name;

    if (context.mask) {
        // Turns the zero-based position into a one-based number. The clamp to the maximum minus
        // one comes before the addition, so position 0 gives 1 and a huge position gives
        // 4294967295 instead of wrapping to 0.
        const auto number = static_cast<std::uint32_t>(
            std::min<std::size_t>(position, std::numeric_limits<std::uint32_t>::max() - 1) + 1);
        auto tokens = download_core::MaskContext::create(*parsed, *row.filename, candidate.text,
                                                         number, context.stamp);
        row.rename_preview = context.mask->render(tokens);
        row.rename_unavailable = context.mask->missing_inputs(tokens);
    }

    // The occupied check looks at the name the user would end up with: the rendered preview if
    // there is one, else the plain file name.
    const auto intended = row.rename_preview ? *row.rename_preview : *row.filename;
    auto target =
        std::filesystem::path(context.download_folder) / runner::sanitize_file_name(intended);
    // Any entry holds the name, a link leading nowhere too: the download's
    // naming looks without following links.
    auto look = [target] { return platform::symlink_metadata(target).has_value(); };
    try {
        row.destination_occupied = co_await runtime::spawn_blocking(context.pool, std::move(look));
    } catch (...) {
        row.destination_occupied = false;  // an error of any kind counts as free
    }
    co_return row;
}

// The order of the tests decides. An attachment counts as a download even when it is HTML; HTML
// without that is a page; another specific media type is a download; a generic or missing type
// leaves the address to decide.
Candidacy candidacy_of_response(std::string_view address,
                                std::optional<std::string_view> media_type,
                                DispositionKind disposition) {
    if (disposition == DispositionKind::Attachment) return Candidacy::LikelyDownload;
    if (media_type) {
        auto essence = download_core::probe::media_essence(*media_type);
        if (essence && download_core::probe::is_html_essence(*essence))
            return Candidacy::PageNavigation;
    }
    if (!is_generic_or_absent(media_type)) return Candidacy::LikelyDownload;
    return kind_of_address(address) == PresentationKind::Unknown ? Candidacy::Unknown
                                                                 : Candidacy::LikelyDownload;
}

// Kind and source of the kind are set together: a specific media type is classified without the
// address, and a generic or absent one is ignored in favour of the address.
CandidateClassification CandidateClassification::from_response(
    std::string_view address, std::optional<std::uint64_t> content_length,
    std::optional<std::string_view> media_type, DispositionKind disposition) {
    CandidateClassification out;
    if (!is_generic_or_absent(media_type)) {
        out.kind = kinds::classify(media_type, std::nullopt);
        out.classified_by = ClassifiedBy::Declared;
    } else {
        out.kind = kind_of_address(address);
        out.classified_by = ClassifiedBy::InferredFromExtension;
    }
    out.size_bytes = as_size(content_length);
    out.candidacy = candidacy_of_response(address, media_type, disposition);
    return out;
}

// Sets the kind alone and leaves candidacy at its default: after an error status, a promising
// extension is not enough to call the link a likely download.
CandidateClassification CandidateClassification::from_error_status(std::string_view address) {
    CandidateClassification out;
    out.kind = kind_of_address(address);
    return out;
}

CandidateClassification CandidateClassification::from_url(std::string_view address) {
    CandidateClassification out;
    out.kind = kind_of_address(address);
    out.candidacy =
        out.kind == PresentationKind::Unknown ? Candidacy::Unknown : Candidacy::LikelyDownload;
    return out;
}

// Both the probe function and the semaphore are held by reference across suspensions and must
// outlive the coroutine. Failures never surface as errors here; each path ends in some
// classification.
asio::awaitable<CandidateClassification> collect_probe_task(CollectedLink link,
                                                            const ProbeFn& probe,
                                                            const runtime::Semaphore& probes) {
    // Without a resolved address the raw reference is all there is to classify, so its extension
    // still counts.
    if (!link.address) co_return CandidateClassification::from_url(link.reference);
    if (!link.probe) co_return CandidateClassification::from_url(*link.address);
    auto parsed = download_core::parse_source_url(*link.address);
    if (!parsed) co_return CandidateClassification::from_url(*link.address);

    auto permit = co_await probes.acquire();
    auto report = co_await probe(*parsed);
    permit.release();
    if (!report) co_return CandidateClassification::from_url(*link.address);
    if (!is_success(report->status))
        co_return CandidateClassification::from_error_status(*link.address);
    // The view points into the report, which lives in this frame until the classification has been
    // built.
    std::optional<std::string_view> media_type;
    if (report->content_type) media_type = *report->content_type;
    co_return CandidateClassification::from_response(*link.address, report->content_length,
                                                     media_type, report->disposition);
}

}  // namespace service
