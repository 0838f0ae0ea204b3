// One scheduler pass over a real database: retries promoted, queue order,
// the active and per-host limits, the pause and the window, the guarded
// claim, and how long the task sleeps; then the task itself waking.
#include "scheduler/scheduler.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <expected>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "persistence/clock.hpp"
#include "persistence/listing.hpp"
#include "runtime/runtime.hpp"
#include "test_support/temp_dir.hpp"

namespace scheduler {
namespace {

using namespace std::chrono_literals;
using download_core::DownloadId;
using download_core::QueueIntent;

constexpr std::int64_t kNoon = 1'700'049'600'000;  // 2023-11-15 12:00 UTC

struct Row {
    std::string status;
    std::optional<std::string> intent = std::nullopt;
    std::optional<std::int64_t> seq = std::nullopt;
    int priority = 0;
    std::optional<std::int64_t> scheduled_at = std::nullopt;
    std::optional<std::int64_t> downloaded_bytes = std::nullopt;
};

class SchedulerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto store = persistence::open_database(temp_.path() / "downloads.db");
        ASSERT_TRUE(store.has_value()) << store.error().message();
        store_.emplace(std::move(*store));
    }

    SchedulerDeps deps() {
        SchedulerDeps d{limits_, registry_, *store_, {}, {}, {}, {}, {}};
        d.dispatch = [this](ClaimedDownload claimed, registry::ActiveGuard guard) {
            dispatched_.push_back(claimed);
            guards_.push_back(std::move(guard));
        };
        d.carry_out_cancel = [this](const DownloadId& id) {
            // Still registered: nothing can start a run under the cancel.
            EXPECT_TRUE(registry_->contains(id));
            carried_out_.push_back(id);
        };
        d.now_ms = [this] {
            if (on_now) on_now();
            return now_;
        };
        d.offsets = [](std::int64_t) { return std::optional<std::int64_t>(0); };
        return d;
    }

    DownloadId add(std::string url, Row row) {
        auto id = DownloadId::generate();
        exec(
            "INSERT INTO downloads (id, original_url, display_url, display_name, status, "
            "created_at, updated_at, queue_intent, queue_seq, queue_priority, "
            "scheduled_start_at, downloaded_bytes) VALUES (?, ?, ?, 'f', ?, 1, 1, ?, ?, ?, ?, ?)",
            {id.text(), url, url, row.status, row.intent, row.seq, row.priority, row.scheduled_at,
             row.downloaded_bytes.value_or(0)});
        return id;
    }
    DownloadId queued(std::string url, std::int64_t seq, int priority = 0) {
        return add(std::move(url), Row{"queued", "fresh", seq, priority});
    }

    void exec(std::string_view sql, std::initializer_list<persistence::Param> params) {
        auto connection = store_->acquire();
        ASSERT_TRUE(connection.has_value());
        auto done = (*connection)->execute(sql, params);
        ASSERT_TRUE(done.has_value()) << done.error().message();
    }

    std::optional<std::string> text(const DownloadId& id, std::string_view column) {
        auto connection = store_->acquire();
        EXPECT_TRUE(connection.has_value());
        auto value =
            (*connection)
                ->query_optional<std::optional<std::string>>(
                    fmt::format("SELECT CAST({} AS TEXT) FROM downloads WHERE id = ?", column),
                    {id.text()}, [](const persistence::Row& r) { return r.optional_text(0); });
        EXPECT_TRUE(value.has_value());
        return value && *value ? **value : std::nullopt;
    }
    std::string status(const DownloadId& id) { return text(id, "status").value_or("<none>"); }

    // A pass in which `change` comes once the first of two queued rows is
    // registered: neither may start, and both stay queued.
    PassReport pass_changed_after_first(const DownloadId& first, const DownloadId& second,
                                        const std::function<void()>& change) {
        on_now = [&, first] {
            if (registry_->contains(first)) change();
        };
        auto report = run_pass(deps());
        on_now = nullptr;
        EXPECT_EQ(report.admitted, 0u);
        EXPECT_TRUE(dispatched_.empty());
        EXPECT_EQ(status(first), "queued");
        EXPECT_EQ(status(second), "queued");
        EXPECT_FALSE(registry_->contains(first));
        return report;
    }

    std::vector<DownloadId> dispatched_ids() const {
        std::vector<DownloadId> ids;
        for (const auto& d : dispatched_) ids.push_back(d.id);
        return ids;
    }

    test_support::TempDir temp_{"scheduler"};
    std::optional<persistence::Store> store_;
    SharedDispatchLimits limits_ = new_dispatch_limits(8, true);
    registry::SharedActiveDownloads registry_ = registry::new_active_downloads();
    std::vector<ClaimedDownload> dispatched_;
    std::vector<registry::ActiveGuard> guards_;
    std::vector<DownloadId> carried_out_;
    std::int64_t now_ = kNoon;
    std::function<void()> on_now;
};

TEST_F(SchedulerTest, AdmitsInPriorityThenSequenceThenIdOrder) {
    auto normal = queued("https://a.example/1", 1, 0);
    auto high = queued("https://a.example/2", 2, 1);
    auto low = queued("https://a.example/3", 3, -1);
    auto tie_a = DownloadId::generate();
    auto tie_b = DownloadId::generate();
    if (tie_b < tie_a) std::swap(tie_a, tie_b);
    for (const auto& id : {tie_b, tie_a})
        exec(
            "INSERT INTO downloads (id, original_url, display_url, display_name, status, "
            "created_at, updated_at, queue_intent, queue_seq, queue_priority) "
            "VALUES (?, 'https://b.example/x', 'https://b.example/x', 'f', 'queued', 1, 1, "
            "'resume', 9, -1)",
            {id.text()});

    auto report = run_pass(deps());
    EXPECT_EQ(report.admitted, 5u);
    EXPECT_EQ(dispatched_ids(), (std::vector<DownloadId>{high, normal, low, tie_a, tie_b}));
    EXPECT_EQ(dispatched_[3].intent, QueueIntent::Resume);
    for (const auto& id : {normal, high, low, tie_a, tie_b}) EXPECT_EQ(status(id), "probing");
    EXPECT_EQ(registry::active_count(*registry_), 5u);
}

// The run is handed the row as the claim wrote it ("probing", the claim's
// time) instead of reading it again: it is what the store now holds.
TEST_F(SchedulerTest, EachRunIsHandedTheRowItsClaimWrote) {
    const auto fresh = queued("https://a.example/1", 1);
    const auto resumed =
        add("https://a.example/2", Row{"queued", "resume", 2, 0, std::nullopt, 40});
    now_ = kNoon + 5;
    EXPECT_EQ(run_pass(deps()).admitted, 2u);
    ASSERT_EQ(dispatched_.size(), 2u);
    for (const auto& claimed : dispatched_) {
        SCOPED_TRACE(claimed.id.text());
        ASSERT_TRUE(claimed.row.has_value());
        const auto stored = store_->run(persistence::get_download, claimed.id);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(*claimed.row, *stored);
        EXPECT_EQ(claimed.row->status, download_core::DownloadStatus::Probing);
        EXPECT_EQ(claimed.row->updated_at, kNoon + 5);
    }
    EXPECT_EQ(dispatched_[0].id, fresh);
    EXPECT_EQ(dispatched_[1].id, resumed);
    EXPECT_EQ(dispatched_[1].row->downloaded_bytes, 40);
}

TEST_F(SchedulerTest, ActiveLimitAdmitsOnlyWhatFitsAndAFreedSlotAdmitsTheNext) {
    limits_->max_active = 2;
    std::vector<DownloadId> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(queued(fmt::format("https://a.example/{}", i), i + 1));

    EXPECT_EQ(run_pass(deps()).admitted, 2u);
    EXPECT_EQ(dispatched_ids(), (std::vector<DownloadId>{ids[0], ids[1]}));
    EXPECT_EQ(status(ids[2]), "queued");

    guards_.erase(guards_.begin());  // the first run ends
    EXPECT_EQ(run_pass(deps()).admitted, 1u);
    EXPECT_EQ(dispatched_ids().back(), ids[2]);

    set_max_active(*limits_, 1);  // lowered: nothing more until below it
    guards_.erase(guards_.begin());
    EXPECT_EQ(run_pass(deps()).admitted, 0u);
}

TEST_F(SchedulerTest, PerHostLimitPagesPastABusyHost) {
    limits_->max_active = 3;
    limits_->per_host = 1;
    std::vector<DownloadId> a_rows;
    for (int i = 0; i < 20; ++i)
        a_rows.push_back(queued(fmt::format("https://A.example:8443/{}", i), i + 1));
    auto b_row = queued("https://b.example/only", 21);
    auto running = registry::claim_active(registry_, DownloadId::generate(), "a.example");
    ASSERT_TRUE(running.has_value());

    EXPECT_EQ(run_pass(deps()).admitted, 1u);
    EXPECT_EQ(dispatched_ids(), (std::vector<DownloadId>{b_row}));
    EXPECT_EQ(status(a_rows[0]), "queued");

    // With the limit off the same queue admits the head of host A.
    limits_->per_host = 0;
    EXPECT_EQ(run_pass(deps()).admitted, 1u);
    EXPECT_EQ(dispatched_ids().back(), a_rows[0]);
}

// Several free slots are filled in one go: rows taken for the same pass
// count against their host's limit before any of them is registered.
TEST_F(SchedulerTest, PerHostLimitCountsTheRowsTakenInTheSamePass) {
    limits_->max_active = 5;
    limits_->per_host = 2;
    auto a1 = queued("https://a.example/1", 1);
    auto a2 = queued("https://a.example/2", 2);
    auto a3 = queued("https://a.example/3", 3);
    auto b1 = queued("https://b.example/1", 4);
    auto b2 = queued("https://b.example/2", 5);
    auto b3 = queued("https://b.example/3", 6);

    EXPECT_EQ(run_pass(deps()).admitted, 4u);
    EXPECT_EQ(dispatched_ids(), (std::vector<DownloadId>{a1, a2, b1, b2}));
    EXPECT_EQ(status(a3), "queued");
    EXPECT_EQ(status(b3), "queued");
    EXPECT_EQ(registry::count_active_for_host(*registry_, "a.example"), 2u);
}

// Priorities edited outside the values 1, 0 and -1 read as normal but sort
// by their stored value: paging past a busy host must still reach a
// high-priority download of another host.
TEST_F(SchedulerTest, PerHostPagingPastUnknownStoredPrioritiesReachesEveryRow) {
    limits_->per_host = 1;
    for (int i = 0; i < 20; ++i) queued(fmt::format("https://a.example/{}", i), i + 1, 2);
    auto high = queued("https://b.example/high", 21, 1);
    auto running = registry::claim_active(registry_, DownloadId::generate(), "a.example");
    ASSERT_TRUE(running.has_value());

    EXPECT_EQ(run_pass(deps()).admitted, 1u);
    EXPECT_EQ(dispatched_ids(), (std::vector<DownloadId>{high}));
}

// A cancel that lands between the candidate's read and its claim keeps its
// write, with the per-host limit on or off; the next row is taken instead.
TEST_F(SchedulerTest, ACancelBetweenReadAndClaimIsNeverOverwritten) {
    for (std::uint32_t per_host : {0u, 2u}) {
        SCOPED_TRACE(per_host);
        limits_->per_host = per_host;
        auto first = queued("https://a.example/first", 1);
        auto second = queued("https://a.example/second", 2);
        bool fired = false;
        on_now = [&, first] {
            if (fired || !registry_->contains(first)) return;
            fired = true;
            exec("UPDATE downloads SET status = 'canceled', queue_intent = NULL WHERE id = ?",
                 {first.text()});
        };
        auto report = run_pass(deps());
        EXPECT_EQ(report.admitted, 1u);
        EXPECT_EQ(status(first), "canceled");
        EXPECT_FALSE(registry_->contains(first));
        EXPECT_EQ(dispatched_ids().back(), second);
        EXPECT_EQ(status(second), "probing");
        guards_.clear();
        on_now = nullptr;
    }
}

// Pause all between the candidate's read and its claim: the pause read the
// row while it was still "queued" and signalled nothing, so a claim made
// after it would start a download that nothing pauses.
TEST_F(SchedulerTest, APauseAllBetweenReadAndClaimAdmitsNothing) {
    for (std::uint32_t per_host : {0u, 2u}) {
        SCOPED_TRACE(per_host);
        limits_->per_host = per_host;
        limits_->dispatch_running = true;
        auto first = queued("https://a.example/first", 1);
        auto second = queued("https://a.example/second", 2);
        pass_changed_after_first(first, second, [&] { pause_dispatch(*limits_); });
        exec("DELETE FROM downloads", {});
        dispatched_.clear();
        guards_.clear();
    }
}

// A window set to one that does not hold now, once the pass has judged
// it open: the rows it was about to start go back to the queue, as for a
// pause all, instead of starting after the change was answered.
TEST_F(SchedulerTest, AWindowClosedBetweenReadAndClaimAdmitsNothing) {
    auto first = queued("https://a.example/first", 1);
    auto second = queued("https://b.example/second", 2);
    auto closed = download_window::parse_window("02:00", "03:00");  // noon is outside
    ASSERT_TRUE(closed.has_value());
    const auto report =
        pass_changed_after_first(first, second, [&] { limits_->store_window(*closed); });
    EXPECT_EQ(report.sleep, std::chrono::milliseconds(14LL * 3'600'000));  // until 02:00
}

// A cancel that finds the scheduler's registration is answered as sent;
// if the scheduler then gives the registration up (its claim lost to a
// pause, or put back for a pause-all) no run will ever see it.
TEST_F(SchedulerTest, ACancelSentToARegistrationTheSchedulerGivesUpIsCarriedOut) {
    struct Case {
        const char* name;
        std::function<void(const DownloadId&)> second_change;
    };
    const Case cases[] = {
        {"claim lost to a pause",
         [this](const DownloadId& id) {
             exec("UPDATE downloads SET status = 'paused' WHERE id = ?", {id.text()});
         }},
        {"put back for a pause-all", [this](const DownloadId&) { pause_dispatch(*limits_); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        limits_->dispatch_running = true;
        auto first = queued("https://a.example/first", 1);
        bool fired = false;
        on_now = [&, first] {
            if (fired || !registry_->contains(first)) return;
            fired = true;
            EXPECT_EQ(registry_->signal(first, registry::ControlSignal::Cancel),
                      registry::SignalOutcome::Sent);
            c.second_change(first);
        };
        EXPECT_EQ(run_pass(deps()).admitted, 0u);
        on_now = nullptr;
        EXPECT_TRUE(dispatched_.empty());
        EXPECT_EQ(carried_out_, std::vector<DownloadId>{first});
        EXPECT_FALSE(registry_->contains(first));
        exec("DELETE FROM downloads", {});
        carried_out_.clear();
    }
}

TEST_F(SchedulerTest, ARowStillRegisteredStaysQueuedAndIsSkippedForThePass) {
    for (std::uint32_t per_host : {0u, 3u}) {
        SCOPED_TRACE(per_host);
        limits_->per_host = per_host;
        auto owned = queued("https://a.example/owned", 1);
        auto next = queued("https://a.example/next", 2);
        auto still_running = registry::claim_active(registry_, owned, "a.example");
        ASSERT_TRUE(still_running.has_value());

        EXPECT_EQ(run_pass(deps()).admitted, 1u);
        EXPECT_EQ(status(owned), "queued");
        EXPECT_EQ(dispatched_ids().back(), next);
        guards_.clear();
        exec("DELETE FROM downloads", {});
    }
}

TEST_F(SchedulerTest, AnUnknownIntentEndsInterruptedAndANullIntentIsNeverSelected) {
    auto odd = add("https://a.example/odd", Row{"queued", "later", 1});
    auto none = add("https://a.example/none", Row{"queued", std::nullopt, 2});
    auto good = queued("https://a.example/good", 3);

    EXPECT_EQ(run_pass(deps()).admitted, 1u);
    EXPECT_EQ(status(odd), "interrupted");
    EXPECT_EQ(text(odd, "last_error"), "this queued download could not be started");
    EXPECT_EQ(status(none), "queued");
    EXPECT_EQ(dispatched_ids(), (std::vector<DownloadId>{good}));
}

// A cancel that lands after the read keeps its write: the trigger stores it
// with the note, just before the status write.
TEST_F(SchedulerTest, AnUnknownIntentNeverOverwritesACancelThatLandedMeanwhile) {
    auto odd = add("https://a.example/odd", Row{"queued", "later", 1});
    exec(
        "CREATE TRIGGER cancel_meanwhile AFTER UPDATE OF last_error ON downloads "
        "WHEN NEW.status = 'queued' BEGIN UPDATE downloads SET status = 'canceled' "
        "WHERE id = NEW.id; END",
        {});
    EXPECT_EQ(run_pass(deps()).admitted, 0u);
    EXPECT_EQ(status(odd), "canceled");
    EXPECT_TRUE(dispatched_ids().empty());
}

TEST_F(SchedulerTest, AScheduledStartWaitsForItsTime) {
    auto later = add("https://a.example/later", Row{"queued", "fresh", 1, 0, kNoon + 60'000});
    auto past = add("https://a.example/past", Row{"queued", "fresh", 2, 0, kNoon - 3'600'000});

    auto report = run_pass(deps());
    EXPECT_EQ(dispatched_ids(), (std::vector<DownloadId>{past}));
    EXPECT_EQ(report.sleep, std::chrono::milliseconds(60'000));

    now_ = kNoon + 60'000;
    EXPECT_EQ(run_pass(deps()).admitted, 1u);
    EXPECT_EQ(dispatched_ids().back(), later);
    EXPECT_EQ(run_pass(deps()).sleep, std::nullopt);  // nothing pending: wait for a wake-up
}

// While every slot is taken a start coming due could not be admitted: the
// pass waits for the wake-up a run's end gives, and the pass after it sets
// the timer again.
TEST_F(SchedulerTest, AFullActiveLimitWaitsForARunToEndRatherThanTheNextStart) {
    limits_->max_active.store(1);
    auto now = add("https://a.example/now", Row{"queued", "fresh", 1, 0, kNoon - 1'000});
    auto later = add("https://a.example/later", Row{"queued", "fresh", 2, 0, kNoon + 60'000});

    auto report = run_pass(deps());
    EXPECT_EQ(dispatched_ids(), (std::vector<DownloadId>{now}));
    EXPECT_EQ(report.sleep, std::nullopt);

    guards_.clear();  // the run ended
    report = run_pass(deps());
    EXPECT_EQ(report.admitted, 0u);
    EXPECT_EQ(report.sleep, std::chrono::milliseconds(60'000));
    EXPECT_EQ(status(later), "queued");
}

TEST_F(SchedulerTest, DueRetriesComeBackWithTheRightIntentAtTheEndOfTheQueue) {
    auto folder = temp_.path();
    std::ofstream(folder / "partial.bin.part") << "x";
    auto retry = [&](std::string name, std::optional<std::string> destination, std::int64_t bytes,
                     std::int64_t due_at, int automatic = 1) {
        auto id = add("https://a.example/" + name,
                      Row{"retry_wait", std::nullopt, std::nullopt, 0, std::nullopt, bytes});
        exec(
            "UPDATE downloads SET destination = ?, retry_next_at = ?, retry_auto = ?, "
            "last_error = 'busy' WHERE id = ?",
            {destination, due_at, automatic, id.text()});
        return id;
    };
    queued("https://a.example/head", 7);
    auto no_part = retry("no_part", (folder / "missing.bin").string(), 0, kNoon - 2000);
    auto with_part = retry("with_part", (folder / "partial.bin").string(), 0, kNoon - 1000);
    auto with_bytes = retry("with_bytes", (folder / "missing2.bin").string(), 10, kNoon);
    auto manual = retry("manual", std::nullopt, 0, kNoon - 5000, 0);
    auto future = retry("future", std::nullopt, 0, kNoon + 100'000);
    // Two hours ahead: no retry waits that long, so the clock was set back
    // since the deadline was reckoned.
    auto before_clock_back = retry("before_clock_back", std::nullopt, 0, kNoon + 7'200'000);

    pause_dispatch(*limits_);  // promotion still happens while paused
    auto report = run_pass(deps());
    EXPECT_EQ(report.promoted, 4u);
    EXPECT_EQ(report.admitted, 0u);
    EXPECT_TRUE(dispatched_.empty());
    EXPECT_EQ(status(before_clock_back), "queued");
    EXPECT_EQ(text(no_part, "queue_intent"), "fresh");
    EXPECT_EQ(text(with_part, "queue_intent"), "resume");
    EXPECT_EQ(text(with_bytes, "queue_intent"), "resume");
    EXPECT_EQ(text(no_part, "queue_seq"), "8");
    EXPECT_EQ(text(with_part, "queue_seq"), "9");
    EXPECT_EQ(text(with_bytes, "queue_seq"), "10");
    for (const auto& id : {no_part, with_part, with_bytes}) {
        EXPECT_EQ(status(id), "queued");
        EXPECT_EQ(text(id, "last_error"), std::nullopt);
        EXPECT_EQ(text(id, "retry_next_at"), std::nullopt);
    }
    EXPECT_EQ(status(manual), "retry_wait");
    EXPECT_EQ(status(future), "retry_wait");
    // The retry 100 s ahead is looked at again within a minute.
    EXPECT_EQ(report.sleep, kRetryWaitCeiling);

    resume_dispatch(*limits_);
    EXPECT_EQ(run_pass(deps()).admitted, 5u);
}

// With the clock set back every waiting deadline may lie beyond the longest
// retry delay: none has come, yet the earliest is due at once.
TEST_F(SchedulerTest, ARetryAloneAheadOfTheLongestDelayIsDue) {
    auto id = add("https://a.example/alone",
                  Row{"retry_wait", std::nullopt, std::nullopt, 0, std::nullopt, 0});
    exec("UPDATE downloads SET retry_next_at = ?, retry_auto = 1 WHERE id = ?",
         {kNoon + 7'200'000, id.text()});
    pause_dispatch(*limits_);
    EXPECT_EQ(run_pass(deps()).promoted, 1u);
    EXPECT_EQ(status(id), "queued");
}

// An automatic-retry mark edited to a value other than 0 or 1 reads as
// allowed, so the retry must also come back.
TEST_F(SchedulerTest, ADueRetryWithAnyNonZeroAllowanceIsPromoted) {
    auto id = add("https://a.example/r", Row{"retry_wait", std::nullopt, std::nullopt});
    exec("UPDATE downloads SET retry_next_at = ?, retry_auto = 2 WHERE id = ?",
         {kNoon - 1000, id.text()});
    auto report = run_pass(deps());
    EXPECT_EQ(report.promoted, 1u);
    EXPECT_EQ(dispatched_ids(), (std::vector<DownloadId>{id}));
}

TEST_F(SchedulerTest, ARetryWhosePromotionFailsDoesNotMakeTheSchedulerSpin) {
    auto id = add("https://a.example/r", Row{"retry_wait", std::nullopt, std::nullopt});
    exec("UPDATE downloads SET retry_next_at = ?, retry_auto = 1 WHERE id = ?",
         {kNoon - 1000, id.text()});
    exec(
        "CREATE TRIGGER refuse_queue BEFORE UPDATE OF status ON downloads "
        "WHEN NEW.status = 'queued' BEGIN SELECT RAISE(ABORT, 'refused'); END",
        {});
    auto report = run_pass(deps());
    EXPECT_EQ(report.promoted, 0u);
    EXPECT_EQ(status(id), "retry_wait");
    EXPECT_EQ(report.sleep, kFailedPromotionPause);
}

// A claim that fails (here refused by a trigger) gives the rows back and
// must not leave them waiting for an unrelated wake-up.
TEST_F(SchedulerTest, AFailedClaimGivesTheRowBackAndSleepsAtMostASecond) {
    auto id = queued("https://a.example/c", 1);
    exec(
        "CREATE TRIGGER refuse_claim BEFORE UPDATE OF status ON downloads "
        "WHEN NEW.status = 'probing' BEGIN SELECT RAISE(ABORT, 'refused'); END",
        {});
    for (std::uint32_t per_host : {0u, 1u}) {
        SCOPED_TRACE(per_host);
        limits_->per_host.store(per_host);
        auto report = run_pass(deps());
        EXPECT_EQ(report.admitted, 0u);
        EXPECT_EQ(status(id), "queued");
        EXPECT_FALSE(registry_->contains(id));
        ASSERT_TRUE(report.sleep.has_value());
        EXPECT_LE(*report.sleep, kFailedAdmissionPause);
    }
    exec("DROP TRIGGER refuse_claim", {});
    auto report = run_pass(deps());
    EXPECT_EQ(report.admitted, 1u);
    EXPECT_EQ(status(id), "probing");
    EXPECT_FALSE(report.sleep.has_value());
}

TEST_F(SchedulerTest, AClosedWindowAdmitsNothingAndSleepsUntilItOpens) {
    auto window = download_window::parse_window("02:00", "03:00");
    ASSERT_TRUE(window.has_value());
    limits_->store_window(*window);
    auto id = queued("https://a.example/w", 1);

    auto report = run_pass(deps());
    EXPECT_EQ(report.admitted, 0u);
    EXPECT_EQ(status(id), "queued");
    EXPECT_EQ(report.sleep, std::chrono::milliseconds(14LL * 3'600'000));  // 12:00 -> 02:00

    now_ = kNoon + 14LL * 3'600'000 + 60'000;  // 02:01, open
    report = run_pass(deps());
    EXPECT_EQ(report.admitted, 1u);
    EXPECT_EQ(report.sleep, std::chrono::milliseconds(59LL * 60'000));  // until 03:00
}

// The sleep until the window opens is the time that really passes, not the
// difference of wall clocks: across the night the clocks go forward it is
// an hour shorter, across the night they go back an hour longer, and an
// opening the clocks skip comes at the jump.
TEST_F(SchedulerTest, TheSleepUntilTheWindowOpensSpansAClockChangeInRealTime) {
    // One change at `at` (seconds) from offset `before` to `after`.
    const auto change = [](std::int64_t at, std::int64_t before, std::int64_t after) {
        return [=](std::int64_t s) { return std::optional<std::int64_t>(s < at ? before : after); };
    };
    constexpr std::int64_t spring = 1'774'746'000;  // 2026-03-29 01:00 UTC: +1 h to +2 h
    constexpr std::int64_t autumn = 1'792'890'000;  // 2026-10-25 01:00 UTC: +2 h to +1 h
    struct Case {
        download_window::OffsetLookup offsets;
        const char* start;
        std::int64_t now;  // 00:30 local, the night of the change
        std::chrono::minutes sleep;
    };
    const Case cases[] = {
        {change(spring, 3600, 7200), "09:00", spring * 1000 - 90 * 60'000, 7h + 30min},
        {change(spring, 3600, 7200), "02:30", spring * 1000 - 90 * 60'000, 1h + 30min},
        {change(autumn, 7200, 3600), "09:00", autumn * 1000 - 150 * 60'000, 9h + 30min},
    };
    for (const auto& c : cases) {
        auto window = download_window::parse_window(c.start, "23:00");
        ASSERT_TRUE(window.has_value());
        limits_->store_window(*window);
        now_ = c.now;
        auto d = deps();
        d.offsets = c.offsets;
        auto report = run_pass(d);
        EXPECT_EQ(report.admitted, 0u) << c.start;
        EXPECT_EQ(report.sleep, std::chrono::milliseconds(c.sleep)) << c.start;
    }
}

// Time moves on between the readings of one pass. A start or an opening
// that comes due after admission looked and before the sleep is worked out
// must still end the sleep by then: otherwise the start waits for some
// unrelated wake-up, and the opening for the window's close (a whole day).
TEST_F(SchedulerTest, AStartComingDueDuringThePassIsNeitherAdmittedLateNorForgotten) {
    const std::int64_t due = kNoon + 10;
    for (std::int64_t before = 1; before <= 6; ++before) {
        exec("UPDATE downloads SET status = 'canceled'", {});
        guards_.clear();
        dispatched_.clear();
        auto id = add("https://a.example/s", Row{"queued", "fresh", 1, 0, due});
        now_ = due - before;
        const std::int64_t began = now_;
        on_now = [this] { ++now_; };
        auto report = run_pass(deps());
        on_now = nullptr;
        if (status(id) == "probing") continue;
        ASSERT_TRUE(report.sleep.has_value()) << before;
        EXPECT_LE(report.sleep->count(), due - began) << before;
    }
}

TEST_F(SchedulerTest, AWindowOpeningDuringThePassIsNotSleptPastUntilItCloses) {
    auto window = download_window::parse_window("13:00", "17:00");
    ASSERT_TRUE(window.has_value());
    limits_->store_window(*window);
    const std::int64_t opens = kNoon + 3'600'000;
    for (std::int64_t before = 1; before <= 6; ++before) {
        exec("UPDATE downloads SET status = 'canceled'", {});
        guards_.clear();
        dispatched_.clear();
        auto id = queued("https://a.example/w", 1);
        now_ = opens - before;
        const std::int64_t began = now_;
        on_now = [this] { ++now_; };
        auto report = run_pass(deps());
        on_now = nullptr;
        if (status(id) == "probing") continue;
        ASSERT_TRUE(report.sleep.has_value()) << before;
        EXPECT_LE(report.sleep->count(), opens - began) << before;
    }
}

// The scheduler task on a runtime of its own, until stopped.
struct RunningTask {
    explicit RunningTask(const SchedulerDeps& deps)
        : strand(asio::make_strand(rt.executor())),
          ended(asio::co_spawn(strand, run_scheduler(deps, rt.blocking_executor()),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future))) {}

    // Cancels the task; whether it ended in time (`ended` then holds why).
    bool stop() {
        asio::post(strand, [this] { signal.emit(asio::cancellation_type::terminal); });
        return ended.wait_for(10s) == std::future_status::ready;
    }

    runtime::Runtime rt;
    decltype(asio::make_strand(rt.executor())) strand;
    asio::cancellation_signal signal;
    std::future<void> ended;
};

// The task itself: a wake-up starts a pass at once, and a deadline starts
// one without any wake-up.
TEST(SchedulerTaskTest, WakesOnASignalAndOnTheNextDeadline) {
    test_support::TempDir temp("scheduler_task");
    auto store = persistence::open_database(temp.path() / "downloads.db");
    ASSERT_TRUE(store.has_value());
    auto limits = new_dispatch_limits(3, true);
    auto registry = registry::new_active_downloads();
    std::mutex mutex;
    std::vector<DownloadId> seen;
    std::vector<registry::ActiveGuard> held;
    SchedulerDeps deps{limits,
                       registry,
                       *store,
                       [&](ClaimedDownload claimed, registry::ActiveGuard guard) {
                           std::lock_guard lock(mutex);
                           seen.push_back(claimed.id);
                           held.push_back(std::move(guard));
                       },
                       {},
                       {},
                       {},
                       {}};
    auto insert = [&](std::optional<std::int64_t> start_at) {
        auto id = DownloadId::generate();
        auto connection = store->acquire();
        EXPECT_TRUE(connection.has_value());
        auto done = (*connection)
                        ->execute(
                            "INSERT INTO downloads (id, original_url, display_url, display_name, "
                            "status, created_at, updated_at, queue_intent, queue_seq, "
                            "scheduled_start_at) VALUES (?, 'https://a.example/', "
                            "'https://a.example/', 'f', 'queued', 1, 1, 'fresh', 1, ?)",
                            {id.text(), start_at});
        EXPECT_TRUE(done.has_value());
        return id;
    };
    auto seen_count = [&] {
        std::lock_guard lock(mutex);
        return seen.size();
    };
    auto wait_for = [&](std::size_t count) {
        for (int i = 0; i < 500 && seen_count() < count; ++i) std::this_thread::sleep_for(10ms);
        return seen_count();
    };

    RunningTask task(deps);
    std::this_thread::sleep_for(50ms);  // the first pass finds nothing and waits untimed

    auto timed = insert(persistence::now_ms() + 400);
    auto woken = insert(std::nullopt);
    limits->wake.notify();
    EXPECT_EQ(wait_for(1), 1u);
    // No further wake-up: the sleep that pass chose ends at the start time.
    EXPECT_EQ(wait_for(2), 2u);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, (std::vector<DownloadId>{woken, timed}));
        held.clear();
    }

    ASSERT_TRUE(task.stop());
    EXPECT_THROW(task.ended.get(), std::system_error);
}

// What a running task admitted; the registrations stay held until the
// test ends.
struct Admitted {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::vector<registry::ActiveGuard> guards;

    Dispatch dispatch() {
        return [this](ClaimedDownload, registry::ActiveGuard guard) {
            std::lock_guard lock(mutex);
            guards.push_back(std::move(guard));
            ++count;
        };
    }
};

auto insert_queued(persistence::Connection& connection) {
    return connection.execute(
        "INSERT INTO downloads (id, original_url, display_url, display_name, status, created_at, "
        "updated_at, queue_intent, queue_seq) VALUES (?, 'https://a.example/', "
        "'https://a.example/', 'f', 'queued', 1, 1, 'fresh', 1)",
        {DownloadId::generate().text()});
}

// The machine's zone changes while the task waits two hours for the window
// to open: the window now holds, and the row starts at once, not when the
// old reckoning's wait runs out.
TEST(SchedulerTaskTest, AZoneChangeDuringTheWaitForTheWindowIsSeenAtOnce) {
    test_support::TempDir temp("scheduler_zone_change");
    auto store = persistence::open_database(temp.path() / "downloads.db");
    ASSERT_TRUE(store.has_value());
    const auto zone = temp.path() / "localtime";
    std::ofstream(zone) << "UTC0";
    // Opens two hours from now in UTC, the zone the task starts in.
    const std::int64_t minute = persistence::now_ms() / 60'000 + 120;
    auto window = download_window::parse_window(
        fmt::format("{:02}:{:02}", minute / 60 % 24, minute % 60),
        fmt::format("{:02}:{:02}", (minute / 60 + 2) % 24, minute % 60));
    ASSERT_TRUE(window.has_value());
    auto limits = new_dispatch_limits(3, true);
    limits->store_window(*window);
    std::atomic<std::int64_t> offset{0};
    Admitted admitted;
    SchedulerDeps deps{limits,
                       registry::new_active_downloads(),
                       *store,
                       admitted.dispatch(),
                       {},
                       {},
                       [&](std::int64_t) { return std::optional<std::int64_t>(offset.load()); },
                       zone};
    {
        auto connection = store->acquire();
        ASSERT_TRUE(connection.has_value());
        ASSERT_TRUE(insert_queued(**connection).has_value());
    }

    RunningTask task(deps);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(admitted.count.load(), 0) << "the window is closed";

    // The new zone runs two hours and a minute ahead of UTC.
    offset = 2 * 3600 + 60;
    std::ofstream(zone) << "XST-2:01";
    for (int i = 0; i < 500 && admitted.count.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(admitted.count.load(), 1);

    ASSERT_TRUE(task.stop());
    EXPECT_ANY_THROW(task.ended.get());  // cancelled during a timed wait
}

// The write lock held by another connection past the busy time-out fails
// the claim; once it is let go the task admits the row again by itself,
// with no wake-up, within about a second.
TEST(SchedulerTaskTest, AdmitsAgainWithinAboutASecondAfterAFailedClaim) {
    test_support::TempDir temp("scheduler_failed_claim");
    persistence::PoolOptions options;
    options.busy_timeout = 100ms;
    auto store = persistence::open_database(temp.path() / "downloads.db", options);
    ASSERT_TRUE(store.has_value());
    auto limits = new_dispatch_limits(3, true);
    Admitted admitted;
    SchedulerDeps deps{
        limits, registry::new_active_downloads(), *store, admitted.dispatch(), {}, {}, {}, {}};
    auto locker = persistence::Connection::open(temp.path() / "downloads.db", options);
    ASSERT_TRUE(locker.has_value());
    ASSERT_TRUE(insert_queued(**locker).has_value());
    // Held until let go below: every write of the store's fails meanwhile.
    ASSERT_TRUE((*locker)->execute_script("BEGIN IMMEDIATE").has_value());

    RunningTask task(deps);
    std::this_thread::sleep_for(400ms);  // the first pass's claim has failed
    EXPECT_EQ(admitted.count.load(), 0);
    ASSERT_TRUE((*locker)->execute_script("COMMIT").has_value());
    const auto released = std::chrono::steady_clock::now();
    while (admitted.count.load() == 0 && std::chrono::steady_clock::now() - released < 5s)
        std::this_thread::sleep_for(5ms);
    const auto waited = std::chrono::steady_clock::now() - released;
    EXPECT_EQ(admitted.count.load(), 1);
    EXPECT_LT(waited, 1500ms);

    ASSERT_TRUE(task.stop());
    EXPECT_THROW(task.ended.get(), std::system_error);
}

// A start centuries ahead (the command takes any future instant) is more
// time than the timer's clock can count: the task must still sleep, not
// run pass after pass.
TEST(SchedulerTaskTest, AStartFarBeyondTheTimersRangeIsWaitedForWithoutSpinning) {
    test_support::TempDir temp("scheduler_far_start");
    auto store = persistence::open_database(temp.path() / "downloads.db");
    ASSERT_TRUE(store.has_value());
    const std::int64_t far = persistence::now_ms() + 400LL * 365 * 24 * 3'600'000;
    {
        auto connection = store->acquire();
        ASSERT_TRUE(connection.has_value());
        auto done = (*connection)
                        ->execute(
                            "INSERT INTO downloads (id, original_url, display_url, display_name, "
                            "status, created_at, updated_at, queue_intent, queue_seq, "
                            "scheduled_start_at) VALUES (?, 'https://a.example/', "
                            "'https://a.example/', 'f', 'queued', 1, 1, 'fresh', 1, ?)",
                            {DownloadId::generate().text(), far});
        ASSERT_TRUE(done.has_value());
    }
    auto limits = new_dispatch_limits(3, true);
    std::atomic<int> clock_reads{0};
    SchedulerDeps deps{limits,
                       registry::new_active_downloads(),
                       *store,
                       [](ClaimedDownload, registry::ActiveGuard) {},
                       {},
                       [&clock_reads] {
                           ++clock_reads;
                           return persistence::now_ms();
                       },
                       {},
                       {}};

    RunningTask task(deps);
    std::this_thread::sleep_for(300ms);
    const int reads = clock_reads.load();
    ASSERT_TRUE(task.stop());
    // One pass reads the clock a handful of times; a spinning task, thousands.
    EXPECT_LT(reads, 50);
}

}  // namespace
}  // namespace scheduler
