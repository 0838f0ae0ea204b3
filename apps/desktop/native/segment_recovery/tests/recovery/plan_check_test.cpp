// The plan check and the per-status decision, on plans and snapshots built
// in memory.
#include <gtest/gtest.h>

#include "segment_recovery/segment_recovery.hpp"

namespace segment_recovery {
namespace {

using download_core::DownloadUnit;

// The defaults make a plan that passes the ETag and total checks: generation 1, a strong ETag and
// 100 bytes. A case then passes in just the part it wants to break.
DownloadPlan plan_of(std::vector<DownloadUnit> units, std::int64_t total = 100,
                     std::string etag = "\"v1\"") {
    return DownloadPlan{1, std::move(etag), total, std::move(units)};
}

// Two units over 100 bytes, advanced to the given offsets.
DownloadPlan halves(std::int64_t next0, std::int64_t next1) {
    // Next offsets are absolute positions in the file, not counts within a unit. halves(50, 70)
    // therefore means unit 0 is finished and unit 1 has 20 bytes, 70 durable bytes together, while
    // halves(0, 50) means neither unit has started.
    return plan_of({{0, 0, 50, next0}, {1, 50, 100, next1}});
}

// The plans run through both check_plan and reject_plan. Some break several rules at once to pin
// which one is reported: the first has a weak ETag, a zero total, a wrong size and no units, and
// must still come back as EtagNotStrong.
TEST(CheckPlan, RejectionsInOrder) {
    struct Case {
        const char* name;
        DownloadPlan plan;
        // The byte count kept beside the plan. It equals the sum over the units in every case but
        // the last, so DurableMismatch cannot hide the rule under test. "next outside" passes 51
        // because its units add up to 51 + 0.
        std::int64_t downloaded;
        // With nullopt there is no size to compare with the total, so SizeMismatch cannot arise.
        std::optional<std::int64_t> expected_size;
        // The numbers after the kind are compared too. For the gap they are 40, where the covered
        // range stops, and 50, where the next unit starts. For the durable mismatch they are 60,
        // from 50 + 10 in the units, and the 59 passed in.
        RecoveryVerdict want;
    };
    const std::vector<Case> cases = {
        {"weak etag first", plan_of({}, 0, "W/\"v1\""), 0, 5, {VerdictKind::EtagNotStrong}},
        {"unquoted etag", halves(50, 100), 100, std::nullopt, {VerdictKind::EtagNotStrong}},
        {"zero total",
         plan_of({{0, 0, 50, 50}}, 0),
         50,
         std::nullopt,
         {VerdictKind::TotalNotPositive, 0}},
        {"size mismatch", halves(50, 100), 100, 99, {VerdictKind::SizeMismatch, 100, 99}},
        {"no units", plan_of({}), 0, std::nullopt, {VerdictKind::NoUnits}},
        {"gap",
         plan_of({{0, 0, 40, 40}, {1, 50, 100, 50}}),
         40,
         std::nullopt,
         {VerdictKind::Gap, 40, 50}},
        {"overlap",
         plan_of({{0, 0, 60, 0}, {1, 50, 100, 50}}),
         0,
         std::nullopt,
         {VerdictKind::Overlap, 50}},
        {"two at zero",
         plan_of({{0, 0, 60, 0}, {1, 0, 100, 0}}),
         0,
         std::nullopt,
         {VerdictKind::OverlapAtZero}},
        {"first not at zero",
         plan_of({{0, 10, 100, 10}}),
         0,
         std::nullopt,
         {VerdictKind::FirstNotAtZero, 10}},
        {"short of total",
         plan_of({{0, 0, 90, 0}}),
         0,
         std::nullopt,
         {VerdictKind::EndNotTotal, 90, 100}},
        {"repeated index",
         plan_of({{0, 0, 50, 0}, {0, 50, 100, 50}}),
         0,
         std::nullopt,
         {VerdictKind::DuplicateIndex, 0}},
        {"next outside",
         plan_of({{0, 0, 50, 51}, {1, 50, 100, 50}}),
         51,
         std::nullopt,
         {VerdictKind::NextOutside, 0, 50, 51}},
        {"durable mismatch",
         halves(50, 60),
         59,
         std::nullopt,
         {VerdictKind::DurableMismatch, 60, 59}},
    };
    for (const auto& c : cases) {
        // A copy, because the table is const and one case still needs its ETag changed.
        DownloadPlan plan = c.plan;
        // halves() has no ETag parameter, so the quotes are taken off here. The case is found by
        // its name: if it is renamed in the table alone, its plan stays sound and the assertion
        // below fails.
        if (std::string(c.name) == "unquoted etag") plan.etag = "v1";
        auto checked = check_plan(plan, c.downloaded, c.expected_size);
        // ASSERT leaves the whole test on failure, which keeps error() from being read on a result
        // that holds a summary. The cases after it are then not run.
        ASSERT_FALSE(checked.has_value()) << c.name;
        EXPECT_EQ(checked.error(), c.want) << c.name;
        EXPECT_TRUE(checked.error().is_rejection()) << c.name;
        // Both entry points must give the same verdict for the same input, numbers included.
        EXPECT_EQ(reject_plan(plan, c.downloaded, c.expected_size), c.want) << c.name;
    }
}

TEST(CheckPlan, SoundPlanSummary) {
    // Unsorted units; the second made progress, the first none.
    auto summary = check_plan(plan_of({{1, 50, 100, 70}, {0, 0, 50, 0}}), 20, std::nullopt);
    ASSERT_TRUE(summary.has_value());
    // The summary holds the total, the durable bytes, the furthest offset and whether the plan is
    // complete. Durable is 0 + 20 = 20, but the furthest offset is 70, since the second unit
    // writes from byte 50. A partial file thus has to reach 70 bytes although 20 are done.
    EXPECT_EQ(*summary, (PlanSummary{100, 20, 70, false}));

    // Unit 1 has next offset 50, which is merely its start. A unit without progress must not count
    // towards the furthest offset, so the result is 0 and not 50.
    auto none = check_plan(halves(0, 50), 0, 100);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->furthest_offset, 0);
    EXPECT_EQ(none->durable_bytes, 0);

    // Complete means that the units stand at their ends, here 50 of 50 and 100 of 100.
    auto complete = check_plan(halves(50, 100), 100, 100);
    ASSERT_TRUE(complete.has_value());
    EXPECT_TRUE(complete->complete);

    // Two quote characters alone are a strong ETag.
    EXPECT_TRUE(check_plan(plan_of({{0, 0, 100, 0}}, 100, "\"\""), 0, std::nullopt));
    // reject_plan has to return a verdict even when it finds nothing wrong, and this kind stands
    // for that outcome.
    EXPECT_EQ(reject_plan(halves(50, 100), 100, std::nullopt).kind, VerdictKind::RejectedValidPlan);
}

// Builds a consistent snapshot without touching the disk: the file states are handed in, and the
// segmented mark and the byte count follow from the plan. A case that wants a contradiction, such
// as a mark without a plan, has to set it afterwards.
RecoverySnapshot snapshot(DownloadStatus status, std::optional<DownloadPlan> plan,
                          PathState partial, PathState destination = {}) {
    RecoverySnapshot s{.id = DownloadId::generate()};
    s.status = status;
    s.plan = std::move(plan);
    s.segmented = s.plan.has_value();
    // Taken from the plan so that the durable byte check passes and the verdict depends on what
    // the case varies.
    s.downloaded_bytes = s.plan ? s.plan->durable_bytes() : 0;
    s.destination = "/dl/f.bin";
    s.partial = "/dl/f.bin.part";
    s.partial_state = partial;
    s.destination_state = destination;
    return s;
}

constexpr PathState kMissing{PathKind::Missing, 0};
PathState file(std::int64_t size) { return {PathKind::File, size}; }

// Runs decide over statuses, plans and file states. Neighbouring cases mostly differ in one input,
// so a changed verdict points to the rule behind it.
TEST(Decide, ByStatusAndFiles) {
    struct Case {
        const char* name;
        RecoverySnapshot s;
        VerdictKind want;
    };
    // Takes the snapshot by value and returns the changed copy, so that a table entry can alter a
    // field in place.
    auto with = [](RecoverySnapshot s, auto change) {
        change(s);
        return s;
    };
    const DownloadPlan progress = halves(50, 70);  // furthest 70, durable 70
    // No unit has moved, so the furthest offset is 0. A queued row with an intent may then resume
    // without a partial file, whereas a paused row still gets PartialMissing.
    const DownloadPlan untouched = halves(0, 50);
    // Both units are finished. With a destination file of exactly 100 bytes, Verifying gives
    // CompleteAfterVerify. A file of 99 bytes, a unit at 99 or the status Downloading gives
    // DestinationOccupied instead.
    const DownloadPlan done = halves(50, 100);
    // For a running row the partial file must reach the furthest offset: 70 bytes pass and 69 are
    // PartialShort. A folder, fifo or link at that path counts as no partial at all, whatever size
    // it reports.
    const std::vector<Case> cases = {
        {"no plan, not segmented", snapshot(DownloadStatus::Downloading, std::nullopt, kMissing),
         VerdictKind::NotSegmented},
        {"segmented mark without plan",
         with(snapshot(DownloadStatus::Downloading, std::nullopt, kMissing),
              [](auto& s) { s.segmented = true; }),
         VerdictKind::PlanMissing},
        {"paused, mark without plan",
         with(snapshot(DownloadStatus::Paused, std::nullopt, kMissing),
              [](auto& s) { s.segmented = true; }),
         VerdictKind::PlanMissing},
        {"running, sound", snapshot(DownloadStatus::Downloading, progress, file(70)),
         VerdictKind::InterruptResumable},
        {"running, unavailable",
         with(snapshot(DownloadStatus::Probing, progress, file(70)),
              [](auto& s) { s.segmentation_available = false; }),
         VerdictKind::SegmentationUnavailable},
        {"running, one byte short", snapshot(DownloadStatus::Downloading, progress, file(69)),
         VerdictKind::PartialShort},
        {"running, folder at partial",
         snapshot(DownloadStatus::Downloading, progress, {PathKind::Directory, 4096}),
         VerdictKind::PartialMissing},
        {"running, fifo at partial",
         snapshot(DownloadStatus::Downloading, progress, {PathKind::Special, 0}),
         VerdictKind::PartialMissing},
        {"running, link at partial",
         snapshot(DownloadStatus::Downloading, progress, {PathKind::Link, 10}),
         VerdictKind::PartialMissing},
        {"running, folder at destination",
         snapshot(DownloadStatus::Downloading, progress, file(70), {PathKind::Directory, 0}),
         VerdictKind::DestinationOccupied},
        {"running, gap", snapshot(DownloadStatus::Pausing, plan_of({{0, 0, 40, 40}}), file(40)),
         VerdictKind::EndNotTotal},
        {"verifying, finished in place",
         snapshot(DownloadStatus::Verifying, done, kMissing, file(100)),
         VerdictKind::CompleteAfterVerify},
        {"verifying, one unit unfinished",
         with(snapshot(DownloadStatus::Verifying, halves(50, 99), kMissing, file(100)),
              [](auto&) {}),
         VerdictKind::DestinationOccupied},
        {"verifying, destination short",
         snapshot(DownloadStatus::Verifying, done, kMissing, file(99)),
         VerdictKind::DestinationOccupied},
        {"downloading, finished in place",
         snapshot(DownloadStatus::Downloading, done, kMissing, file(100)),
         VerdictKind::DestinationOccupied},
        {"paused, sound", snapshot(DownloadStatus::Paused, progress, file(70)),
         VerdictKind::ResumePaused},
        {"paused, sound, unavailable",
         with(snapshot(DownloadStatus::Paused, progress, file(70)),
              [](auto& s) { s.segmentation_available = false; }),
         VerdictKind::ResumePaused},
        {"paused, no partial, no progress", snapshot(DownloadStatus::Paused, untouched, kMissing),
         VerdictKind::PartialMissing},
        {"queued with intent, untouched, no partial",
         with(snapshot(DownloadStatus::Queued, untouched, kMissing),
              [](auto& s) { s.has_intent = true; }),
         VerdictKind::ResumeQueued},
        {"queued with intent, progress, no partial",
         with(snapshot(DownloadStatus::Queued, progress, kMissing),
              [](auto& s) { s.has_intent = true; }),
         VerdictKind::PartialMissing},
        {"queued with intent, unavailable",
         with(snapshot(DownloadStatus::Queued, progress, file(80)),
              [](auto& s) {
                  // Without an intent a queued row with a sound plan ends as RejectedValidPlan, so
                  // the intent is needed to get as far as the availability check.
                  s.has_intent = true;
                  // The partial file has 80 bytes, more than the 70 needed, which leaves
                  // availability as the cause. A paused row in the same position still gives
                  // ResumePaused.
                  s.segmentation_available = false;
              }),
         VerdictKind::SegmentationUnavailable},
        {"queued without intent, sound plan", snapshot(DownloadStatus::Queued, progress, file(70)),
         VerdictKind::RejectedValidPlan},
        {"queued without intent, bad plan", snapshot(DownloadStatus::Queued, plan_of({}), kMissing),
         VerdictKind::NoUnits},
        {"retry pending",
         with(snapshot(DownloadStatus::RetryWait, progress, file(70)),
              [](auto& s) { s.retry_next_at = 5; }),
         VerdictKind::ResumeRetry},
        {"retry not automatic",
         with(snapshot(DownloadStatus::RetryWait, progress, file(70)),
              [](auto& s) {
                  // The same pending retry as in the case before, so that the two differ in the
                  // automatic flag alone.
                  s.retry_next_at = 5;
                  // This turns ResumeRetry into InterruptResumable: the download stays resumable
                  // but is not picked up as a retry.
                  s.retry_auto = false;
              }),
         VerdictKind::InterruptResumable},
        {"completed with plan", snapshot(DownloadStatus::Completed, done, file(100), file(100)),
         VerdictKind::CleanUpCompleted},
        {"completed, destination gone", snapshot(DownloadStatus::Completed, done, kMissing),
         VerdictKind::LeaveAsIs},
        {"canceled with partial only",
         with(snapshot(DownloadStatus::Canceled, std::nullopt, file(3)),
              [](auto& s) { s.segmented = true; }),
         VerdictKind::CleanUpCanceled},
        {"canceled, nothing left",
         with(snapshot(DownloadStatus::Canceled, std::nullopt, kMissing),
              [](auto& s) { s.segmented = true; }),
         VerdictKind::LeaveAsIs},
        {"held", snapshot(DownloadStatus::Held, progress, kMissing), VerdictKind::LeaveAsIs},
        {"interrupted", snapshot(DownloadStatus::Interrupted, plan_of({}), kMissing),
         VerdictKind::LeaveAsIs},
    };
    // Compares the kind alone; the numbers inside plan verdicts are covered by the CheckPlan
    // tests.
    for (const auto& c : cases) EXPECT_EQ(decide(c.s).kind, c.want) << c.name;
}

TEST(SameSnapshot, ComparesWhatMayMoveTheDecision) {
    const RecoverySnapshot base = snapshot(DownloadStatus::Downloading, halves(50, 70), file(70));
    // Copying keeps the generated id the same on both sides, so a difference can come only from
    // the fields changed below.
    RecoverySnapshot other = base;
    // Not compared: progress, sizes, intent, files, availability.
    other.downloaded_bytes = 3;
    other.expected_size = 9;
    other.has_intent = true;
    other.partial_state = kMissing;
    other.segmentation_available = false;
    other.destination = "/dl/./f.bin";  // not the same components
    EXPECT_FALSE(same_snapshot(base, other));
    // The changes above are still in place. Once the path matches again the snapshots count as the
    // same, which shows both that the path alone made the difference and that the other fields are
    // ignored.
    other.destination = "/dl//f.bin";  // the same components
    EXPECT_TRUE(same_snapshot(base, other));

    using Change = void (*)(RecoverySnapshot&);
    // Each entry changes one thing, and that alone must make the snapshots differ. The plan is
    // compared down to a unit's offset: 71 instead of 70 is enough, although downloaded_bytes is
    // not compared.
    const std::vector<Change> changes = {
        [](RecoverySnapshot& s) { s.status = DownloadStatus::Paused; },
        [](RecoverySnapshot& s) { s.destination.reset(); },
        [](RecoverySnapshot& s) { s.segmented = false; },
        [](RecoverySnapshot& s) { s.retry_attempt = 2; },
        [](RecoverySnapshot& s) { s.retry_auto = false; },
        [](RecoverySnapshot& s) { s.retry_next_at = 1; },
        [](RecoverySnapshot& s) { s.retry_category = "network"; },
        [](RecoverySnapshot& s) { s.plan.reset(); },
        [](RecoverySnapshot& s) { s.plan->generation = 2; },
        [](RecoverySnapshot& s) { s.plan->etag = "\"v2\""; },
        [](RecoverySnapshot& s) { s.plan->units[1].next_offset = 71; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // A fresh copy for each change keeps them from adding up. It also keeps the plan present
        // for the later entries, which dereference it after an earlier one has reset it.
        RecoverySnapshot changed = base;
        changes[i](changed);
        // The lambdas have no names, so the index is what identifies a failing entry.
        EXPECT_FALSE(same_snapshot(base, changed)) << "change " << i;
    }
}

}  // namespace
}  // namespace segment_recovery
