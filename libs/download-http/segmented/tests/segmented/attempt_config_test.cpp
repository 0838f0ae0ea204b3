// The attempt configuration and fitting the adaptive policy to the work.
#include "segmented/attempt_config.hpp"

#include <gtest/gtest.h>

namespace segmented {
namespace {

using attempt_composition::compose;
using K = AdaptiveCompositionError::Kind;

// The literal must parse, because value() is taken without looking at the result first.
download_core::DownloadId id() {
    return download_core::DownloadId::parse("00000000-0000-4000-8000-000000000001").value();
}

// Sets just the source and the partial path; the other inputs keep their defaults.
AttemptInputs inputs() {
    AttemptInputs in;
    in.source = whatwg::parse("http://127.0.0.1/a").value();
    in.partial_path = "/tmp/a.part";
    return in;
}

TEST(AttemptConfigTest, DefaultsCarryTheBuiltInPolicyOrNone) {
    // The third argument decides whether the config carries an adaptive policy: true gives the
    // default AdaptivePolicy, false gives none.
    auto adaptive = attempt_config_defaults(id(), inputs(), true);
    ASSERT_TRUE(attempt_composition::adaptive_template(adaptive).has_value());
    EXPECT_EQ(*attempt_composition::adaptive_template(adaptive), AdaptivePolicy{});
    EXPECT_EQ(adaptive.adaptive.upper_target, 32u);
    EXPECT_EQ(adaptive.adaptive.weak_share_bp, 2500u);
    EXPECT_EQ(adaptive.resize, nullptr);

    auto fixed = attempt_config_defaults(id(), inputs(), false);
    // A missing policy is marked inside the adaptive field itself, by kAbsentTemplate in doubling,
    // and adaptive_template reads that mark as an empty optional.
    EXPECT_EQ(fixed.adaptive.doubling, kAbsentTemplate);
    EXPECT_FALSE(attempt_composition::adaptive_template(fixed).has_value());
}

TEST(AttemptConfigTest, ATemplateBesideAHookIsABrokenInvariant) {
    auto config = attempt_config_defaults(id(), inputs(), true);
    // No real ResizeHook lives at address 8: the test needs only a non-null resize beside the
    // template. The empty deleter matters, since the default one would try to free that address
    // when config is destroyed.
    config.resize = std::shared_ptr<ResizeHook>(reinterpret_cast<ResizeHook*>(8), [](auto*) {});
    EXPECT_THROW(attempt_composition::adaptive_template(config), std::logic_error);
}

TEST(ComposeTest, CapsTheUpperTargetByTheWork) {
    // The composed upper target is the smaller of the policy's 32 and the work's lanes: 2 lanes
    // give 2, 100 lanes leave 32.
    EXPECT_EQ(compose(AdaptivePolicy{}, 2).value().upper_target, 2u);
    EXPECT_EQ(compose(AdaptivePolicy{}, 100).value().upper_target, 32u);
    auto composed = compose(AdaptivePolicy{}, 7).value();
    EXPECT_EQ(composed.lower_target, 1u);
    // Comparing whole policies shows that the cap changes upper_target and nothing else.
    AdaptivePolicy expected;
    expected.upper_target = 7;
    EXPECT_EQ(composed, expected);
}

// Rows with a single fault pin the error for it, and rows with two faults pin the order of the
// checks.
TEST(ComposeTest, FirstFailingCheckDecides) {
    struct Case {
        const char* name;
        AdaptivePolicy policy;
        std::uint64_t lanes;
        // Compared whole, with the inner policy error and the offending target: a lower target of
        // 2 is reported as {LowerTargetNotInitial, {}, 2}.
        AdaptiveCompositionError error;
    };
    // Starts from the default policy, so what a row changes is its only departure from a policy
    // that composes.
    auto p = [](auto&& change) {
        AdaptivePolicy policy;
        change(policy);
        return policy;
    };
    // The policy is judged after the cap. With 2 lanes the upper target becomes 2, so a lower
    // target of 2 is not inverted and fails only for not being 1, while a lower target of 3 lies
    // above it and gives InvertedTargets.
    const Case cases[] = {
        {"one lane", {}, 1, {K::UpperTargetBelowAdaptiveMinimum, {}, 1}},
        {"upper 1 before all else",
         p([](auto& x) {
             // Ten lanes leave the policy's own 1 in place. The lower target of 0 would give
             // ZeroLowerTarget by itself, so the expected error shows that the upper target is
             // checked first.
             x.upper_target = 1;
             x.lower_target = 0;
         }),
         10,
         {K::UpperTargetBelowAdaptiveMinimum, {}, 1}},
        {"no evidence",
         p([](auto& x) { x.probe_windows = 0; }),
         4,
         {K::Policy, AdaptivePolicyError::ZeroEvidence}},
        {"lower 0",
         p([](auto& x) { x.lower_target = 0; }),
         4,
         {K::Policy, AdaptivePolicyError::ZeroLowerTarget}},
        {"lower 2", p([](auto& x) { x.lower_target = 2; }), 2, {K::LowerTargetNotInitial, {}, 2}},
        {"lower 3",
         p([](auto& x) { x.lower_target = 3; }),
         2,
         {K::Policy, AdaptivePolicyError::InvertedTargets}},
        {"step",
         p([](auto& x) { x.step_down = 0; }),
         4,
         {K::Policy, AdaptivePolicyError::ZeroStep}},
        {"degradation",
         p([](auto& x) { x.degradation_bp = 10'000; }),
         4,
         {K::Policy, AdaptivePolicyError::InvalidRatio}},
        {"weak share",
         p([](auto& x) { x.weak_share_bp = 10'001; }),
         4,
         {K::Policy, AdaptivePolicyError::InvalidRatio}},
        {"active window", p([](auto& x) { x.active_window_ms = 0; }), 4, {K::ZeroActiveWindow}},
        {"lower before active window",
         p([](auto& x) {
             // Either change fails alone; together the lower target is the one reported.
             x.active_window_ms = 0;
             x.lower_target = 2;
         }),
         4,
         {K::LowerTargetNotInitial, {}, 2}},
        {"incoherent",
         p([](auto& x) { x.controller_min_window_ms = 200; }),
         4,
         {K::IncoherentThresholds}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = compose(c.policy, c.lanes);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error) << result.error().debug();
    }
    // The last accepted values: degradation must stay below 10'000, while the weak share may equal
    // it, so 9'999 and 10'000 pass where the rows above fail with 10'000 and 10'001.
    AdaptivePolicy edge;
    edge.degradation_bp = 9'999;
    edge.weak_share_bp = 10'000;
    EXPECT_TRUE(compose(edge, 4).has_value());
}

}  // namespace
}  // namespace segmented
