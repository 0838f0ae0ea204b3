// One segmented attempt's configuration, the adaptive policy it carries,
// and the composition that fits a policy to the work that is left.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <whatwg/url.hpp>

#include "download_core/cookies.hpp"
#include "download_core/ids.hpp"

namespace segmented {

// bp = basis points (1/10,000). Window time is lane running time.
struct AdaptivePolicy {
    std::uint64_t min_window_ms = 100;
    std::uint64_t min_window_bytes = 1000;
    std::uint64_t window_min_remaining_bytes = 10000;
    std::uint64_t window_min_pending_units = 1;
    std::uint64_t active_window_ms = 100;
    std::uint64_t controller_min_window_ms = 100;
    std::uint64_t controller_min_window_bytes = 1000;
    std::uint64_t step_up = 1;
    std::uint64_t step_down = 1;
    std::uint64_t lower_target = 1;
    std::uint64_t upper_target = 32;
    std::uint64_t probe_min_pending_units = 1;
    std::uint64_t probe_min_remaining_bytes = 10000;
    std::uint32_t dwell_windows = 2;
    std::uint32_t probe_windows = 2;
    std::uint32_t settle_windows = 1;
    std::uint32_t accept_dwell_windows = 1;
    std::uint32_t cooldown_windows = 8;
    std::uint32_t scale_down_windows = 2;
    std::uint32_t required_gain_bp = 1000;
    std::uint32_t degradation_bp = 1000;
    std::uint32_t weak_share_bp = 2500;
    // 1: candidates double (bisecting below a known-bad target); 0: they grow
    // by step_up; kAbsentTemplate: no adaptive template at all.
    std::uint8_t doubling = 1;

    friend bool operator==(const AdaptivePolicy&, const AdaptivePolicy&) = default;
};

inline constexpr std::uint8_t kAbsentTemplate = 2;
// The most lanes any attempt runs.
inline constexpr std::uint64_t kMaxLanes = 32;

// Test and research hooks; the download service never sets them.
struct ResizeHook;  // a target channel with its lane-control state
class LaneMetrics;  // the lane metrics registry lanes report to

struct SegmentedAttemptConfig {
    download_core::DownloadId download_id;
    whatwg::Url source;
    std::filesystem::path partial_path;  // the download's ".part" file
    std::optional<std::int64_t> expected_size;
    std::optional<download_core::CaptureCredentials> credentials;
    std::uint8_t segmentation_allowed = 1;
    std::uint8_t resume = 0;  // 1 when the service resumes the download
    std::int64_t earlier_transfer_ms = 0;
    // doubling == kAbsentTemplate: the fixed executor only.
    AdaptivePolicy adaptive{.doubling = kAbsentTemplate};
    std::shared_ptr<ResizeHook> resize;
    std::shared_ptr<LaneMetrics> metrics;
};

// The executor's inputs that travel beside the adaptive members.
struct AttemptInputs {
    whatwg::Url source;
    std::filesystem::path partial_path;
    std::optional<std::int64_t> expected_size;
    std::optional<download_core::CaptureCredentials> credentials;
    std::uint8_t segmentation_allowed = 1;
    std::uint8_t resume = 0;
    std::int64_t earlier_transfer_ms = 0;
};

// The built-in policy when adaptive is requested, else the template marked
// absent; no hooks.
SegmentedAttemptConfig attempt_config_defaults(download_core::DownloadId id, AttemptInputs inputs,
                                               bool adaptive);

enum class AdaptivePolicyError : std::uint8_t {
    ZeroEvidence = 0,
    ZeroLowerTarget = 1,
    InvertedTargets = 2,
    InvalidRatio = 3,
    ZeroStep = 4,
};

struct AdaptiveCompositionError {
    enum class Kind : std::uint8_t {
        Policy = 0,
        LowerTargetNotInitial = 1,
        UpperTargetBelowInitial = 2,
        UpperTargetAboveResearchCeiling = 3,
        ZeroActiveWindow = 4,
        IncoherentThresholds = 5,
        UpperTargetBelowAdaptiveMinimum = 6,
    };
    Kind kind = Kind::Policy;
    AdaptivePolicyError policy = AdaptivePolicyError::ZeroEvidence;  // Policy
    std::uint64_t value = 0;  // lower (LowerTargetNotInitial) or upper

    std::string debug() const;  // e.g. LowerTargetNotInitial { lower: 2 }
    friend bool operator==(const AdaptiveCompositionError&,
                           const AdaptiveCompositionError&) = default;
};

namespace attempt_composition {

// The adaptive template, or nothing when it is absent. A present template
// beside a resize or metrics hook is a broken invariant.
std::optional<AdaptivePolicy> adaptive_template(const SegmentedAttemptConfig& config);

// Validates `policy` against the lanes the remaining work can use and
// returns it with lower_target 1 and upper_target = min(requested,
// upper_target, 32). Pure.
std::expected<AdaptivePolicy, AdaptiveCompositionError> compose(const AdaptivePolicy& policy,
                                                                std::uint64_t requested_lanes);

}  // namespace attempt_composition
}  // namespace segmented
