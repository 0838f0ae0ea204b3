// A long history and one busy host: what one scheduler pass and one
// download's creation cost as the store fills. For each size it builds a
// store in a temporary folder on disk and prints one line per case:
//
//   history N  the table holds N rows, all but 21 finished ones with a
//              destination each; 20 queued rows of one host whose download
//              runs (per-host limit 1) and a queued row of a second host
//              behind them, which the pass admits and gives back again
//   blocked Q  Q queued rows of the one busy host: every pass reads them
//              all, in pages of 16, and admits nothing
//
// with the median of a pass (run_pass, the scheduler's own) and of a
// creation (service::create_download, a new name each time), in µs, and
// for the blocked queue the time per page. Usage:
//   tavrine_history [--history 100,50000] [--blocked 1000,10000,50000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "download_core/ids.hpp"
#include "persistence/store.hpp"
#include "registry/active_downloads.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/dispatch_limits.hpp"
#include "scheduler/scheduler.hpp"
#include "service/create_download.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using download_core::DownloadId;

std::vector<long> parse_list(const char* text) {
    std::vector<long> out;
    std::string s(text);
    std::size_t at = 0;
    while (at <= s.size()) {
        const auto end = std::min(s.find(',', at), s.size());
        if (end > at) out.push_back(std::stol(s.substr(at, end - at)));
        at = end + 1;
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool exec(persistence::Connection& c, const std::string& sql,
          std::initializer_list<persistence::Param> params) {
    auto done = c.execute(sql, params);
    if (!done) std::fprintf(stderr, "tavrine_history: %s\n", done.error().message().c_str());
    return done.has_value();
}

// `finished` rows with a destination in `folder`, then `busy` queued rows
// of busy.example, then `other` queued rows of other.example.
bool fill(const persistence::Store& store, const std::string& folder, long finished, long busy,
          long other) {
    auto connection = store.acquire();
    if (!connection) return false;
    auto written =
        (*connection)
            ->write([&](persistence::Connection& c)
                        -> std::expected<void, persistence::StoreError> {
                long seq = 0;
                auto row = [&](const std::string& url, const char* status, bool queued, long n) {
                    const std::string id = DownloadId::generate().text();
                    const std::string name = "file-" + std::to_string(n) + ".bin";
                    return exec(
                        c,
                        "INSERT INTO downloads (id, original_url, display_url, display_name, "
                        "status, created_at, updated_at, destination_directory, destination, "
                        "queue_intent, queue_seq) VALUES (?, ?, ?, ?, ?, 1, 1, ?, ?, ?, ?)",
                        {id, url, url, name, status, folder, folder + "/" + name,
                         queued ? std::optional<std::string>("fresh") : std::nullopt,
                         queued ? std::optional<std::int64_t>(++seq) : std::nullopt});
                };
                long n = 0;
                for (long i = 0; i < finished; ++i, ++n)
                    if (!row("https://archive.example/" + std::to_string(n), "completed", false, n))
                        return std::unexpected(persistence::StoreError::backend("fill"));
                for (long i = 0; i < busy; ++i, ++n)
                    if (!row("https://busy.example/" + std::to_string(n), "queued", true, n))
                        return std::unexpected(persistence::StoreError::backend("fill"));
                for (long i = 0; i < other; ++i, ++n)
                    if (!row("https://other.example/" + std::to_string(n), "queued", true, n))
                        return std::unexpected(persistence::StoreError::backend("fill"));
                return {};
            });
    return written.has_value();
}

using Created = std::expected<download_core::DownloadRecord, commands::CommandError>;

// block_on needs a default-constructible result.
asio::awaitable<std::optional<Created>> create_one(runtime::BlockingExecutor pool,
                                                   service::DownloadCreation creation) {
    co_return co_await service::create_download(pool, std::move(creation));
}

struct Figures {
    double pass_us = 0;
    double create_us = 0;
};

Figures measure(runtime::Runtime& rt, const std::string& label, long rows, long finished, long busy,
                long other, int passes, int creations) {
    test_support::TempDir dir("tavrine-history");
    const std::string folder = (dir.path() / "Downloads").string();
    auto store = persistence::open_database(dir.path() / "downloads.db");
    if (!store || !fill(*store, folder, finished, busy, other)) {
        std::fprintf(stderr, "tavrine_history: could not build the store\n");
        std::exit(1);
    }
    // One download of the busy host runs: its queued rows all wait.
    auto limits = scheduler::new_dispatch_limits(3, true);
    limits->per_host.store(1);
    auto registry = registry::new_active_downloads();
    auto running = registry::claim_active(registry, DownloadId::generate(), "busy.example");
    std::vector<registry::ActiveGuard> admitted;
    std::vector<DownloadId> admitted_ids;
    scheduler::SchedulerDeps deps{
        limits,
        registry,
        *store,
        [&](scheduler::ClaimedDownload claimed, registry::ActiveGuard guard) {
            admitted_ids.push_back(claimed.id);
            admitted.push_back(std::move(guard));
        },
        {},
        {},
        {},
        {}};
    std::vector<double> pass_us;
    for (int i = 0; i < passes; ++i) {
        const auto t0 = Clock::now();
        (void)scheduler::run_pass(deps);
        pass_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        // What it admitted goes back to the queue: every pass finds the same.
        admitted.clear();
        auto back = store->acquire();
        for (const auto& id : admitted_ids)
            if (back)
                (void)(*back)->execute("UPDATE downloads SET status = 'queued' WHERE id = ?",
                                       {id.text()});
        admitted_ids.clear();
    }
    std::vector<double> create_us;
    for (int i = 0; i < creations; ++i) {
        service::DownloadCreation creation{
            "https://new.example/fresh-" + std::to_string(i) + ".bin", folder, std::nullopt, true,
            *store};
        const auto t0 = Clock::now();
        auto made = rt.block_on(create_one(rt.blocking_executor(), creation));
        create_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!made || !*made) {
            std::fprintf(stderr, "tavrine_history: a creation failed\n");
            std::exit(1);
        }
    }
    Figures f{median(pass_us), median(create_us)};
    const long pages = busy / 16 + 1;
    std::printf("%-8s %8ld %8ld %12.1f %12.2f %14.1f\n", label.c_str(), rows, busy + other,
                f.pass_us, f.pass_us / static_cast<double>(pages), f.create_us);
    std::fflush(stdout);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> history{100, 50000};
    std::vector<long> blocked{1000, 10000, 50000};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--history")
            history = parse_list(argv[i + 1]);
        else if (flag == "--blocked")
            blocked = parse_list(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: %s [--history 100,50000] [--blocked 1000,10000]\n",
                         argv[0]);
            return 2;
        }
    }
    runtime::Runtime rt;
    std::printf("%-8s %8s %8s %12s %12s %14s\n", "case", "rows", "queued", "pass us", "us/page",
                "creation us");
    std::vector<Figures> by_history;
    for (long n : history) {
        const long queued = std::min<long>(n, 21);
        by_history.push_back(measure(rt, "history", n, n - queued, queued - 1, 1, 200, 200));
    }
    for (long q : blocked) measure(rt, "blocked", q, 0, q, 0, q > 20000 ? 5 : 20, 50);
    if (by_history.size() >= 2 && by_history.front().pass_us > 0 &&
        by_history.front().create_us > 0) {
        std::printf(
            "\nhistory %ld rows against %ld: pass %.2f x, creation %.2f x (target: within 2 x)\n",
            history.back(), history.front(), by_history.back().pass_us / by_history.front().pass_us,
            by_history.back().create_us / by_history.front().create_us);
    }
    return 0;
}
