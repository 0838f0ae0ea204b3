// The window-free start-up on a real data directory: a download that was
// running when the process died is reconciled before the scheduler sees
// the queue, the stored dispatch settings are read with their defaults and
// clamps, and the started scheduler admits the queue at once.
#include "lib/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "command_bus/command_bus.hpp"
#include "persistence/clock.hpp"
#include "persistence/settings.hpp"
#include "runtime/runtime.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace lib {
namespace {

using namespace std::chrono_literals;
using download_core::DownloadId;

using SetupResult = std::expected<HeadlessState, SetupError>;

// block_on needs a result that can be default-constructed.
asio::awaitable<std::optional<SetupResult>> setup_in(
    runtime::Runtime& rt, std::filesystem::path data_dir,
    std::string download_folder = "/home/user/Downloads") {
    co_return co_await setup_headless(std::move(data_dir), std::move(download_folder),
                                      rt.executor(), rt.blocking_executor());
}

// Counts the completions announced.
class CompletionSink final : public command_bus::EventSink {
  public:
    void emit(std::string_view, std::string payload_json) override {
        if (payload_json.find("\"status\":\"completed\"") == std::string::npos) return;
        std::lock_guard lock(mutex_);
        ++completed_;
    }
    int completed() const {
        std::lock_guard lock(mutex_);
        return completed_;
    }

  private:
    mutable std::mutex mutex_;
    int completed_ = 0;
};

class SetupTest : public ::testing::Test {
  protected:
    // Rows and settings as a previous run left them.
    void seed(std::initializer_list<std::pair<std::string_view, std::string_view>> settings) {
        auto store = persistence::open_database(database_path(temp_.path()));
        ASSERT_TRUE(store.has_value());
        auto connection = store->acquire();
        ASSERT_TRUE(connection.has_value());
        for (const auto& [id, status] :
             {std::pair{running_.text(), "downloading"}, std::pair{queued_.text(), "queued"}}) {
            auto done = (*connection)
                            ->execute(
                                "INSERT INTO downloads (id, original_url, display_url, "
                                "display_name, status, created_at, updated_at, queue_intent, "
                                "queue_seq) VALUES (?, 'https://a.example/f', "
                                "'https://a.example/f', 'f', ?, 1, 1, 'fresh', 1)",
                                {id, status});
            ASSERT_TRUE(done.has_value()) << done.error().message();
        }
        for (const auto& [key, value] : settings) {
            auto set = persistence::set_setting(**connection, key, value);
            ASSERT_TRUE(set.has_value());
        }
    }

    std::string status(const persistence::Store& store, const DownloadId& id) {
        auto connection = store.acquire();
        EXPECT_TRUE(connection.has_value());
        auto value = (*connection)
                         ->query_optional<std::string>(
                             "SELECT status FROM downloads WHERE id = ?", {id.text()},
                             [](const persistence::Row& row) { return row.text(0); });
        return value && *value ? **value : "<none>";
    }

    test_support::TempDir temp_{"startup"};
    DownloadId running_ = DownloadId::generate();
    DownloadId queued_ = DownloadId::generate();
};

TEST_F(SetupTest, ReconcilesFirstThenReadsTheSettingsAndStartsTheScheduler) {
    seed({{"max_active_downloads", "+4"},
          {"per_host_download_limit", "8"},
          {"scheduler_dispatch", "Paused"},
          {"download_dir", ""},
          {"download_window_mode", "window"},
          {"download_window_end", "25:00"}});
    runtime::Runtime rt;
    auto result = rt.block_on(setup_in(rt, temp_.path()));
    ASSERT_TRUE(result.has_value());
    auto& state = *result;
    ASSERT_TRUE(state.has_value()) << state.error().text;

    EXPECT_EQ(status(state->store, running_), "interrupted");
    EXPECT_EQ(status(state->store, queued_), "queued");
    EXPECT_EQ(state->limits->max_active.load(), 4u);
    EXPECT_EQ(state->limits->per_host.load(), 8u);
    EXPECT_TRUE(state->limits->dispatch_running.load());  // only exactly "paused" pauses
    EXPECT_FALSE(state->limits->window().enabled);
    EXPECT_EQ(state->download_folder, "/home/user/Downloads");
    EXPECT_TRUE(state->network.policy->usable());

    std::mutex mutex;
    std::vector<DownloadId> dispatched;
    std::vector<registry::ActiveGuard> held;
    auto task = start_scheduler(
        *state,
        [&](scheduler::ClaimedDownload claimed, registry::ActiveGuard guard) {
            std::lock_guard lock(mutex);
            dispatched.push_back(claimed.id);
            held.push_back(std::move(guard));
        },
        [](const DownloadId&) {}, rt.executor(), rt.blocking_executor());
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(mutex);
            if (!dispatched.empty()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(dispatched, (std::vector<DownloadId>{queued_}));
        held.clear();
    }
    EXPECT_TRUE(task.stop());
}

// With a second network thread, admitted downloads take turns between the
// two, each thread with clients of its own, and every download completes
// with its file.
TEST_F(SetupTest, DownloadsTakeTurnsBetweenTheNetworkThreads) {
    test_support::HttpServer server;
    std::vector<test_support::Body> bodies;
    for (int i = 0; i < 4; ++i) {
        bodies.push_back(test_support::Body::generated(50'000 + i, 40 + i));
        test_support::Resource resource;
        resource.body = bodies.back();
        server.set("/f" + std::to_string(i) + ".bin", resource);
    }
    const auto folder = temp_.path() / "files";
    std::filesystem::create_directories(temp_.path() / "data");
    runtime::Runtime rt({.worker_threads = 1, .blocking_threads = 4, .extra_shards = 1});
    auto result = rt.block_on(setup_in(rt, temp_.path() / "data", folder.string()));
    ASSERT_TRUE(result.has_value());
    auto& state = *result;
    ASSERT_TRUE(state.has_value()) << state.error().text;
    state->limits->max_active.store(1);  // one at a time: they take turns in order
    {
        auto connection = state->store.acquire();
        ASSERT_TRUE(connection.has_value());
        for (int i = 0; i < 4; ++i) {
            const auto url = server.url("/f" + std::to_string(i) + ".bin");
            auto done = (*connection)
                            ->execute(
                                "INSERT INTO downloads (id, original_url, display_url, "
                                "display_name, status, created_at, updated_at, queue_intent, "
                                "queue_seq, destination_directory) VALUES (?, ?, ?, 'f', 'queued', "
                                "1, 1, 'fresh', ?, ?)",
                                {DownloadId::generate().text(), url, url, i + 1, folder.string()});
            ASSERT_TRUE(done.has_value()) << done.error().message();
        }
    }
    auto sink = std::make_shared<CompletionSink>();
    auto dispatcher =
        new_dispatcher(*state, sink, rt.executor(), rt.blocking_executor(), {rt.shard_executor(1)});
    ASSERT_TRUE(dispatcher.has_value()) << dispatcher.error().text;
    ASSERT_EQ((*dispatcher)->shards.size(), 1u);
    auto task = start_scheduler(*state, dispatch_through(*dispatcher), cancel_through(*dispatcher),
                                rt.executor(), rt.blocking_executor());
    for (int i = 0; i < 1000 && sink->completed() < 4; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(task.stop());
    ASSERT_EQ(sink->completed(), 4);
    for (int i = 0; i < 4; ++i) {
        const auto saved = folder / ("f" + std::to_string(i) + ".bin");
        ASSERT_TRUE(std::filesystem::exists(saved)) << saved;
        EXPECT_EQ(std::filesystem::file_size(saved), bodies[i].size());
    }
    // Four dispatches taking turns, each thread with clients of its own
    // (on its own executor).
    EXPECT_EQ((*dispatcher)->next_shard->load(), 4u);
    EXPECT_NE((*dispatcher)->services.probe.client.executor(),
              (*dispatcher)->shards[0]->services.probe.client.executor());
    EXPECT_NE((*dispatcher)->services.downloader->client.executor(),
              (*dispatcher)->shards[0]->services.downloader->client.executor());
    // No connection is kept past its transfer (a server may allow one per
    // client): each download's probe connection carries its own transfer,
    // and no other download's.
    std::set<std::uint64_t> used;
    for (int i = 0; i < 4; ++i) {
        std::set<std::uint64_t> own;
        const auto requests = server.requests("/f" + std::to_string(i) + ".bin");
        EXPECT_EQ(requests.size(), 2u) << "a probe and a transfer";
        for (const auto& request : requests) own.insert(request.connection_id);
        EXPECT_EQ(own.size(), 1u) << "the probe's connection carries the transfer";
        used.insert(own.begin(), own.end());
    }
    EXPECT_EQ(used.size(), 4u);
}

// A hand-edited folder that is not an absolute path, or holds a NUL, would
// make every new download refuse its destination: the default is used.
TEST_F(SetupTest, AStoredFolderThatCannotBeUsedReadsAsTheDefault) {
    seed({});
    const std::pair<std::string_view, std::string> cases[] = {
        {"Downloads", "/home/user/Downloads"},
        {"~/Downloads", "/home/user/Downloads"},
        {std::string_view("/data/dl\0x", 10), "/home/user/Downloads"},
        {"/data/dl", "/data/dl"},
    };
    for (const auto& [stored, expected] : cases) {
        {
            auto store = persistence::open_database(database_path(temp_.path()));
            ASSERT_TRUE(store.has_value());
            ASSERT_TRUE(store->run(persistence::set_setting, "download_dir", stored).has_value());
        }
        runtime::Runtime rt;
        auto result = rt.block_on(setup_in(rt, temp_.path()));
        ASSERT_TRUE(result.has_value() && result->has_value());
        EXPECT_EQ((*result)->download_folder, expected) << stored;
    }
}

TEST_F(SetupTest, ASecondCopyFindsTheInstanceLockHeld) {
    auto first = acquire_instance_lock(temp_.path());
    ASSERT_TRUE(first.has_value()) << first.error().message;
    auto second = acquire_instance_lock(temp_.path());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().exit_code, 0);
    EXPECT_EQ(second.error().message, "Tavrine Download is already running.");

    auto nowhere = acquire_instance_lock(temp_.path() / "missing" / "folder");
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(nowhere.error().exit_code, 1);
    EXPECT_TRUE(nowhere.error().message.starts_with(
        "Tavrine Download: could not acquire the instance lock: "));

    { auto released = std::move(*first); }
    EXPECT_TRUE(acquire_instance_lock(temp_.path()).has_value());  // the lock ends with its holder
}

// Reservations the browser never committed or aborted expire at start-up;
// a store that refuses the sweep stops the start.
TEST_F(SetupTest, ExpiredReservationsAreSweptAndAFailedSweepStopsTheStart) {
    const auto now = persistence::now_ms();
    {
        auto store = persistence::open_database(database_path(temp_.path()));
        ASSERT_TRUE(store.has_value());
        auto c = store->acquire();
        ASSERT_TRUE(c.has_value());
        // (id, state, expires_at): only the expired prepared one goes.
        const std::vector<std::tuple<std::string, std::string, std::int64_t>> rows{
            {"expired", "prepared", now - 1},
            {"later", "prepared", now + 3'600'000},
            {"aborted", "aborted", now - 1}};
        for (const auto& [id, state, expires] : rows) {
            auto done = (*c)->execute(
                "INSERT INTO browser_captures (capture_id, url, browser, state, created_at, "
                "resolved_at, expires_at) VALUES (?, 'https://a.example/f', 'firefox', ?, 1, "
                "CASE WHEN ? = 'prepared' THEN NULL ELSE 1 END, ?)",
                {id, state, state, expires});
            ASSERT_TRUE(done.has_value()) << done.error().message();
        }
    }
    {
        runtime::Runtime rt;
        auto result = rt.block_on(setup_in(rt, temp_.path()));
        ASSERT_TRUE(result.has_value() && result->has_value());
        auto c = (*result)->store.acquire();
        ASSERT_TRUE(c.has_value());
        std::vector<std::string> left;
        auto read = (*c)->query("SELECT capture_id FROM browser_captures ORDER BY capture_id", {},
                                [&](const persistence::Row& row) {
                                    left.push_back(row.text(0).value());
                                    return std::expected<void, persistence::StoreError>{};
                                });
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(left, (std::vector<std::string>{"aborted", "later"}));
        auto refuse = (*c)->execute(
            "CREATE TRIGGER refuse_sweep BEFORE DELETE ON browser_captures BEGIN SELECT "
            "RAISE(ABORT, 'refused'); END");
        ASSERT_TRUE(refuse.has_value());
        auto expire =
            (*c)->execute("UPDATE browser_captures SET expires_at = 0 WHERE capture_id = 'later'");
        ASSERT_TRUE(expire.has_value());
    }
    runtime::Runtime rt;
    auto result = rt.block_on(setup_in(rt, temp_.path()));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().text, "capture expiry sweep failed: storage_error");
}

TEST_F(SetupTest, AStoreThatCannotBeOpenedFailsTheSetup) {
    std::filesystem::create_directory(database_path(temp_.path()));  // a folder in its place
    runtime::Runtime rt;
    auto result = rt.block_on(setup_in(rt, temp_.path()));
    ASSERT_TRUE(result.has_value());
    auto& state = *result;
    ASSERT_FALSE(state.has_value());
    EXPECT_FALSE(state.error().text.empty());
}

// The lock file removed while its holder runs (by hand, or by a tool that
// clears what looks stale): a second copy still finds the data directory
// taken, and the store is never run twice.
TEST_F(SetupTest, ARemovedLockFileDoesNotLetASecondCopyIn) {
    auto first = acquire_instance_lock(temp_.path());
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE(std::filesystem::remove(temp_.path() / "instance.lock"));
    auto second = acquire_instance_lock(temp_.path());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().exit_code, 0);
    EXPECT_EQ(second.error().message, "Tavrine Download is already running.");

    { auto released = std::move(*first); }
    EXPECT_TRUE(acquire_instance_lock(temp_.path()).has_value());
}

// A relative data directory whose name starts like a URI ("file:") is
// still a folder: the store lives inside it, beside its lock, and not in
// whatever folder the rest of the name would point to.
TEST_F(SetupTest, ADataDirectoryNamedLikeAUriHoldsItsOwnStore) {
    struct WorkingFolder {
        std::filesystem::path before = std::filesystem::current_path();
        ~WorkingFolder() { std::filesystem::current_path(before); }
    } restore;
    std::filesystem::current_path(temp_.path());
    std::filesystem::create_directory("data");
    std::filesystem::create_directory("file:data");
    {
        runtime::Runtime rt;
        auto result = rt.block_on(setup_in(rt, "file:data"));
        ASSERT_TRUE(result.has_value() && result->has_value());
    }
    EXPECT_TRUE(std::filesystem::exists(temp_.path() / "file:data" / "downloads.db"));
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "data" / "downloads.db"));
}

// The store keeps the addresses the user typed, passwords included: a new
// one, its log and its shared memory are the user's alone even in a data
// folder that others may enter, as the logs and the secrets are.
TEST_F(SetupTest, ANewStoreIsTheUsersAloneInAnOpenDataFolder) {
    struct Umask {
        mode_t before = ::umask(022);
        ~Umask() { ::umask(before); }
    } usual;
    std::filesystem::permissions(
        temp_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                          std::filesystem::perms::others_exec);
    runtime::Runtime rt;
    auto result = rt.block_on(setup_in(rt, temp_.path()));
    ASSERT_TRUE(result.has_value() && result->has_value());
    auto& state = **result;
    ASSERT_TRUE(state.store.run(persistence::set_setting, "proxy_username", "alice"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::filesystem::path file = database_path(temp_.path()).string() + suffix;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
}

TEST_F(SetupTest, AStoreLeftOpenToOthersIsMadeTheUsersAlone) {
    struct Umask {
        mode_t before = ::umask(022);
        ~Umask() { ::umask(before); }
    } usual;
    const auto db = database_path(temp_.path());
    {
        runtime::Runtime rt;
        auto first = rt.block_on(setup_in(rt, temp_.path()));
        ASSERT_TRUE(first.has_value() && first->has_value());
        ASSERT_TRUE((*first)->store.run(persistence::set_setting, "proxy_username", "alice"));
    }
    // As an earlier version left it, with an empty log beside it.
    const std::string wal = db.string() + "-wal";
    if (::access(wal.c_str(), F_OK) != 0) std::ofstream(wal, std::ios::binary).flush();
    for (const std::string& file : {db.string(), wal}) ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    runtime::Runtime rt;
    auto result = rt.block_on(setup_in(rt, temp_.path()));
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ((*result)->store.run(persistence::get_setting, "proxy_username").value(),
              std::optional<std::string>("alice"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string file = db.string() + suffix;
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) continue;  // checkpointed away
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
}

}  // namespace
}  // namespace lib
