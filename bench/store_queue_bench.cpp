// The scheduler's queries on a large queue: `next_queued` and `queued_page`
// run on every dispatch and should each be one walk of the queue-order
// index (no temporary sort), so their cost must not grow with the queue;
// `claim_queued` is one keyed update.
//
// Besides the time, every statement the store runs is watched through
// SQLite's own counters (virtual-machine steps, sorts, full-scan steps per
// call): a walk that stops after the first rows takes a few dozen steps
// whatever the queue length, a sort takes steps for every queued row. The
// query plans of the statements are printed once before the benchmarks.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "download_core/record.hpp"
#include "download_core/source_url.hpp"
#include "persistence/clock.hpp"
#include "persistence/creation.hpp"
#include "persistence/listing.hpp"
#include "persistence/queue.hpp"
#include "persistence/store.hpp"

namespace {

namespace ps = persistence;
using download_core::DownloadId;

constexpr std::int64_t kPage = 16;  // the scheduler's page size

// ---------------------------------------------------------------- statement watch

struct StatementStats {
    std::int64_t runs = 0;
    std::int64_t vm_steps = 0;
    std::int64_t sorts = 0;
    std::int64_t fullscan_steps = 0;
    std::int64_t autoindex = 0;
};

// Statements by their SQL text, for the runs made while `armed`.
struct Watch {
    std::mutex mutex;
    std::atomic<bool> armed{false};
    std::map<std::string, StatementStats> by_sql;
    std::vector<std::string> order;  // SQL texts in the order first seen while armed
};
Watch g_watch;

// Runs when a statement ends (also at a reset before its last row). The
// counters are always read and cleared so an armed window sees only its own
// runs.
int on_trace(unsigned type, void*, void* p, void*) {
    if (type != SQLITE_TRACE_PROFILE) return 0;
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    const int steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
    const int sorts = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_SORT, 1);
    const int scans = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
    const int autoindex = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_AUTOINDEX, 1);
    if (!g_watch.armed.load(std::memory_order_relaxed)) return 0;
    const char* sql = sqlite3_sql(stmt);
    if (sql == nullptr) return 0;
    std::lock_guard lock(g_watch.mutex);
    auto [entry, created] = g_watch.by_sql.try_emplace(sql);
    if (created) g_watch.order.emplace_back(sql);
    auto& s = entry->second;
    ++s.runs;
    s.vm_steps += steps;
    s.sorts += sorts;
    s.fullscan_steps += scans;
    s.autoindex += autoindex;
    return 0;
}

// Every connection this process opens gets the trace.
int on_open(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, on_trace, nullptr);
    return SQLITE_OK;
}

// The statements of the store (not the pool's health check) run by `call`,
// with their counters.
template <class F>
std::vector<std::pair<std::string, StatementStats>> watch_calls(int calls, F&& call) {
    {
        std::lock_guard lock(g_watch.mutex);
        g_watch.by_sql.clear();
        g_watch.order.clear();
    }
    g_watch.armed = true;
    for (int i = 0; i < calls; ++i) call();
    g_watch.armed = false;
    std::lock_guard lock(g_watch.mutex);
    std::vector<std::pair<std::string, StatementStats>> seen;
    for (const auto& sql : g_watch.order) {
        if (sql.find("downloads") == std::string::npos) continue;
        seen.emplace_back(sql, g_watch.by_sql[sql]);
    }
    return seen;
}

// ---------------------------------------------------------------- databases

struct QueueDb {
    bench::TempDir dir{"tavrine-bench-store"};
    std::optional<ps::Store> store;
    std::vector<DownloadId> ids;  // in queue order
    double fill_seconds = 0;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// A store whose queue holds `rows` downloads queued for a fresh start, one
// class, in creation order.
std::unique_ptr<QueueDb> make_queue(std::size_t rows) {
    auto db = std::make_unique<QueueDb>();
    auto store = ps::open_database(db->dir.path() / "downloads.db");
    if (!store) fail("open_database: " + store.error().message());
    db->store = std::move(*store);

    const auto start = std::chrono::steady_clock::now();
    const std::int64_t now = ps::now_ms();
    auto filled = db->store->write([&](ps::Connection& c) -> std::expected<void, ps::StoreError> {
        for (std::size_t i = 0; i < rows; ++i) {
            const std::string name = "file-" + std::to_string(i) + ".bin";
            auto url = download_core::parse_source_url("https://files.example.com/batch/" + name);
            if (!url) fail("parse_source_url");
            download_core::NewDownload request{std::move(*url), std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt};
            auto record = download_core::new_download_record(DownloadId::generate(), request, now);
            record.destination = (db->dir.path() / name).string();
            if (auto done = ps::insert_download(c, record); !done) return done;
            if (auto done = ps::enqueue(c, record.id, download_core::DownloadStatus::Queued,
                                        download_core::QueueIntent::Fresh);
                !done)
                return done;
            db->ids.push_back(record.id);
        }
        return {};
    });
    if (!filled) fail("fill: " + filled.error().message());
    db->fill_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return db;
}

std::map<std::size_t, std::unique_ptr<QueueDb>> g_dbs;

QueueDb& queue_db(std::size_t rows) {
    auto& slot = g_dbs[rows];
    if (!slot) {
        slot = make_queue(rows);
        std::printf("filled a queue of %zu rows in %.2f s (insert + enqueue, one transaction)\n",
                    rows, slot->fill_seconds);
        std::fflush(stdout);
    }
    return *slot;
}

// Puts every claimed row back in the queue (outside any timing).
void unclaim_all(QueueDb& db) {
    auto connection = db.store->acquire();
    if (!connection) fail("acquire: " + connection.error().message());
    auto done =
        (*connection)->execute("UPDATE downloads SET status = 'queued' WHERE status = 'probing'");
    if (!done) fail("unclaim: " + done.error().message());
}

void add_counters(benchmark::State& state,
                  const std::vector<std::pair<std::string, StatementStats>>& seen) {
    if (seen.empty()) return;
    StatementStats total;
    for (const auto& [sql, s] : seen) {
        total.runs += s.runs;
        total.vm_steps += s.vm_steps;
        total.sorts += s.sorts;
        total.fullscan_steps += s.fullscan_steps;
    }
    const double runs = static_cast<double>(total.runs);
    state.counters["vm_steps/call"] = static_cast<double>(total.vm_steps) / runs;
    state.counters["sorts/call"] = static_cast<double>(total.sorts) / runs;
    state.counters["scan_steps/call"] = static_cast<double>(total.fullscan_steps) / runs;
}

// ---------------------------------------------------------------- benchmarks

void BM_NextQueued(benchmark::State& state) {
    auto& db = queue_db(static_cast<std::size_t>(state.range(0)));
    const auto now = ps::now_ms();
    auto first = db.store->run(ps::next_queued, now);
    if (!first || !*first || (*first)->id != db.ids.front()) {
        state.SkipWithError("next_queued did not give the head of the queue");
        return;
    }
    for (auto _ : state) {
        auto next = db.store->run(ps::next_queued, now);
        benchmark::DoNotOptimize(next);
    }
    add_counters(state, watch_calls(20, [&] { (void)db.store->run(ps::next_queued, now); }));
}

void BM_QueuedPageFirst(benchmark::State& state) {
    auto& db = queue_db(static_cast<std::size_t>(state.range(0)));
    const auto now = ps::now_ms();
    auto page = db.store->run(ps::queued_page, now, std::nullopt, kPage);
    if (!page || page->size() != static_cast<std::size_t>(kPage) ||
        page->front().id != db.ids.front()) {
        state.SkipWithError("queued_page did not give the first page");
        return;
    }
    for (auto _ : state) {
        auto rows = db.store->run(ps::queued_page, now, std::nullopt, kPage);
        benchmark::DoNotOptimize(rows);
    }
    add_counters(state, watch_calls(20, [&] {
                     (void)db.store->run(ps::queued_page, now, std::nullopt, kPage);
                 }));
}

// A page from the middle of the queue: the cursor of a pass that skipped
// half of it.
void BM_QueuedPageMiddle(benchmark::State& state) {
    auto& db = queue_db(static_cast<std::size_t>(state.range(0)));
    const auto now = ps::now_ms();
    const std::size_t middle = db.ids.size() / 2;
    auto at = db.store->run(ps::get_download, db.ids[middle]);
    if (!at) {
        state.SkipWithError("get_download failed");
        return;
    }
    const auto cursor = ps::QueueCursor::after(*at);
    auto page = db.store->run(ps::queued_page, now, cursor, kPage);
    if (!page || page->size() != static_cast<std::size_t>(kPage) ||
        page->front().id != db.ids[middle + 1]) {
        state.SkipWithError("queued_page did not continue after the cursor");
        return;
    }
    for (auto _ : state) {
        auto rows = db.store->run(ps::queued_page, now, cursor, kPage);
        benchmark::DoNotOptimize(rows);
    }
    add_counters(
        state, watch_calls(20, [&] { (void)db.store->run(ps::queued_page, now, cursor, kPage); }));
}

// Each call claims a different queued row (a committed write); when every
// row is claimed they are all put back outside the timing.
void BM_ClaimQueued(benchmark::State& state) {
    auto& db = queue_db(static_cast<std::size_t>(state.range(0)));
    std::size_t next = 0;
    std::int64_t claimed = 0;
    bool failed = false;
    for (auto _ : state) {
        if (next == db.ids.size()) {
            state.PauseTiming();
            unclaim_all(db);
            next = 0;
            state.ResumeTiming();
        }
        auto rows = db.store->run(ps::claim_queued, db.ids[next++], ps::now_ms());
        if (!rows) {
            state.SkipWithError(("claim_queued: " + rows.error().message()).c_str());
            failed = true;
            break;
        }
        claimed += *rows;
    }
    if (!failed && claimed != state.iterations())
        state.SkipWithError("a claim of a queued row changed nothing");
    unclaim_all(db);
    add_counters(state, watch_calls(20, [&] {
                     (void)db.store->run(ps::claim_queued, db.ids[next++ % db.ids.size()],
                                         ps::now_ms());
                 }));
    unclaim_all(db);
}

// Putting a download at the end of its class (what a new download, a
// priority change and a retry do): the next sequence number is read from
// the table. The last row is used so the queue order stays as it was.
void BM_EnqueueAtEnd(benchmark::State& state) {
    auto& db = queue_db(static_cast<std::size_t>(state.range(0)));
    const auto& last = db.ids.back();
    const auto enqueue_last = [&] {
        return db.store->run(ps::enqueue, last, download_core::DownloadStatus::Queued,
                             download_core::QueueIntent::Fresh);
    };
    for (auto _ : state) {
        if (auto done = enqueue_last(); !done) {
            state.SkipWithError(("enqueue: " + done.error().message()).c_str());
            return;
        }
    }
    add_counters(state, watch_calls(20, [&] { (void)enqueue_last(); }));
}

// ---------------------------------------------------------------- query plans

void print_plan(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    const std::string explain = "EXPLAIN QUERY PLAN " + sql;
    if (sqlite3_prepare_v2(db, explain.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        std::printf("  (cannot explain: %s)\n", sqlite3_errmsg(db));
        return;
    }
    std::map<int, int> depth;  // plan row id -> indentation
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const int id = sqlite3_column_int(stmt, 0);
        const int parent = sqlite3_column_int(stmt, 1);
        const int level = parent == 0 ? 0 : depth[parent] + 1;
        depth[id] = level;
        const auto* detail = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
        std::printf("  %*s%s\n", level * 2, "", detail ? detail : "");
    }
    sqlite3_finalize(stmt);
}

// The statements the store really runs, caught while it runs them, and
// their plans on the 10,000-row queue.
void print_plans() {
    auto& db = queue_db(10'000);
    const auto now = ps::now_ms();
    auto at = db.store->run(ps::get_download, db.ids[db.ids.size() / 2]);
    if (!at) fail("get_download: " + at.error().message());
    const auto cursor = ps::QueueCursor::after(*at);

    struct Named {
        const char* name;
        std::vector<std::pair<std::string, StatementStats>> seen;
    };
    std::vector<Named> calls;
    calls.push_back(
        {"next_queued", watch_calls(1, [&] { (void)db.store->run(ps::next_queued, now); })});
    calls.push_back({"queued_page (first page)", watch_calls(1, [&] {
                         (void)db.store->run(ps::queued_page, now, std::nullopt, kPage);
                     })});
    calls.push_back({"queued_page (after a cursor)", watch_calls(1, [&] {
                         (void)db.store->run(ps::queued_page, now, cursor, kPage);
                     })});
    calls.push_back({"claim_queued", watch_calls(1, [&] {
                         (void)db.store->run(ps::claim_queued, db.ids.back(), now);
                     })});
    unclaim_all(db);
    calls.push_back({"enqueue (at the end of its class)", watch_calls(1, [&] {
                         (void)db.store->run(ps::enqueue, db.ids.back(),
                                             download_core::DownloadStatus::Queued,
                                             download_core::QueueIntent::Fresh);
                     })});

    sqlite3* raw = nullptr;
    const auto path = (db.dir.path() / "downloads.db").string();
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        fail("sqlite3_open_v2 failed");
    std::printf("EXPLAIN QUERY PLAN, queue of %zu rows:\n", db.ids.size());
    for (const auto& call : calls) {
        for (const auto& [sql, stats] : call.seen) {
            std::printf("%s  [%lld VM steps, %lld sorts, %lld full-scan steps: %s]\n", call.name,
                        static_cast<long long>(stats.vm_steps), static_cast<long long>(stats.sorts),
                        static_cast<long long>(stats.fullscan_steps),
                        stats.sorts == 0 && stats.fullscan_steps == 0 ? "no sort, no scan"
                                                                      : "NOT a plain index walk");
            print_plan(raw, sql);
        }
    }
    sqlite3_close(raw);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

BENCHMARK(BM_NextQueued)->ArgName("rows")->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueuedPageFirst)
    ->ArgName("rows")
    ->Arg(1'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueuedPageMiddle)
    ->ArgName("rows")
    ->Arg(1'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClaimQueued)->ArgName("rows")->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnqueueAtEnd)->ArgName("rows")->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&on_open));
    // Both queues are filled before any timing.
    queue_db(1'000);
    print_plans();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& [rows, db] : g_dbs) db->store->close();
    g_dbs.clear();
    sqlite3_reset_auto_extension();
    return 0;
}
