// The per-item tasks of intake verification and link collection: one row
// of the verify report for a batch candidate, one classification for a
// collected link. Each command invocation makes one semaphore of
// kProbesInFlight permits and hands it to all its tasks, so at most that
// many probes of one invocation are in flight.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <whatwg/url.hpp>

#include "contract/results.hpp"
#include "download_core/presentation_kind.hpp"
#include "download_core/probe_report.hpp"
#include "download_core/rename_mask.hpp"
#include "download_probe/http_probe.hpp"
#include "runtime/blocking.hpp"
#include "runtime/semaphore.hpp"

namespace service {

inline constexpr std::size_t kProbesInFlight = 6;

using ProbeResult =
    std::expected<download_core::ProbeReport, download_probe::http_probe::ProbeError>;
// Probes one address; the real one is `probe_with(client)`.
using ProbeFn = std::function<asio::awaitable<ProbeResult>(whatwg::Url)>;

ProbeFn probe_with(download_probe::http_probe::ProbeClient client);

struct BatchIntakeCandidate {
    std::string id;
    std::string url;
    std::optional<std::string> text;
};

struct VerifyContext {
    std::string download_folder;
    std::optional<download_core::RenameMask> mask;
    download_core::StampParts stamp;  // one instant for the whole request
    ProbeFn probe;
    runtime::Semaphore probes{kProbesInFlight};
    runtime::BlockingExecutor pool;
};

// Never fails: every problem becomes a value of the row.
asio::awaitable<contract::VerifyRow> verify_candidate_task(BatchIntakeCandidate candidate,
                                                           std::size_t position,
                                                           const VerifyContext& context);

struct CandidateClassification {
    std::optional<std::int64_t> size_bytes;
    contract::ClassifiedBy classified_by = contract::ClassifiedBy::InferredFromExtension;
    contract::Candidacy candidacy = contract::Candidacy::Unknown;
    download_core::PresentationKind kind = download_core::PresentationKind::Unknown;

    // A 2xx answer.
    static CandidateClassification from_response(std::string_view address,
                                                 std::optional<std::uint64_t> content_length,
                                                 std::optional<std::string_view> media_type,
                                                 download_core::DispositionKind disposition);
    // An answer outside 2xx.
    static CandidateClassification from_error_status(std::string_view address);
    // No answer.
    static CandidateClassification from_url(std::string_view address);

    friend bool operator==(const CandidateClassification&,
                           const CandidateClassification&) = default;
};

contract::Candidacy candidacy_of_response(std::string_view address,
                                          std::optional<std::string_view> media_type,
                                          download_core::DispositionKind disposition);

struct CollectedLink {
    std::optional<std::string> address;  // resolved and absolute, when it has one
    std::string reference;               // exactly as it stood in the document
    bool probe = false;                  // one of the first links to probe
};

// Never fails.
asio::awaitable<CandidateClassification> collect_probe_task(CollectedLink link,
                                                            const ProbeFn& probe,
                                                            const runtime::Semaphore& probes);

}  // namespace service
