// bench_window_events: the application's own setup, window and page,
// with eight downloads from the project's test server sending
// "download:update" to the page, then a burst of updates as fast as eight
// threads can send them. It reports the events the page received per
// second, the share of the window's thread (the main loop's) that was busy,
// and how late a job posted to that thread every 10 ms started.
//
// Needs a display: run it on a virtual one, e.g.
//     tests/test-support/desktop-session build/bench/bench/bench_window_events
// Options: --size <MiB per download> (32), --rate <MiB/s per download> (8),
//          --burst <events per thread> (10000).
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app_paths/app_paths.hpp"
#include "frame/app.hpp"
#include "lib/app.hpp"
#include "lib/main_window.hpp"
#include "platform/toolkit.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDownloads = 8;

// Counts what the page's listener received.
constexpr const char* kCounter =
    "window.__bench = { count: 0 };"
    "window.__TAVRINE__.listen('download:update', () => { window.__bench.count++; })"
    "  .then(() => { window.__bench.listening = true; });";

// The events the application sent, on their way to the page.
class CountingSink final : public command_bus::EventSink {
  public:
    explicit CountingSink(std::shared_ptr<command_bus::EventSink> next) : next_(std::move(next)) {}
    void emit(std::string_view event, std::string payload_json) override {
        if (event == "download:update") sent.fetch_add(1);
        next_->emit(event, std::move(payload_json));
    }
    std::atomic<std::uint64_t> sent{0};

  private:
    std::shared_ptr<command_bus::EventSink> next_;
};

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class Driver {
  public:
    explicit Driver(frame::App& app) : app_(app) {}

    // Runs `job` on the loop's thread and waits for its value.
    template <class F>
    auto on_loop(F job) {
        using T = decltype(job());
        auto done = std::make_shared<std::promise<T>>();
        auto result = done->get_future();
        app_.loop().post([job = std::move(job), done]() mutable { done->set_value(job()); });
        return result.get();
    }

    json call(const std::string& command, const json& arguments) {
        auto done = std::make_shared<std::promise<command_bus::Answer>>();
        auto result = done->get_future();
        const std::string text = arguments.is_null() ? "" : arguments.dump();
        app_.loop().post([this, command, text, done] {
            frame::handle_call(app_, frame::Call{command, text, [done](command_bus::Answer a) {
                                                     done->set_value(std::move(a));
                                                 }});
        });
        auto answer = result.get();
        if (!answer) {
            std::fprintf(stderr, "bench_window_events: %s was refused: %s\n", command.c_str(),
                         command_bus::rejection_json(answer.error()).c_str());
            std::exit(1);
        }
        return json::parse(*answer);
    }

    json page(const std::string& expression) {
        auto done = std::make_shared<std::promise<std::optional<std::string>>>();
        auto result = done->get_future();
        app_.loop().post([this, expression, done] {
            auto* window = lib::desktop(app_)->window("main");
            if (window == nullptr) {
                done->set_value(std::nullopt);
                return;
            }
            window->evaluate(expression,
                             [done](std::optional<std::string> value) { done->set_value(value); });
        });
        auto value = result.get();
        return value ? json::parse(*value, nullptr, false) : json();
    }

    std::uint64_t page_count() {
        const auto value = page("window.__bench ? window.__bench.count : 0");
        return value.is_number() ? value.get<std::uint64_t>() : 0;
    }

  private:
    frame::App& app_;
};

// Starts a job on the loop every 10 ms and keeps how late each one ran.
class Ticker {
  public:
    explicit Ticker(frame::App& app) : app_(app) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                const auto posted = Clock::now();
                app_.loop().post([this, posted] {
                    const auto late = Clock::now() - posted;
                    std::lock_guard lock(mutex_);
                    late_.push_back(std::chrono::duration<double, std::milli>(late).count());
                });
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~Ticker() { finish(); }
    void finish() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    // Median, 99th percentile and worst, in milliseconds.
    std::array<double, 3> lateness() {
        std::lock_guard lock(mutex_);
        auto sorted = late_;
        std::sort(sorted.begin(), sorted.end());
        if (sorted.empty()) return {0, 0, 0};
        auto at = [&](double share) {
            return sorted[std::min(
                sorted.size() - 1,
                static_cast<std::size_t>(share * static_cast<double>(sorted.size())))];
        };
        return {at(0.5), at(0.99), sorted.back()};
    }

  private:
    frame::App& app_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<double> late_;
    std::thread thread_;
};

struct Phase {
    std::string name;
    double seconds = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    double busy = 0;
    std::array<double, 3> late{};
};

std::uint64_t option(int argc, char** argv, std::string_view name, std::uint64_t fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (name == argv[i]) return std::strtoull(argv[i + 1], nullptr, 10);
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t size_mib = option(argc, argv, "--size", 32);
    const std::uint64_t rate_mib = option(argc, argv, "--rate", 8);
    const std::uint64_t burst = option(argc, argv, "--burst", 10000);

    test_support::TempDir temp("tavrine-window-bench");
    test_support::HttpServer server;
    for (int i = 0; i < kDownloads; ++i) {
        test_support::Resource file;
        file.body =
            test_support::Body::generated(size_mib << 20, static_cast<std::uint64_t>(i + 1));
        file.etag = "\"bench-" + std::to_string(i) + "\"";
        // Each download at its own pace, whatever its connections.
        file.shared_rate = std::make_shared<test_support::SharedRate>(rate_mib << 20);
        server.set("/file" + std::to_string(i) + ".bin", file);
    }

    frame::App app(frame::App::Options{.version = "bench"});
    if (lib::claim_single_instance(app, "app.tavrine.download.bench") ==
            lib::Instance::HandedOver ||
        !platform::toolkit::initialized()) {
        std::fprintf(stderr, "bench_window_events: no display (or another copy runs)\n");
        return 1;
    }
    auto options = lib::main_window_options(temp.path() / "webview");
    options.document_start_scripts.push_back(kCounter);
    lib::open_main_window(app, std::move(options), lib::window_handlers(app, "main"));
    auto counting = std::make_shared<CountingSink>(
        lib::page_events(lib::desktop(app)->window("main")->events()));
    app.events()->set_target(counting);
    app.set_run_event_handler(lib::on_run_event);

    const app_paths::AppPaths paths{temp.path() / "data", temp.path() / "config",
                                    temp.path() / "downloads"};
    std::filesystem::create_directories(paths.data_dir);
    std::filesystem::create_directories(paths.default_download_dir);
    std::vector<Phase> phases;

    const int code = app.run([&](frame::App& running) {
        if (auto done = lib::setup(running, paths.data_dir, paths); !done) {
            std::fprintf(stderr, "bench_window_events: the setup failed\n");
            std::exit(1);
        }
        std::thread([&] {
            Driver driver(running);
            while (driver.page("window.__bench && window.__bench.listening === true") != true)
                std::this_thread::sleep_for(50ms);
            driver.call("set_max_active_downloads", {{"request", {{"maxActiveDownloads", 8}}}});

            auto measure = [&](const std::string& name, auto&& work) {
                Phase phase{name};
                const auto sent_before = counting->sent.load();
                const auto received_before = driver.page_count();
                const double cpu_before = driver.on_loop([] { return thread_cpu_seconds(); });
                const auto start = Clock::now();
                Ticker ticker(running);
                work(driver);
                ticker.finish();
                phase.seconds = std::chrono::duration<double>(Clock::now() - start).count();
                const double cpu_after = driver.on_loop([] { return thread_cpu_seconds(); });
                phase.busy = (cpu_after - cpu_before) / phase.seconds;
                phase.sent = counting->sent.load() - sent_before;
                phase.received = driver.page_count() - received_before;
                phase.late = ticker.lateness();
                phases.push_back(phase);
            };

            measure("8 downloads", [&](Driver& d) {
                for (int i = 0; i < kDownloads; ++i)
                    d.call(
                        "create_queued_download",
                        {{"request", {{"url", server.url("/file" + std::to_string(i) + ".bin")}}}});
                for (;;) {
                    std::this_thread::sleep_for(200ms);
                    const auto list = d.call("list_downloads", nullptr);
                    int completed = 0;
                    for (const auto& download : list)
                        if (download["status"] == "completed") ++completed;
                    if (completed == kDownloads) break;
                }
                // The last updates still on their way.
                const auto expected = counting->sent.load();
                const auto give_up = Clock::now() + 30s;
                while (d.page_count() < expected && Clock::now() < give_up)
                    std::this_thread::sleep_for(20ms);
            });

            measure("burst, 8 threads", [&](Driver& d) {
                const auto before = d.page_count();
                std::vector<std::thread> senders;
                for (int t = 0; t < kDownloads; ++t)
                    senders.emplace_back([&, t] {
                        const std::string payload = json{
                            {"id", "00000000-0000-4000-8000-00000000000" + std::to_string(t)},
                            {"status", "downloading"},
                            {"downloadedBytes", 123456789},
                            {"expectedSize", 987654321},
                            {"speedBps", 8388608},
                            {"etaSeconds", 12},
                            {"elapsedMs", 4000},
                            {"lastError", nullptr},
                            {"displayName", nullptr},
                            {"segmentationMode", "adaptive"},
                            {"activeSegmentCount", 4},
                            {"adaptiveTarget", 6}}.dump();
                        for (std::uint64_t i = 0; i < burst; ++i)
                            running.events()->emit("download:update", payload);
                    });
                for (auto& sender : senders) sender.join();
                const auto total = before + burst * kDownloads;
                const auto give_up = Clock::now() + 60s;
                while (d.page_count() < total && Clock::now() < give_up)
                    std::this_thread::sleep_for(5ms);
            });

            std::printf(
                "\n| phase | seconds | events sent | events received | received/s | "
                "window thread busy | loop lateness p50 / p99 / max (ms) |\n"
                "|---|---|---|---|---|---|---|\n");
            for (const auto& p : phases)
                std::printf("| %s | %.2f | %llu | %llu | %.0f | %.1f %% | %.2f / %.2f / %.2f |\n",
                            p.name.c_str(), p.seconds, static_cast<unsigned long long>(p.sent),
                            static_cast<unsigned long long>(p.received),
                            static_cast<double>(p.received) / p.seconds, p.busy * 100.0, p.late[0],
                            p.late[1], p.late[2]);
            std::fflush(stdout);
            running.request_exit(0);
        }).detach();
    });
    std::fflush(stdout);
    // _Exit runs no destructor: the downloaded files go first.
    std::error_code ignored;
    std::filesystem::remove_all(temp.path(), ignored);
    std::_Exit(code);
}
