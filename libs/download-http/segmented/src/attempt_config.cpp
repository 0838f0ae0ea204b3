/*
 * Builds the settings of a segmented attempt and checks the adaptive policy they carry.
 * attempt_config_defaults marks a non-adaptive attempt by writing kAbsentTemplate into doubling,
 * and adaptive_template reads that mark back as no policy. compose takes a policy and the
 * requested lane count, and returns either a copy with a capped upper target or the first failed
 * check as an AdaptiveCompositionError, which debug turns into text.
 */
#include "segmented/attempt_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace segmented {

SegmentedAttemptConfig attempt_config_defaults(download_core::DownloadId id, AttemptInputs inputs,
                                               bool adaptive) {
    SegmentedAttemptConfig config{.download_id = std::move(id),
                                  .source = std::move(inputs.source),
                                  .partial_path = std::move(inputs.partial_path),
                                  .expected_size = inputs.expected_size,
                                  .credentials = std::move(inputs.credentials),
                                  .segmentation_allowed = inputs.segmentation_allowed,
                                  .resume = inputs.resume,
                                  .earlier_transfer_ms = inputs.earlier_transfer_ms,
                                  .adaptive = AdaptivePolicy{},
                                  .resize = nullptr,
                                  .metrics = nullptr};
    // The rest of the policy keeps its defaults here, so only doubling tells that there is no
    // policy to use.
    if (!adaptive) config.adaptive.doubling = kAbsentTemplate;
    return config;
}

namespace {
std::string_view as_str(AdaptivePolicyError e) {
    switch (e) {
        case AdaptivePolicyError::ZeroEvidence:
            return "ZeroEvidence";
        case AdaptivePolicyError::ZeroLowerTarget:
            return "ZeroLowerTarget";
        case AdaptivePolicyError::InvertedTargets:
            return "InvertedTargets";
        case AdaptivePolicyError::InvalidRatio:
            return "InvalidRatio";
        case AdaptivePolicyError::ZeroStep:
            return "ZeroStep";
    }
    return "ZeroEvidence";
}
}  // namespace

// Only the kinds that carry a number print value, and Policy prints its inner error. The doubled
// braces come out single, as in LowerTargetNotInitial { lower: 3 }.
std::string AdaptiveCompositionError::debug() const {
    using K = Kind;
    switch (kind) {
        case K::Policy:
            return fmt::format("Policy({})", as_str(policy));
        case K::LowerTargetNotInitial:
            return fmt::format("LowerTargetNotInitial {{ lower: {} }}", value);
        case K::UpperTargetBelowInitial:
            return fmt::format("UpperTargetBelowInitial {{ upper: {} }}", value);
        case K::UpperTargetAboveResearchCeiling:
            return fmt::format("UpperTargetAboveResearchCeiling {{ upper: {} }}", value);
        case K::ZeroActiveWindow:
            return "ZeroActiveWindow";
        case K::IncoherentThresholds:
            return "IncoherentThresholds";
        case K::UpperTargetBelowAdaptiveMinimum:
            return fmt::format("UpperTargetBelowAdaptiveMinimum {{ upper: {} }}", value);
    }
    return "Policy";
}

namespace attempt_composition {

std::optional<AdaptivePolicy> adaptive_template(const SegmentedAttemptConfig& config) {
    // Tested before resize and metrics, so a non-adaptive config may carry either without a throw.
    if (config.adaptive.doubling == kAbsentTemplate) return std::nullopt;
    if (config.resize || config.metrics) {
        throw std::logic_error(
            "a composed adaptive attempt must carry resize:None and metrics:None");
    }
    return config.adaptive;
}

// The checks run in a fixed order and the first failure is returned, so a policy that breaks
// several rules reports just one. With lanes at 8, a lower_target of 0 gives ZeroLowerTarget, 9
// gives InvertedTargets and 3 gives LowerTargetNotInitial.
std::expected<AdaptivePolicy, AdaptiveCompositionError> compose(const AdaptivePolicy& policy,
                                                                std::uint64_t requested_lanes) {
    using K = AdaptiveCompositionError::Kind;
    const auto policy_error = [](AdaptivePolicyError e) {
        return std::unexpected(AdaptiveCompositionError{K::Policy, e, 0});
    };
    // The smaller of the two limits is tested against 2 before kMaxLanes plays a part: 1 requested
    // lane fails even with an upper_target of 8.
    const std::uint64_t ceiling = std::min(requested_lanes, policy.upper_target);
    const std::uint64_t lanes = std::min(ceiling, kMaxLanes);
    if (ceiling < 2) {
        return std::unexpected(
            AdaptiveCompositionError{K::UpperTargetBelowAdaptiveMinimum, {}, lanes});
    }
    if (policy.controller_min_window_ms == 0 || policy.dwell_windows == 0 ||
        policy.probe_windows == 0) {
        return policy_error(AdaptivePolicyError::ZeroEvidence);
    }
    if (policy.lower_target == 0) return policy_error(AdaptivePolicyError::ZeroLowerTarget);
    if (policy.lower_target > lanes) return policy_error(AdaptivePolicyError::InvertedTargets);
    if (policy.step_up == 0 || policy.step_down == 0) {
        return policy_error(AdaptivePolicyError::ZeroStep);
    }
    // The bounds differ at 10'000: degradation_bp must stay below it, while weak_share_bp may
    // reach it.
    if (policy.degradation_bp >= 10'000 || policy.weak_share_bp > 10'000) {
        return policy_error(AdaptivePolicyError::InvalidRatio);
    }
    if (policy.lower_target != 1) {
        return std::unexpected(
            AdaptiveCompositionError{K::LowerTargetNotInitial, {}, policy.lower_target});
    }
    if (policy.active_window_ms == 0) {
        return std::unexpected(AdaptiveCompositionError{K::ZeroActiveWindow});
    }
    // Each pair must be equal, not merely compatible: a stricter value on one side is refused as
    // well.
    if (policy.min_window_ms != policy.controller_min_window_ms ||
        policy.min_window_bytes != policy.controller_min_window_bytes ||
        policy.window_min_remaining_bytes != policy.probe_min_remaining_bytes ||
        policy.window_min_pending_units != policy.probe_min_pending_units) {
        return std::unexpected(AdaptiveCompositionError{K::IncoherentThresholds});
    }
    AdaptivePolicy composed = policy;
    composed.lower_target = 1;
    // The least of the requested lanes, the policy's own upper target and kMaxLanes. The caller's
    // policy stays untouched, since only the copy changes.
    composed.upper_target = lanes;
    return composed;
}

}  // namespace attempt_composition
}  // namespace segmented
