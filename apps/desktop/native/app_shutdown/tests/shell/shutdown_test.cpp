// The graceful shutdown against a real store and registry, with stand-in
// run tasks that answer the pause signal the way a transfer does (or
// complete instead, or never leave).
#include "app_shutdown/shutdown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <thread>

#include "download_core/record.hpp"
#include "download_core/source_url.hpp"
#include "persistence/creation.hpp"
#include "persistence/listing.hpp"
#include "persistence/queue.hpp"
#include "registry/active_downloads.hpp"
#include "runtime/control.hpp"
#include "runtime/runtime.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using app_shutdown::ShutdownSummary;
using download_core::DownloadId;
using download_core::DownloadStatus;

// What a stand-in run task does when the pause reaches it.
enum class Answer { Pauses, Completes, Stays };

// Gives each test its own database file, an empty registry and a runtime. Tests seed rows,
// register some of them through run with a chosen answer to the pause, then call shut_down and
// compare its summary with the rows left in the store.
class ShutdownTest : public ::testing::Test {
  protected:
    ShutdownTest() {
        auto opened = persistence::open_database(temp_.path() / "downloads.db");
        // Throws because the ASSERT macros return from the function, which a constructor does not
        // allow.
        if (!opened) throw std::runtime_error("store");
        store_.emplace(std::move(*opened));
    }
    ~ShutdownTest() override {
        // Tasks that stayed are let go before the runtime ends.
        for (auto& guard : kept_) guard.release();
    }

    // Inserts a new download and queues it in the given class within one store write. The insert
    // comes first because the other two steps name the row by its id; the first step to fail ends
    // the write with its error.
    DownloadId seed(download_core::QueuePriority priority = download_core::QueuePriority::Normal) {
        download_core::DownloadRecord record(
            DownloadId::generate(), *download_core::parse_source_url("http://127.0.0.1/f"));
        record.queue_priority = priority;
        auto written = store_->write(
            [&](persistence::Connection& c) -> std::expected<void, persistence::StoreError> {
                if (auto inserted = persistence::insert_download(c, record); !inserted)
                    return inserted;
                if (auto queued = persistence::enqueue(c, record.id, DownloadStatus::Queued,
                                                       download_core::QueueIntent::Fresh);
                    !queued)
                    return queued;
                auto moved = persistence::set_queue_priority(c, record.id, priority);
                if (!moved) return std::unexpected(moved.error());
                return {};
            });
        EXPECT_TRUE(written.has_value());
        return record.id;
    }

    // Writes the row directly in SQL. It also sets last_error and pause_all_continuation, so a
    // test can see whether re-queueing cleared them.
    void set_status(const DownloadId& id, std::string_view status) {
        auto done = store_->run([&](persistence::Connection& c) {
            return c.execute(
                "UPDATE downloads SET status = ?, last_error = 'stopped', "
                "pause_all_continuation = 1 WHERE id = ?",
                {status, id.text()});
        });
        ASSERT_TRUE(done.has_value());
    }

    // Registers `id` as running in `status`; the pause gets `answer` after
    // `delay`. A download in a status the shutdown does not signal leaves
    // after `delay` by itself.
    void run(const DownloadId& id, std::string_view status, Answer answer,
             std::chrono::milliseconds delay = 0ms) {
        set_status(id, status);
        // The claim is made here and not in the task, so the download is registered before the
        // shutdown takes its first snapshot.
        auto guard = registry::claim_active(registry_, id, "127.0.0.1");
        ASSERT_TRUE(guard.has_value());
        // Nothing releases a kept guard until the fixture is destroyed, so the registry cannot
        // empty and the deadline has to end the wait.
        if (answer == Answer::Stays) {
            kept_.push_back(std::move(*guard));
            return;
        }
        // Must name the same statuses the shutdown signals; a task waiting for a pause that is not
        // sent would never leave the registry.
        const bool signalled =
            status == "probing" || status == "preparing" || status == "downloading";
        runtime::spawn(runtime_.executor(), task(std::move(*guard), answer, delay, signalled));
    }

    // Stands in for a transfer: it waits for the pause if one is due, lets the delay pass, records
    // its final status and leaves the registry. The parameters are taken by value because they
    // must live on in the coroutine after run has returned.
    asio::awaitable<void> task(registry::ActiveGuard guard, Answer answer,
                               std::chrono::milliseconds delay, bool signalled) {
        if (signalled) {
            auto stop = co_await runtime::wait_for_control_stop(guard.control().channel());
            EXPECT_TRUE(stop.is_pause());
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
        const DownloadId id = guard.id();
        auto pool = runtime_.blocking_executor();
        auto write = [this, id, answer] {
            set_status(id, answer == Answer::Completes ? "completed" : "paused");
        };
        // The row is written before the guard is released. The other way round, the shutdown could
        // read "downloading" from a download that had already left and not re-queue it.
        co_await runtime::spawn_blocking(pool, std::move(write));
        guard.release();
    }

    ShutdownSummary shut_down(std::chrono::milliseconds timeout = 10s) {
        return runtime_.block_on(app_shutdown::graceful_shutdown(*store_, registry_, timeout,
                                                                 runtime_.blocking_executor()));
    }

    download_core::DownloadRecord row(const DownloadId& id) {
        auto r = store_->run(persistence::get_download, id);
        EXPECT_TRUE(r.has_value());
        return *r;
    }

    bool pause_all_mark(const DownloadId& id) {
        // Starts at -1 so that a row that is not found counts as marked, and a test expecting a
        // cleared mark fails.
        std::int64_t mark = -1;
        auto read = store_->run([&](persistence::Connection& c) {
            return c.query(
                "SELECT pause_all_continuation FROM downloads WHERE id = ?", {id.text()},
                [&](const persistence::Row& r) -> std::expected<void, persistence::StoreError> {
                    auto v = r.int64(0);
                    if (!v) return std::unexpected(v.error());
                    mark = *v;
                    return {};
                });
        });
        EXPECT_TRUE(read.has_value());
        return mark != 0;
    }

    std::vector<DownloadId> queue() {
        auto ids = store_->run(persistence::queue_ids);
        EXPECT_TRUE(ids.has_value());
        return *ids;
    }

    // Members are destroyed in reverse order: the runtime goes first, while the registry and store
    // its tasks use still exist, and the temporary folder goes last.
    test_support::TempDir temp_{"tavrine-shutdown"};
    // Optional because the store exists only once the constructor has opened it.
    std::optional<persistence::Store> store_;
    registry::SharedActiveDownloads registry_ = registry::new_active_downloads();
    std::vector<registry::ActiveGuard> kept_;
    runtime::Runtime runtime_;
};

TEST_F(ShutdownTest, NothingRunningEndsAtOnce) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(shut_down(), (ShutdownSummary{0, 0, true}));
    // Well below the default timeout of 10 s, so a shutdown that sat out its deadline would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

// The paused downloads go back in the order they held in the queue, not in
// the order they stopped, nor by identifier: classes first, then sequence.
TEST_F(ShutdownTest, PausedDownloadsGoBackInTheirFormerQueueOrder) {
    std::vector<DownloadId> ids;
    // Only the download at index 4 is in the high class, so it leads the queue whatever the
    // sequences are.
    for (int i = 0; i < 6; ++i)
        ids.push_back(seed(i == 4 ? download_core::QueuePriority::High
                                  : download_core::QueuePriority::Normal));
    const DownloadId waiting = seed();  // stays queued, ahead of the re-queued ones
    // A queue order unlike the identifiers' and unlike the stop order.
    ASSERT_TRUE(
        store_->run(persistence::move_in_queue, ids[3], persistence::QueueMove::Top).has_value());
    // Taken before run changes the statuses, while the seeded downloads are still queued. By index
    // the order is 4, 3, 0, 1, 2, 5.
    std::vector<DownloadId> expected;
    for (const auto& id : queue())
        if (id != waiting) expected.push_back(id);
    std::vector<std::string> statuses{"downloading", "probing", "preparing"};
    // The three signalled statuses are each used twice. The delays fall from 180 ms at index 0 to
    // 30 ms at index 5, so the downloads stop in the reverse of the order they were seeded in.
    for (std::size_t i = 0; i < ids.size(); ++i)
        run(ids[i], statuses[i % 3], Answer::Pauses, std::chrono::milliseconds(30 * (6 - i)));

    EXPECT_EQ(shut_down(), (ShutdownSummary{6, 6, true}));
    for (const auto& id : ids) {
        auto r = row(id);
        EXPECT_EQ(r.status, DownloadStatus::Queued);
        EXPECT_EQ(r.queue_intent, download_core::QueueIntent::Resume);
        // set_status had filled last_error and the mark, so finding both cleared shows that
        // re-queueing did it.
        EXPECT_FALSE(r.last_error.has_value());
        EXPECT_FALSE(pause_all_mark(id));
    }
    auto after = queue();
    ASSERT_EQ(after.size(), 7u);
    // Position 0 holds the one high download. The waiting one never left the queue, so it now
    // leads the normal class, ahead of the five that were appended behind it.
    EXPECT_EQ(after[1], waiting) << "the re-queued downloads were not put at the end";
    // Taken out so that the rest can be compared with the order recorded before the shutdown.
    after.erase(std::find(after.begin(), after.end(), waiting));
    EXPECT_EQ(after, expected);
}

// One that completes instead is counted but left completed; one that
// never leaves is neither re-queued nor touched, and the deadline holds.
TEST_F(ShutdownTest, ACompletionStaysAndADownloadThatStaysMissesTheDeadline) {
    const DownloadId completes = seed();
    const DownloadId stays = seed();
    const DownloadId pauses = seed();
    run(completes, "downloading", Answer::Completes);
    run(stays, "downloading", Answer::Stays);
    run(pauses, "downloading", Answer::Pauses);
    const auto before = std::chrono::steady_clock::now();
    // All three got the signal, but only one went back: the first is completed in its row, and the
    // second is still registered when the 500 ms run out.
    EXPECT_EQ(shut_down(500ms), (ShutdownSummary{3, 1, false}));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(row(completes).status, DownloadStatus::Completed);
    EXPECT_EQ(row(stays).status, DownloadStatus::Downloading);
    // The text from set_status is still there, so the row was not passed through the queue.
    EXPECT_EQ(row(stays).last_error, "stopped");
    EXPECT_EQ(row(pauses).status, DownloadStatus::Queued);
}

// "pausing" and "verifying" get no signal but are waited for; a row that
// is gone is passed over.
TEST_F(ShutdownTest, DownloadsThatAreNotTransferringAreWaitedForButNotSignalled) {
    const DownloadId pausing = seed();
    const DownloadId verifying = seed();
    const DownloadId user_paused = seed();
    // Paused in the store but not registered, so the shutdown has no reason to touch it, and it
    // must not be queued.
    set_status(user_paused, "paused");
    // This one ends as "paused" during the shutdown, yet it stays so, because only signalled
    // downloads are put back.
    run(pausing, "pausing", Answer::Pauses, 200ms);
    run(verifying, "verifying", Answer::Completes, 200ms);
    const DownloadId gone = DownloadId::generate();  // registered, no row
    // The registry counts this download although the store has no row for it, so reading it fails
    // but the wait still includes it.
    auto guard = registry::claim_active(registry_, gone, "h");
    ASSERT_TRUE(guard.has_value());
    // The guard is moved into the thread, and the lambda is mutable because release changes it.
    // The thread can be detached since the registry does not empty before it has let go.
    std::thread([g = std::move(*guard)]() mutable {
        std::this_thread::sleep_for(200ms);
        g.release();
    }).detach();
    // drained is true although nothing was signalled: the shutdown waited about 200 ms for all
    // three to leave by themselves.
    EXPECT_EQ(shut_down(), (ShutdownSummary{0, 0, true}));
    EXPECT_EQ(row(pausing).status, DownloadStatus::Paused);
    EXPECT_EQ(row(verifying).status, DownloadStatus::Completed);
    EXPECT_EQ(row(user_paused).status, DownloadStatus::Paused);
}

}  // namespace
