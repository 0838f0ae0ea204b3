// A randomized matrix of server faults × connection counts × interruptions
// against the project's test server: the whole application without a
// window (tavrine_headless --data-dir) downloads one file per run while the
// server misbehaves in one way, the server allows some number of
// connections, and the run is paused, cancelled, killed or left alone, with
// a user's resume or retry after every stop. Every run must end with the
// source's SHA-256, or in a named status with a message; and where the
// file can be had at all, a run nobody cancelled ends with it.
//
// Each run is drawn from its own seed: TAVRINE_FAULT_SEED (the first seed,
// 48 unless set) and TAVRINE_FAULT_RUNS (how many, 12 unless set). A failing
// run names its seed; TAVRINE_FAULT_SEED=<seed> TAVRINE_FAULT_RUNS=1 draws
// the same run again (the moments of the interruptions follow the
// transfer, so the bytes on the wire may differ, the case does not).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../headless.hpp"
#include "../server_faults.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using harness_testing::file_sha256;
using harness_testing::Headless;
using test_support::RequestRecord;
using test_support::Resource;

using harness_testing::Fault;

constexpr Fault kFaults[] = {
    Fault::None,     Fault::CutOnce,         Fault::CutEvery,          Fault::BusyOnce,
    Fault::NoRanges, Fault::RangesWithdrawn, Fault::PageInsteadOfFile, Fault::ChangingEtag,
    Fault::Slow};

const char* name_of(Fault f) {
    switch (f) {
        case Fault::None:
            return "none";
        case Fault::CutOnce:
            return "cut-once";
        case Fault::CutEvery:
            return "cut-every";
        case Fault::BusyOnce:
            return "busy-once";
        case Fault::NoRanges:
            return "no-ranges";
        case Fault::RangesWithdrawn:
            return "ranges-withdrawn";
        case Fault::PageInsteadOfFile:
            return "page-instead-of-file";
        case Fault::ChangingEtag:
            return "changing-etag";
        case Fault::Slow:
            return "slow-answers";
        case Fault::Gone:
            return "gone";
    }
    return "?";
}

enum class Interruption { None, Pause, Cancel, Kill };
const char* name_of(Interruption i) {
    switch (i) {
        case Interruption::None:
            return "none";
        case Interruption::Pause:
            return "pause";
        case Interruption::Cancel:
            return "cancel";
        case Interruption::Kill:
            return "kill";
    }
    return "?";
}

struct Case {
    std::uint64_t seed = 0;
    Fault fault = Fault::None;
    std::size_t connections = 0;  // the server's cap; 0: none
    Interruption interruption = Interruption::None;
    std::int64_t size = 0;
    bool strong_etag = true;
    std::int64_t cut_at = 0;    // CutOnce, CutEvery
    int interrupt_percent = 0;  // of the file, when to interrupt
    bool impatient = false;     // the user resumes at once instead of awaiting a retry
    std::string describe() const {
        return "seed " + std::to_string(seed) + ": " + name_of(fault) + ", " +
               (connections ? std::to_string(connections) : std::string("any")) +
               " connection(s), " + name_of(interruption) + " at " +
               std::to_string(interrupt_percent) + "%, " + std::to_string(size) + " bytes" +
               (strong_etag ? "" : ", weak ETag") + (impatient ? ", impatient" : "");
    }
};

// The file cannot be had from such a server: the run must end in a named
// status with a message. Every answer cut at one place leaves a file only
// to a transfer that can go on from the cut, which needs a strong ETag.
bool refusing(const Case& c) {
    return c.fault == Fault::PageInsteadOfFile || c.fault == Fault::ChangingEtag ||
           (c.fault == Fault::CutEvery && !c.strong_etag);
}

Case draw(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
    Case c;
    c.seed = seed;
    c.fault = kFaults[pick(std::size(kFaults))];
    constexpr std::size_t kConnections[] = {0, 1, 2, 4};
    c.connections = kConnections[pick(std::size(kConnections))];
    constexpr Interruption kInterruptions[] = {Interruption::None, Interruption::None,
                                               Interruption::Pause, Interruption::Cancel,
                                               Interruption::Kill};
    c.interruption = kInterruptions[pick(std::size(kInterruptions))];
    // Small files go over one stream, the large ones (16 MiB or more with a
    // strong ETag) in segments.
    constexpr std::int64_t kSizes[] = {1'500, 300'000, 3'000'000, 18 * 1024 * 1024 + 7,
                                       30 * 1024 * 1024};
    c.size = kSizes[pick(std::size(kSizes))];
    c.strong_etag = pick(5) != 0;
    c.cut_at = 1 + static_cast<std::int64_t>(
                       rng() % static_cast<std::uint64_t>(std::max<std::int64_t>(c.size / 2, 1)));
    // Few enough cuts for the automatic retries to finish the file.
    if (c.fault == Fault::CutEvery) c.cut_at = std::max<std::int64_t>(c.cut_at, c.size / 3 + 1);
    c.interrupt_percent = static_cast<int>(pick(90));
    c.impatient = pick(2) == 0;
    return c;
}

// The answers of one run's server, by the case's fault.
test_support::Handler handler_for(const Case& c, const Resource& good) {
    const auto cut = static_cast<std::uint64_t>(c.cut_at);
    // Capped answers, so that more connections help.
    return harness_testing::faulty_handler(good, c.fault, {cut, cut, 24 * 1024 * 1024});
}

bool settled(const json& status) {
    static const std::set<std::string> kSettled = {
        "completed", "failed", "interrupted", "disk_full",           "source_changed",
        "canceled",  "paused", "retry_wait",  "needs_authentication"};
    return status.is_string() && kSettled.contains(status.get<std::string>());
}

struct RunResult {
    std::string status;
    std::string message;
    bool canceled_by_us = false;
    std::string refusal;  // the command that ended the user's actions, if one did
    std::string problem;  // empty when the run held
};

class FaultMatrix : public ::testing::Test {
  protected:
    // The newest update of `id` after the first `seen` updates, once it is
    // settled; nothing when none came within `limit`.
    static std::optional<json> next_settled(Headless& app, const std::string& id, std::size_t seen,
                                            std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const auto all = app.updates();
            for (std::size_t i = all.size(); i-- > seen;) {
                if (all[i]["id"] != id) continue;
                if (settled(all[i]["status"])) return all[i];
                break;  // the newest is still on its way
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // Waits until the transfer has passed `bytes` (or settled), for an
    // interruption.
    static void wait_past(Headless& app, const std::string& id, std::int64_t bytes) {
        (void)app.wait_update(
            id,
            [bytes](const json& p) {
                return settled(p["status"]) || (p["status"] == "downloading" &&
                                                p["downloadedBytes"].get<std::int64_t>() >= bytes);
            },
            30s);
    }

    RunResult run_case(const Case& c) {
        test_support::TempDir temp;
        const fs::path data = temp.path() / "data";
        const fs::path folder = temp.path() / "downloads";
        fs::create_directories(folder);

        test_support::ServerOptions options;
        options.max_connections = c.connections;
        test_support::HttpServer server(options);
        Resource good;
        good.body = test_support::Body::generated(static_cast<std::uint64_t>(c.size),
                                                  static_cast<std::uint32_t>(c.seed));
        good.etag = c.strong_etag ? "\"v1\"" : "W/\"v1\"";
        const std::string sha = good.body.sha256();
        server.set_handler("/file.bin", handler_for(c, good));

        RunResult result;
        auto app = std::make_unique<Headless>(data, folder);
        const std::string id = app->create(server.url("/file.bin"));
        if (id.empty()) {
            result.problem = "not created";
            return result;
        }
        std::size_t seen = 0;
        bool pending = c.interruption != Interruption::None;
        int actions = 0;
        std::string status;
        json last;
        for (int step = 0; step < 16; ++step) {
            std::optional<json> next;
            if (pending) {
                pending = false;
                wait_past(*app, id, c.size * c.interrupt_percent / 100);
                if (c.interruption == Interruption::Kill) {
                    app->kill();
                    app = std::make_unique<Headless>(data, folder);
                    seen = 0;
                    // Start-up has reconciled the row; it may be settled.
                    auto row = app->row(id);
                    if (settled(row["status"])) next = row;
                } else if (c.interruption == Interruption::Pause) {
                    app->call_id("pause_download", id);
                } else {
                    app->call_id("cancel_download", id);
                    result.canceled_by_us = true;
                }
            }
            if (!next) next = next_settled(*app, id, seen, 60s);
            if (!next) {
                result.problem = "no settled status within 60 s (last " + status + ")";
                return result;
            }
            last = *next;
            status = last["status"].get<std::string>();
            seen = app->updates().size();
            if (status == "completed" || status == "canceled") break;
            // The automatic retry comes by itself, unless the user will not
            // wait for it; a user acts on the rest, as the message says.
            if (status == "retry_wait" && !c.impatient) continue;
            if (actions++ >= 4) break;
            if (status == "retry_wait") {
                app->call_id("pause_download", id);
                auto paused = next_settled(*app, id, seen, 30s);
                seen = app->updates().size();
                if (!paused) {
                    result.problem = "no pause of the retry wait";
                    return result;
                }
                last = *paused;
                status = last["status"].get<std::string>();
                if (status == "completed") break;
            }
            const std::string said = last.value("lastError", json()).is_string()
                                         ? last["lastError"].get<std::string>()
                                         : std::string();
            const bool says_retry = said.find("retry") != std::string::npos;
            const auto command = [&](const char* name) { return app->call_id(name, id); };
            json answer;
            if ((status == "paused" || status == "interrupted" || status == "disk_full") &&
                !says_retry) {
                answer = command("resume_download");
                if (answer.contains("rejection")) answer = command("retry_download");
            } else {
                answer = command("retry_download");
            }
            if (answer.contains("rejection")) {  // nothing more a user can do
                result.refusal = answer["rejection"].dump();
                break;
            }
        }
        result.status = status;
        result.message = last.value("lastError", json()).is_string()
                             ? last["lastError"].get<std::string>()
                             : std::string();
        if (status == "completed") {
            const auto row = app->row(id);
            const fs::path file = folder / row.value("displayName", "");
            if (!fs::exists(file)) {
                result.problem = "completed without its file";
            } else if (file_sha256(file) != sha) {
                result.problem = "completed with other bytes";
            }
        } else if (status == "canceled") {
            if (!result.canceled_by_us) result.problem = "canceled by nobody";
        } else if (!settled(json(status))) {
            result.problem = "ended in " + status;
        } else if (result.message.empty()) {
            result.problem = "ended in " + status + " without a message";
        } else if (!refusing(c) && c.interruption != Interruption::Cancel) {
            result.problem =
                "the file was to be had, yet it ended in " + status + ": " + result.message;
        }
        app->expect_only_json();
        return result;
    }
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    return std::strtoull(text, nullptr, 10);
}

TEST_F(FaultMatrix, EveryRunEndsWithTheFileOrANamedStatus) {
    const std::uint64_t first = env_number("TAVRINE_FAULT_SEED", 48);
    const std::uint64_t runs = env_number("TAVRINE_FAULT_RUNS", 12);
    std::map<std::string, int> outcomes;
    std::uint64_t held = 0;
    for (std::uint64_t seed = first; seed < first + runs; ++seed) {
        const Case c = draw(seed);
        SCOPED_TRACE(c.describe());
        const auto result = run_case(c);
        ++outcomes[result.status.empty() ? "none" : result.status];
        if (result.problem.empty()) {
            ++held;
        } else {
            ADD_FAILURE() << c.describe() << ": " << result.problem
                          << (result.refusal.empty() ? "" : " (refused " + result.refusal + ")");
        }
    }
    std::printf("fault matrix: %llu runs from seed %llu, %llu held;",
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(held));
    for (const auto& [status, count] : outcomes) std::printf(" %s %d", status.c_str(), count);
    std::printf("\n");
}

}  // namespace
