// Failure classes, severities and the planning of an attempt's outcome.
#include "segmented/outcome.hpp"

#include <gtest/gtest.h>

namespace segmented {
namespace {

using download_http::DownloadError;
using download_http::StopReason;
using Kind = DownloadError::Kind;
using VCode = ProtocolViolation::Code;
using Planned = SegmentedTransferOutcome;

// Pins the two steps that turn a lane's failure into the end of a transfer. First attempt_failure
// sorts a SegmentFailure into an AttemptFailure class, whose severity gives the classes a strict
// order. Then plan_outcome joins that class with the stop reason latched so far, if there is one,
// and yields a code, a failure class, a user-facing text and an optional detail or error. The
// tests build their inputs from plain values and share no state, so they can run in whatever
// order.
TEST(AttemptFailureTest, LaneFailuresMapToTheirClass) {
    struct Case {
        SegmentFailure failure;
        AttemptFailure expected;
    };
    // One error value serves as both input and expectation, so the status and its second argument
    // must come through the mapping unchanged.
    const auto http = DownloadError::http_status(503, 120'000);
    // A 503, a network error, a timeout and an early end of body become transient, while a
    // redirect limit stays a plain transfer failure. The last row changes its class: a lane that
    // finds a weak ETag mid-transfer is reported as a changed representation, not as an ineligible
    // download.
    const Case cases[] = {
        {SegmentFailure::transfer(http), AttemptFailure::transient(http)},
        {SegmentFailure::transfer(DownloadError::of(Kind::Network)),
         AttemptFailure::transient(DownloadError::of(Kind::Network))},
        {SegmentFailure::transfer(DownloadError::of(Kind::Timeout)),
         AttemptFailure::transient(DownloadError::of(Kind::Timeout))},
        {SegmentFailure::transfer(DownloadError::of(Kind::UnexpectedEof)),
         AttemptFailure::transient(DownloadError::of(Kind::UnexpectedEof))},
        {SegmentFailure::transfer(
             DownloadError::redirect_error(download_http::RedirectErrorKind::LimitExceeded)),
         AttemptFailure::transfer(
             DownloadError::redirect_error(download_http::RedirectErrorKind::LimitExceeded))},
        {SegmentFailure::protocol(ProtocolViolation::of(VCode::Overrun)),
         AttemptFailure::protocol(ProtocolViolation::of(VCode::Overrun))},
        {SegmentFailure::ineligible(Ineligibility::of(Ineligibility::Kind::WeakEtag)),
         AttemptFailure::protocol(ProtocolViolation::of(VCode::RepresentationChanged))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure.debug());
        EXPECT_EQ(attempt_failure(c.failure), c.expected);
    }
    // A full disk arrives as a transfer error but counts as local. Just the kind is pinned here,
    // so the exact local code may change without failing this check.
    EXPECT_EQ(attempt_failure(SegmentFailure::transfer(DownloadError::of(Kind::DiskFull))).kind(),
              AttemptFailure::Kind::LocalFailure);
    // A bad range request enters as a protocol violation yet leaves as a local inconsistency,
    // because the request was built on this side and the server is not to blame.
    auto bad =
        attempt_failure(SegmentFailure::protocol(ProtocolViolation::of(VCode::BadRangeRequest)));
    // This has to be fatal: std::get on the next line throws if the variant holds another
    // alternative.
    ASSERT_EQ(bad.kind(), AttemptFailure::Kind::LocalFailure);
    EXPECT_EQ(std::get<LocalFailure>(bad.value).code, LocalFailureCode::Inconsistent);
}

TEST(AttemptFailureTest, SeverityOrder) {
    // The position in this array is the expectation, from mildest to most severe. A new failure
    // class belongs at the place its severity gives it.
    const AttemptFailure ordered[] = {
        AttemptFailure::not_eligible(Ineligibility::of(Ineligibility::Kind::TooSmall)),
        AttemptFailure::stopped(),
        AttemptFailure::transient(DownloadError::of(Kind::Timeout)),
        AttemptFailure::transfer(DownloadError::of(Kind::Finalize)),
        AttemptFailure::protocol(ProtocolViolation::of(VCode::Overrun)),
        AttemptFailure::local(LocalFailureCode::PartialWrite),
    };
    // Starts at 1 because each step looks back at its neighbour. Comparing neighbours with a
    // strict less-than is enough to prove the whole order, and it also rejects two classes of
    // equal severity.
    for (std::size_t i = 1; i < std::size(ordered); ++i) {
        EXPECT_LT(ordered[i - 1].severity(), ordered[i].severity()) << ordered[i].debug();
    }
}

// A stopped attempt does not say why it stopped, so the planned code must come from the latched
// reason. The three reasons lead to three different codes.
TEST(PlanOutcomeTest, StopsFollowTheLatchedReason) {
    EXPECT_EQ(plan_outcome(AttemptFailure::stopped(), StopReason::Pause).code,
              Planned::StoppedForPause);
    EXPECT_EQ(plan_outcome(AttemptFailure::stopped(), StopReason::Cancel).code,
              Planned::StoppedForCancel);
    EXPECT_EQ(plan_outcome(AttemptFailure::stopped(), StopReason::ControlChannelClosed).code,
              Planned::StoppedChannelClosed);
    // A stop without a latched reason contradicts itself, so it is planned as an internal error
    // with its own text and is not passed off as a pause or a cancel.
    auto none = plan_outcome(AttemptFailure::stopped(), std::nullopt);
    EXPECT_EQ(none.code, Planned::Internal);
    EXPECT_EQ(none.text, "the executor stopped with no product intent latched");
}

TEST(PlanOutcomeTest, TransientDependsOnWhetherAStopWasAsked) {
    const auto error = DownloadError::of(Kind::Timeout);
    // With no stop latched, the timeout leads to a retry, and the original error travels along in
    // the plan for the caller to use.
    auto retry = plan_outcome(AttemptFailure::transient(error), std::nullopt);
    EXPECT_EQ(retry.code, Planned::TransientRetry);
    EXPECT_EQ(retry.error, error);
    // The same error after a pause request must not lead to a retry; the code records that the
    // failure came while stopping.
    EXPECT_EQ(plan_outcome(AttemptFailure::transient(error), StopReason::Pause).code,
              Planned::TransientWhileStopping);
}

TEST(PlanOutcomeTest, FailureTexts) {
    // The code and class are written as bare numbers, so renumbering the enumerators behind them
    // fails here even if their names stay the same.
    struct Case {
        AttemptFailure outcome;
        std::uint64_t code;
        std::uint8_t cls;
        std::string_view text;
    };
    // Class is nonzero just in the rows with code 17: 10 for transfer errors and 12 for protocol
    // violations. The 503 row shows that planning goes by the wrapper: wrapped as transfer it ends
    // as a failed download, although attempt_failure would have made it transient. Two rows share
    // the text about a changed file but differ in code, 17 against 16, so the text cannot be used
    // to tell outcomes apart.
    const Case cases[] = {
        {AttemptFailure::transfer(DownloadError::of(Kind::RangeIgnored)), 17, 10,
         "the server does not support resuming this download"},
        // A lane's range answered with the whole file: nothing was being
        // resumed, the server withdrew ranges; the download goes on.
        {AttemptFailure::protocol(ProtocolViolation::of(VCode::FullBodyReturned)), 18, 0,
         "the server stopped accepting byte ranges for this download"},
        {AttemptFailure::transfer(DownloadError::http_status(503, std::nullopt)), 17, 10,
         "the download failed"},
        {AttemptFailure::transfer(DownloadError::of(Kind::RepresentationMismatch)), 17, 10,
         "the file on the server changed; retry from the beginning"},
        {AttemptFailure::protocol(ProtocolViolation::redirected(301)), 17, 12,
         "the file moved while it was downloading"},
        {AttemptFailure::protocol(ProtocolViolation::of(VCode::ContentRangeMismatch)), 17, 12,
         "the server sent an invalid content range"},
        {AttemptFailure::protocol(ProtocolViolation::length_mismatch(10, 11)), 17, 12,
         "the server sent an unexpected length"},
        {AttemptFailure::protocol(ProtocolViolation::of(VCode::EncodedBody)), 17, 12,
         "the server sent an unsupported encoding"},
        {AttemptFailure::protocol(ProtocolViolation::of(VCode::Overrun)), 17, 12,
         "the server sent more data than it promised"},
        {AttemptFailure::protocol(ProtocolViolation::of(VCode::RepresentationChanged)), 16, 0,
         "the file on the server changed; retry from the beginning"},
        {AttemptFailure::protocol(ProtocolViolation::of(VCode::BadRangeRequest)), 19, 0,
         "the executor built an invalid range request"},
        {AttemptFailure::not_eligible(Ineligibility::of(Ineligibility::Kind::TooSmall)), 19, 0,
         "an ineligible outcome reached segmented outcome planning"},
        {AttemptFailure::local(LocalFailureCode::ProgressNotSaved, "x"), 5, 0,
         "the download progress could not be saved"},
        {AttemptFailure::local(LocalFailureCode::PlanStoreFailed), 6, 0,
         "the download progress could not be saved"},
        {AttemptFailure::local(LocalFailureCode::PlaceTaken), 8, 0,
         "another file already exists in this download's place"},
    };
    // Each row is planned with no stop latched, so the result depends on the failure alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome.debug());
        auto planned = plan_outcome(c.outcome, std::nullopt);
        EXPECT_EQ(planned.code, c.code);
        EXPECT_EQ(planned.failure_class, c.cls);
        EXPECT_EQ(planned.text, c.text);
    }
    // The detail given to a local failure is kept apart from the text, which stays the fixed
    // sentence from the table.
    EXPECT_EQ(
        plan_outcome(AttemptFailure::local(LocalFailureCode::ProgressNotSaved, "why"), std::nullopt)
            .detail,
        "why");
}

TEST(PlanOutcomeTest, CompletedCarriesTheWholeOutcome) {
    // The pause passed below comes too late: an attempt that completed is planned as completed
    // whatever was asked meanwhile.
    Completion done{"\"e\"", "/tmp/x.part", 2, 100};
    auto planned = plan_outcome(AttemptFailure::completed(done), StopReason::Pause);
    EXPECT_EQ(planned.code, Planned::Completed);
    // Fatal, since the next line dereferences the pointer.
    ASSERT_NE(planned.completed, nullptr);
    EXPECT_EQ(std::get<Completion>(planned.completed->value), done);
}

}  // namespace
}  // namespace segmented
