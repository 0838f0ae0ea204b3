// Many downloads at once under a random stream of user commands: the whole
// application without a window (tavrine_headless --data-dir) downloads 20
// to 40 files of mixed sizes (small ones over one stream, large ones in
// segments) from the project's test server, some slow, some cut once, some
// busy once, some without ranges, some gone, while a seeded sequence of
// creations, pauses, resumes, pauses of all, cancels, removals, retries,
// priority and queue moves, live limit and window changes, and SIGTERM or
// SIGKILL with a restart races with the transfers. The commands are sent
// without awaiting each other, as the interface's calls overlap.
//
// After each sequence everything is resumed and left to settle, and then:
// every answer was a success or a named error; no process ended by itself
// (a crash or a sanitizer report); no download is left running with
// nothing running; every completed file has its source's SHA-256 and no
// ".part" beside it; every other download's partial bytes are its source's
// bytes and agree with its downloaded bytes; the listing after a restart
// agrees with the last events before it; nothing outside the download
// folder is written; a removed download sends no more events. Throughout:
// a download's bytes only grow while it downloads and a completed one
// holds its whole source; while settling, no download starts beyond the
// active limit.
//
// Each run is drawn from its own seed: TAVRINE_SOAK_SEED (the first seed,
// 7 unless set) and TAVRINE_SOAK_RUNS (how many, 2 unless set). A failing
// run names its seed; TAVRINE_SOAK_SEED=<seed> TAVRINE_SOAK_RUNS=1 draws the
// same sequence again (the transfers' timing differs, the commands do not).
// TAVRINE_SOAK_TRACE=1 writes the commands, the lines of each process and
// the partial files met to standard error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../server_faults.hpp"
#include "download_core/status.hpp"
#include "persistence/listing.hpp"
#include "persistence/plans.hpp"
#include "persistence/settings.hpp"
#include "persistence/store.hpp"
#include "test_support/child_process.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::RequestRecord;
using test_support::Resource;
using Clock = std::chrono::steady_clock;

using harness_testing::Fault;

struct Source {
    std::string path;
    test_support::Body body;
    std::string sha;
    Fault fault = Fault::None;
};

bool obtainable(const Source& s) {
    return s.fault != Fault::Gone && s.fault != Fault::ChangingEtag;
}

const std::set<std::string> kRunning = {"probing", "preparing", "downloading", "pausing",
                                        "verifying"};

// One running tavrine_headless. Every command goes out without waiting for
// the one before; answers are matched to their ids as they come.
class App {
  public:
    App(const fs::path& data, const fs::path& folder, const fs::path& home)
        : process_({TAVRINE_HEADLESS, "--data-dir", data.string(), "--folder", folder.string()},
                   options(home)) {}

    int send(const std::string& name, const json& args = json::object()) {
        const int id = ++next_id_;
        json line{{"cmd", name}, {"args", args}, {"id", id}, {"async", true}};
        if (std::getenv("TAVRINE_SOAK_TRACE")) std::fprintf(stderr, "> %s\n", line.dump().c_str());
        sent_[id] = name;
        sent_at_[id] = Clock::now();
        (void)process_.write_line(line.dump());
        return id;
    }

    std::optional<json> wait_answer(int id, std::chrono::milliseconds limit) {
        auto line = process_.wait_line(
            [id](std::string_view text) {
                auto parsed = json::parse(text, nullptr, false);
                return parsed.is_object() && parsed.contains("id") && parsed["id"] == id;
            },
            limit);
        if (!line) return std::nullopt;
        return json::parse(*line);
    }

    // A command and its answer; nothing when none came within `limit`.
    std::optional<json> call(const std::string& name, const json& args = json::object(),
                             std::chrono::milliseconds limit = 30s) {
        return wait_answer(send(name, args), limit);
    }

    std::vector<std::string> lines() const { return process_.lines(); }
    std::vector<std::string> error_lines() const { return process_.error_lines(); }
    const std::map<int, std::string>& sent() const { return sent_; }
    Clock::time_point sent_at(int id) const { return sent_at_.at(id); }

    bool ended() { return process_.wait_exit(0ms); }
    void signal(int number) { process_.kill(number); }
    bool wait_exit(std::chrono::milliseconds limit) { return process_.wait_exit(limit); }
    int status() { return process_.wait(); }

  private:
    // A home and desktop folders of its own, which must stay empty.
    static test_support::ChildProcess::Options options(const fs::path& home) {
        test_support::ChildProcess::Options o;
        o.capture_stderr = true;
        std::vector<std::string> env;
        static const std::set<std::string> kOwn = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                                   "XDG_CACHE_HOME", "XDG_STATE_HOME"};
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (!kOwn.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
        }
        env.push_back("HOME=" + home.string());
        env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
        env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
        env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
        env.push_back("XDG_STATE_HOME=" + (home / ".local/state").string());
        o.environment = env;
        return o;
    }

    test_support::ChildProcess process_;
    int next_id_ = 0;
    std::map<int, std::string> sent_;
    std::map<int, Clock::time_point> sent_at_;
};

class Soak {
  public:
    explicit Soak(std::uint64_t seed) : seed_(seed), rng_(seed) {}

    // Every problem found, each a line; empty when the run held.
    std::vector<std::string> run() {
        data_ = temp_.path() / "data";
        folder_ = temp_.path() / "downloads";
        home_ = temp_.path() / "home";
        fs::create_directories(folder_);
        fs::create_directories(home_);
        make_sources();
        start();
        const int steps = 45 + static_cast<int>(pick(30));
        for (int step = 0; step < steps && problems_.size() < 20; ++step) {
            act(step);
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(160)));
            poll();
            if (app_->ended()) {
                problem("the process ended by itself at step " + std::to_string(step) + " (" +
                        std::to_string(app_->status()) + ")" + sanitizer_text());
                start();
            }
        }
        settle();
        drain();
        stop(SIGKILL);
        check_store(true);
        check_folder();
        return problems_;
    }

  private:
    std::uint64_t pick(std::uint64_t n) { return n ? rng_() % n : 0; }

    void problem(const std::string& text) { problems_.push_back(text); }

    void make_sources() {
        constexpr std::int64_t kSizes[] = {1'500, 70'000, 300'000, 3'000'000, 18 * 1024 * 1024 + 7};
        constexpr Fault kFaults[] = {Fault::None,         Fault::None,     Fault::None,
                                     Fault::Slow,         Fault::CutOnce,  Fault::CutEvery,
                                     Fault::BusyOnce,     Fault::NoRanges, Fault::RangesWithdrawn,
                                     Fault::ChangingEtag, Fault::Gone};
        const int count = 20 + static_cast<int>(pick(21));
        for (int i = 0; i < count; ++i) {
            Source s;
            s.path = "/f" + std::to_string(i) + ".bin";
            // One large file in four.
            const auto size = pick(4) == 0 ? kSizes[4] : kSizes[pick(4)];
            s.body = test_support::Body::generated(static_cast<std::uint64_t>(size),
                                                   seed_ * 1000 + static_cast<std::uint64_t>(i));
            s.sha = s.body.sha256();
            s.fault = kFaults[pick(std::size(kFaults))];
            sources_.push_back(s);
            server_.set_handler(s.path, handler_for(s));
        }
    }

    static test_support::Handler handler_for(const Source& s) {
        Resource r;
        r.body = s.body;
        r.etag = "\"" + s.path.substr(1) + "\"";
        return harness_testing::faulty_handler(
            std::move(r), s.fault, {s.body.size() / 3, s.body.size() / 3 + 1, 2 * 1024 * 1024});
    }

    const Source* source_of(const std::string& url) const {
        for (const auto& s : sources_)
            if (url == server_.url(s.path)) return &s;
        return nullptr;
    }

    void start() {
        app_ = std::make_unique<App>(data_, folder_, home_);
        checked_lines_ = 0;
        checked_answers_.clear();
        removal_ids_.clear();
        // What the stored settings hold back after a start is not followed.
        paused_from_.reset();
        window_closed_from_.reset();
        closing_windows_.clear();
        opened_checked_ = 0;
        last_resume_queue_ = 0;
        last_window_open_ = 0;
        ++generation_;
    }

    // Ends the process with `number`; true when it was still running, so
    // that the signal ended it.
    void stop(int number) {
        poll();
        const bool alive = !app_->ended();
        if (!alive)
            problem("the process had ended by itself (" + std::to_string(app_->status()) + ")" +
                    sanitizer_text());
        app_->signal(number);
        if (!app_->wait_exit(20s)) {
            problem(std::string("no exit within 20 s of ") +
                    (number == SIGTERM ? "SIGTERM" : "SIGKILL"));
            app_->signal(SIGKILL);
            app_->wait_exit(20s);
        }
        // Whatever it wrote before it ended.
        std::this_thread::sleep_for(50ms);
        poll();
        if (std::getenv("TAVRINE_SOAK_TRACE")) {
            for (const auto& line : app_->lines()) std::fprintf(stderr, "< %s\n", line.c_str());
            for (const auto& line : app_->error_lines())
                std::fprintf(stderr, "! %s\n", line.c_str());
            std::fprintf(stderr, "= ended by signal %d\n", number);
        }
        const auto text = sanitizer_text();
        if (!text.empty()) problem("a sanitizer report" + text);
    }

    std::string sanitizer_text() const {
        for (const auto& line : app_->error_lines()) {
            if (line.find("runtime error:") != std::string::npos ||
                line.find("Sanitizer") != std::string::npos ||
                line.find("panicked") != std::string::npos ||
                line.find("] [error] ") != std::string::npos ||
                line.find("] [critical] ") != std::string::npos)
                return ": " + line;
        }
        return {};
    }

    // Waits (bounded) until every command sent has its answer, and the
    // events they caused are out.
    void drain() {
        const auto until = Clock::now() + 15s;
        while (Clock::now() < until) {
            poll();
            if (checked_answers_.size() >= app_->sent().size() || app_->ended()) break;
            std::this_thread::sleep_for(20ms);
        }
        if (!app_->ended()) {
            for (const auto& [id, name] : app_->sent())
                if (!checked_answers_.contains(id))
                    problem("no answer to " + name + " within 15 s");
        }
        std::this_thread::sleep_for(300ms);
        poll();
    }

    // Without `drained` the process is ended with its commands' answers
    // and events still on their way: only the store is checked then.
    void restart(int number, bool drained = true) {
        std::optional<bool> live;
        if (drained) {
            drain();
            if (auto settings = app_->call("get_settings");
                settings && settings->contains("answer"))
                live = (*settings)["answer"].value("schedulerRunning", json()).get<bool>();
        }
        std::map<std::string, json> last = drained ? last_event_ : std::map<std::string, json>();
        stop(number);
        std::set<std::string> maybe_removed;
        for (const auto& [request, ids] : removal_ids_)
            if (!checked_answers_.contains(request)) maybe_removed.insert(ids.begin(), ids.end());
        empty_pauses_.clear();
        check_store();
        start();
        // Dispatching as it ran before the end: the stored setting agrees
        // with the flag the process went by.
        if (live) {
            auto settings = app_->call("get_settings");
            if (settings && settings->contains("answer") &&
                (*settings)["answer"].value("schedulerRunning", json()) != json(*live))
                problem(std::string("dispatching was ") + (*live ? "running" : "paused") +
                        " before the restart and is " + (*live ? "paused" : "running") +
                        " after it");
        }
        auto listed = app_->call("list_downloads", json::object(), 60s);
        if (!listed || !listed->contains("answer")) {
            problem("no listing after a restart");
            return;
        }
        std::set<std::string> rows;
        for (const auto& row : (*listed)["answer"]) {
            const std::string id = row["id"];
            rows.insert(id);
            known_.insert(id);
            urls_[id] = row["displayUrl"];
            if (removed_.contains(id)) problem("a removed download is listed again: " + id);
            // From here on the listing is the last word, but for a run that
            // start-up's scheduler began meanwhile: its events tell.
            if (!kRunning.contains(row["status"].get<std::string>())) last_event_[id] = row;
            auto it = last.find(id);
            if (it == last.end()) continue;
            const std::string said = it->second["status"];
            const std::string now = row["status"];
            // What the events last said of a settled download is what the
            // store kept.
            static const std::set<std::string> kSettled = {"paused", "completed", "canceled",
                                                           "failed"};
            // Start-up does not keep a paused download without a partial
            // file; it asks for a retry (which is what a resume of it does).
            const bool empty_pause =
                said == "paused" && empty_pauses_.contains(id) && now == "interrupted";
            if (kSettled.contains(said) && now != said && !empty_pause)
                problem("after " + std::string(number == SIGTERM ? "SIGTERM" : "SIGKILL") + ", " +
                        id + " was last announced " + said + " but is listed " + now + " (" +
                        row.value("lastError", json()).dump() + ")");
        }
        for (const auto& id : known_) {
            if (removed_.contains(id) || rows.contains(id)) continue;
            // A removal the process took before it was killed, unanswered.
            if (maybe_removed.contains(id))
                removed_.insert(id);
            else
                problem("after a restart the listing lacks " + id);
        }
    }

    // Reads the lines that came since the last poll: answers, events.
    // Commands that let downloads start again end what pause all or a
    // closed window held back from the moment they are sent.
    void note_openings() {
        for (auto it = app_->sent().upper_bound(opened_checked_); it != app_->sent().end(); ++it) {
            opened_checked_ = it->first;
            if (it->second == "resume_queue") {
                paused_from_.reset();
                last_resume_queue_ = it->first;
            } else if (it->second == "set_download_window" &&
                       !closing_windows_.contains(it->first)) {
                window_closed_from_.reset();
                last_window_open_ = it->first;
            }
        }
    }

    // Once every command is answered, the dispatch flag the process goes by
    // is the one it stored (a restart starts from that).
    void dispatch_agrees() {
        const auto until = Clock::now() + 10s;
        while (Clock::now() < until && !app_->ended()) {
            poll();
            if (checked_answers_.size() >= app_->sent().size()) break;
            std::this_thread::sleep_for(5ms);
        }
        auto settings = app_->call("get_settings");
        if (!settings || !settings->contains("answer")) return;
        const auto live = (*settings)["answer"].value("schedulerRunning", json());
        auto store = persistence::open_database(data_ / "downloads.db");
        if (!store) return;
        auto stored = store->run(persistence::get_setting, persistence::kDispatchSetting);
        if (!stored || !*stored) return;
        if (live != json(**stored == "running"))
            problem("dispatching runs " + live.dump() + " but the stored setting says " + **stored);
    }

    // Whether no resume of the queue was sent just before the pause of all
    // `id`: two commands sent together may run in either order (and each
    // answers after it ran, so their answers may come in the other).
    bool settled_after_resume(int id) const {
        for (const auto& [other, name] : app_->sent()) {
            if (other >= id) break;
            if (name == "resume_queue" && app_->sent_at(id) - app_->sent_at(other) < 100ms)
                return false;
        }
        return true;
    }

    void poll() {
        note_openings();
        const auto lines = app_->lines();
        for (std::size_t i = checked_lines_; i < lines.size(); ++i) {
            auto parsed = json::parse(lines[i], nullptr, false);
            if (!parsed.is_object()) {
                problem("a line that is no JSON object: " + lines[i]);
                continue;
            }
            if (parsed.contains("event")) {
                if (parsed["event"] != "download:update") continue;
                const auto& p = parsed["payload"];
                const std::string id = p.value("id", "");
                if (auto r = removed_at_.find(id); r != removed_at_.end()) {
                    const bool late = r->second.generation != generation_ ||
                                      (r->second.quiet_from && i >= *r->second.quiet_from);
                    const bool settled_status = p["status"] == "canceled" ||
                                                p["status"] == "completed" ||
                                                p["status"] == "failed";
                    if (late || !settled_status)
                        problem("an event for removed " + id + ": " + p.dump());
                }
                if (settle_limit_ && i >= settle_from_) {
                    const std::string status = p["status"];
                    if (!kRunning.contains(status)) {
                        running_.erase(id);
                    } else if (running_.insert(id).second && running_.size() > *settle_limit_) {
                        std::string ids;
                        for (const auto& r : running_) ids += " " + r;
                        // What the running ones last said, since the limit.
                        std::string said;
                        for (std::size_t k = settle_from_; k <= i; ++k) {
                            auto e = json::parse(lines[k], nullptr, false);
                            if (!e.is_object() || !e.contains("event")) {
                                if (e.is_object() && e.contains("id"))
                                    said += "\n  answer " + e["id"].dump();
                                continue;
                            }
                            const auto& q = e["payload"];
                            if (!running_.contains(q.value("id", ""))) continue;
                            said += "\n  " + q.value("id", "").substr(0, 8) + " " +
                                    q.value("status", "") + " " + q["downloadedBytes"].dump();
                        }
                        problem(id + " started (" + status + ") with " +
                                std::to_string(running_.size()) + " running, limit " +
                                std::to_string(*settle_limit_) + ":" + ids + said);
                    }
                }
                // A first "probing" is a start by the scheduler.
                const bool claim =
                    p["status"] == "probing" &&
                    (!last_event_.contains(id) || last_event_[id].value("status", "") != "probing");
                if (claim && (paused_from_ || window_closed_from_))
                    problem(id + " started while " +
                            (paused_from_ ? "all were paused (answered at line " +
                                                std::to_string(*paused_from_) + ")"
                                          : "the window was closed (answered at line " +
                                                std::to_string(*window_closed_from_) + ")") +
                            ", at line " + std::to_string(i));
                check_progress(id, p);
                last_event_[id] = p;
                if (p["displayName"].is_string())
                    names_.insert(p["displayName"].get<std::string>());
                continue;
            }
            if (!parsed.contains("id") || !parsed["id"].is_number_integer()) {
                problem("an answer without its id: " + lines[i]);
                continue;
            }
            const int id = parsed["id"];
            checked_answers_.insert(id);
            const auto sent = app_->sent().find(id);
            const std::string name = sent == app_->sent().end() ? "?" : sent->second;
            if (parsed.contains("rejection")) {
                const auto& r = parsed["rejection"];
                if (!r.is_object() || !r["code"].is_string() || !r["message"].is_string()) {
                    problem(name + " was refused without a named error: " + r.dump());
                } else {
                    static const std::set<std::string> kFaulty = {"storage_error", "cancel_failed"};
                    if (kFaulty.contains(r["code"].get<std::string>()))
                        problem(name + " failed: " + r.dump());
                }
                continue;
            }
            if (name == "pause_all_downloads" && id > last_resume_queue_ && !paused_from_ &&
                settled_after_resume(id)) {
                paused_from_ = i;
                if (std::getenv("TAVRINE_SOAK_TRACE"))
                    std::fprintf(stderr, "# held back by pause all from line %zu\n", i);
            }
            if (closing_windows_.contains(id) && id > last_window_open_ && !window_closed_from_)
                window_closed_from_ = i;
            const auto& answer = parsed["answer"];
            on_answer(name, id, answer);
        }
        checked_lines_ = lines.size();
        for (auto& [id, r] : removed_at_) {
            if (r.generation == generation_ && !r.quiet_from && Clock::now() - r.when > 1s)
                r.quiet_from = lines.size();
        }
    }

    // Bytes of one download only grow while it downloads, never past its
    // size; it completes with all of its source's bytes.
    void check_progress(const std::string& id, const json& p) {
        const auto before = last_event_.find(id);
        const auto bytes = p["downloadedBytes"].get<std::int64_t>();
        if (p["expectedSize"].is_number() && bytes > p["expectedSize"].get<std::int64_t>())
            problem(id + ": an update past the size: " + p.dump());
        // A resumed segmented download is first announced with the length
        // of its partial file, which has gaps; its engine then counts what
        // its plan holds.
        if (before != last_event_.end() && p["status"] == "downloading" &&
            before->second.value("status", "") == "downloading" &&
            before->second.value("segmentationMode", "") == p.value("segmentationMode", "") &&
            bytes < before->second["downloadedBytes"].get<std::int64_t>())
            problem(id + ": downloaded bytes went back from " +
                    before->second["downloadedBytes"].dump() + " to " + std::to_string(bytes));
        const auto url = urls_.find(id);
        if (p["status"] == "completed" && url != urls_.end()) {
            const Source* source = source_of(url->second);
            if (source && bytes != static_cast<std::int64_t>(source->body.size()))
                problem(id + ": completed with " + std::to_string(bytes) + " bytes of " +
                        std::to_string(source->body.size()));
        }
    }

    void on_answer(const std::string& name, int request, const json& answer) {
        auto note = [&](const json& dto) {
            if (!dto.is_object() || !dto["id"].is_string()) return;
            known_.insert(dto["id"].get<std::string>());
            if (dto["displayUrl"].is_string()) urls_[dto["id"]] = dto["displayUrl"];
            if (dto["displayName"].is_string())
                names_.insert(dto["displayName"].get<std::string>());
        };
        // A command that queues a download answers with it and sends no
        // event: its answer is the last word on it until one comes.
        auto said = [&](const json& dto) {
            if (dto.is_object() && dto["id"].is_string()) last_event_[dto["id"]] = dto;
        };
        if (name == "reorder_queue" || name == "set_queue_priority" || name == "list_queue") {
            // The queue: waiting downloads only, high priority first.
            static const std::map<std::string, int> kRank = {
                {"high", 0}, {"normal", 1}, {"low", 2}};
            int before = 0;
            for (const auto& dto : answer) {
                const std::string status = dto.value("status", "");
                if (status != "queued" && status != "held")
                    problem(name + " answered a queue holding a " + status + " download");
                const auto rank = kRank.find(dto.value("queuePriority", ""));
                if (rank == kRank.end() || rank->second < before)
                    problem(name + " answered a queue out of priority order");
                else
                    before = rank->second;
            }
        }
        if (name == "resume_download" || name == "retry_download" || name == "start_download") {
            said(answer);
        } else if (name == "resume_queue") {
            for (const auto& dto : answer) said(dto);
        } else if (name == "create_queued_download") {
            note(answer);
        } else if (name == "create_queued_downloads") {
            for (const auto& outcome : answer)
                if (outcome.value("outcome", "") == "accepted") note(outcome["download"]);
        } else if (name == "remove_download" || name == "remove_downloads") {
            const auto it = removal_ids_.find(request);
            if (it == removal_ids_.end()) return;
            for (const auto& id : it->second) {
                removed_.insert(id);
                removed_at_[id] = Removal{generation_, Clock::now(), std::nullopt};
            }
        }
    }

    std::vector<std::string> live_ids() const {
        std::vector<std::string> out;
        for (const auto& id : known_)
            if (!removed_.contains(id)) out.push_back(id);
        return out;
    }

    std::string some_id() {
        if (focus_) return *focus_;
        const auto ids = live_ids();
        if (ids.empty()) return "00000000-0000-0000-0000-000000000000";
        return ids[pick(ids.size())];
    }

    json candidate(int n) {
        const auto& s = sources_[pick(sources_.size())];
        return {{"id", "c" + std::to_string(n)}, {"url", server_.url(s.path)}, {"text", nullptr}};
    }

    void act(int step) {
        // Creation leads the early steps, so there is something to act on.
        const auto roll = step < 8 ? pick(3) : pick(113);
        if (roll < 97) {
            command(roll);
        } else if (roll < 100) {
            restart(pick(2) == 0 ? SIGTERM : SIGKILL);
        } else if (roll < 103) {
            // Killed with commands still on their way.
            restart(SIGKILL, false);
        } else if (roll < 110) {
            // A burst of commands on one download, none awaiting another.
            focus_ = some_id();
            const int n = 3 + static_cast<int>(pick(4));
            for (int i = 0; i < n; ++i) command(20 + pick(58));
            focus_.reset();
        } else {
            // Pause all and resume the queue in turn, none awaiting another.
            const int n = 2 + static_cast<int>(pick(3));
            for (int i = 0; i < n; ++i) {
                app_->send("pause_all_downloads");
                app_->send("resume_queue");
            }
            dispatch_agrees();
        }
    }

    void command(std::uint64_t roll) {
        const auto request = [](const std::string& id) { return json{{"request", {{"id", id}}}}; };
        if (roll < 14) {
            const auto& s = sources_[pick(sources_.size())];
            app_->send("create_queued_download", {{"request", {{"url", server_.url(s.path)}}}});
        } else if (roll < 20) {
            json candidates = json::array();
            const int n = 2 + static_cast<int>(pick(5));
            for (int i = 0; i < n; ++i) candidates.push_back(candidate(i));
            app_->send("create_queued_downloads",
                       {{"request",
                         {{"candidates", candidates},
                          {"renameMask", nullptr},
                          {"intent", pick(4) == 0 ? "addOnly" : "downloadNow"}}}});
        } else if (roll < 30) {
            app_->send("pause_download", request(some_id()));
        } else if (roll < 40) {
            app_->send("resume_download", request(some_id()));
        } else if (roll < 44) {
            app_->send("pause_all_downloads");
        } else if (roll < 48) {
            app_->send("resume_queue");
        } else if (roll < 53) {
            app_->send("cancel_download", request(some_id()));
        } else if (roll < 58) {
            std::vector<std::string> ids;
            const int n = 1 + static_cast<int>(pick(3));
            for (int i = 0; i < n; ++i) ids.push_back(some_id());
            const int id = n == 1 ? app_->send("remove_download", request(ids.front()))
                                  : app_->send("remove_downloads", {{"request", {{"ids", ids}}}});
            removal_ids_[id] = ids;
        } else if (roll < 64) {
            app_->send("retry_download", request(some_id()));
        } else if (roll < 68) {
            app_->send("start_download", request(some_id()));
        } else if (roll < 73) {
            static const char* kPriorities[] = {"high", "normal", "low"};
            app_->send("set_queue_priority",
                       {{"request", {{"id", some_id()}, {"priority", kPriorities[pick(3)]}}}});
        } else if (roll < 78) {
            static const char* kMoves[] = {"top", "up", "down", "bottom"};
            app_->send("reorder_queue",
                       {{"request", {{"id", some_id()}, {"move", kMoves[pick(4)]}}}});
        } else if (roll < 82) {
            app_->send("set_max_active_downloads",
                       {{"request", {{"maxActiveDownloads", 1 + pick(8)}}}});
        } else if (roll < 86) {
            json limit = pick(3) == 0 ? json(nullptr) : json(1 + pick(4));
            app_->send("set_per_host_download_limit",
                       {{"request", {{"perHostDownloadLimit", limit}}}});
        } else if (roll < 90) {
            json limit = pick(2) == 0 ? json(nullptr) : json((1 + pick(40)) * 256 * 1024);
            app_->send("set_global_download_limit",
                       {{"request", {{"globalDownloadLimitBps", limit}}}});
        } else if (roll < 94) {
            window();
        } else if (roll < 95) {
            app_->send("list_downloads");
        } else {
            app_->send("list_queue");
        }
    }

    // The window: off, or one that holds now, or one that does not.
    void window() {
        const auto choice = pick(3);
        if (choice == 0) {
            app_->send("set_download_window",
                       {{"request", {{"mode", "off"}, {"start", nullptr}, {"end", nullptr}}}});
            return;
        }
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        const int minute = local.tm_hour * 60 + local.tm_min;
        // Holding now: from an hour before to an hour after; not holding:
        // from two hours after to three.
        const int start = (minute + (choice == 1 ? -60 : 120) + 1440) % 1440;
        const int end = (minute + (choice == 1 ? 60 : 180)) % 1440;
        auto hhmm = [](int m) {
            char text[16];
            std::snprintf(text, sizeof text, "%02d:%02d", m / 60, m % 60);
            return std::string(text);
        };
        const int id = app_->send(
            "set_download_window",
            {{"request", {{"mode", "window"}, {"start", hhmm(start)}, {"end", hhmm(end)}}}});
        if (choice == 2) closing_windows_.insert(id);
    }

    // Everything resumed, limits lifted; waits until nothing moves.
    void settle() {
        poll();
        if (app_->ended()) {
            problem("the process ended by itself before settling" + sanitizer_text());
            start();
        }
        const auto must = [&](const std::string& name, const json& args) {
            auto answer = app_->call(name, args);
            if (!answer || !answer->contains("answer"))
                problem("settling: " + name + " " + (answer ? answer->dump() : "no answer"));
        };
        must("set_download_window",
             {{"request", {{"mode", "off"}, {"start", nullptr}, {"end", nullptr}}}});
        must("set_global_download_limit", {{"request", {{"globalDownloadLimitBps", nullptr}}}});
        must("set_per_host_download_limit", {{"request", {{"perHostDownloadLimit", nullptr}}}});
        constexpr int kLimits[] = {2, 3, 6};
        const int limit = kLimits[pick(3)];
        must("set_max_active_downloads", {{"request", {{"maxActiveDownloads", limit}}}});
        // From here on every start is counted against the limit, which no
        // longer changes; what runs is what the events last said.
        poll();
        for (const auto& [id, said] : last_event_)
            if (kRunning.contains(said.value("status", ""))) running_.insert(id);
        settle_from_ = checked_lines_;
        settle_limit_ = static_cast<std::size_t>(limit);
        must("resume_queue", json::object());

        std::map<std::string, int> nudges;
        std::map<std::string, Clock::time_point> waiting_since;
        const auto until = Clock::now() + 90s;
        std::vector<json> rows;
        bool quiet = false;
        while (Clock::now() < until) {
            poll();
            auto listed = app_->call("list_downloads");
            if (!listed || !listed->contains("answer")) {
                problem("settling: no listing");
                return;
            }
            rows = (*listed)["answer"].get<std::vector<json>>();
            bool moving = false;
            for (const auto& row : rows) {
                const std::string id = row["id"];
                const std::string status = row["status"];
                const Source* source = source_of(row["displayUrl"]);
                const bool can = !source || obtainable(*source);
                const auto request = json{{"request", {{"id", id}}}};
                if (status == "completed" || status == "canceled") continue;
                // What cannot be had ends in a named status with a message.
                if (!can && !kRunning.contains(status) && status != "queued" &&
                    status != "retry_wait" && row["lastError"].is_string())
                    continue;
                moving = true;
                if (kRunning.contains(status) || status == "queued") continue;
                if (status == "retry_wait") {
                    auto [it, fresh] = waiting_since.try_emplace(id, Clock::now());
                    if (Clock::now() - it->second < 4s) continue;
                    waiting_since.erase(it);
                }
                if (nudges[id]++ > 6) continue;
                const auto error = row.value("lastError", json());
                const bool says_retry =
                    error.is_string() &&
                    error.get<std::string>().find("retry") != std::string::npos &&
                    status != "retry_wait" && status != "paused";
                if (status == "held") {
                    app_->send("start_download", request);
                } else if (says_retry) {
                    app_->send("retry_download", request);
                } else if (status == "paused" || status == "interrupted" || status == "disk_full" ||
                           status == "retry_wait") {
                    const auto answer = app_->call("resume_download", request);
                    if (!answer || !answer->contains("answer"))
                        app_->send("retry_download", request);
                } else {
                    app_->send("retry_download", request);
                }
            }
            if (!moving) {
                quiet = true;
                break;
            }
            std::this_thread::sleep_for(300ms);
        }
        poll();
        if (quiet) return;
        for (const auto& row : rows) {
            const std::string status = row["status"];
            const Source* source = source_of(row["displayUrl"]);
            if (status == "completed" || status == "canceled") continue;
            if (source && !obtainable(*source) && !kRunning.contains(status) &&
                status != "queued" && status != "retry_wait" && row["lastError"].is_string())
                continue;
            std::string text = row["id"].get<std::string>() + " (" +
                               row["displayUrl"].get<std::string>() + ") is still " + status +
                               " after settling: " + row.value("lastError", json()).dump();
            if (kRunning.contains(status))
                text +=
                    "; requests in flight on the server: " + std::to_string(server_.in_flight());
            problem(text);
        }
    }

    // With the process gone: the store's rows against the files.
    // `settled`: after everything settled, when no cancel can still be
    // on its way.
    void check_store(bool settled = false) {
        auto store = persistence::open_database(data_ / "downloads.db");
        if (!store) {
            problem("the store could not be opened: " + store.error().message());
            return;
        }
        auto rows = store->run(persistence::list_downloads);
        if (!rows) {
            problem("the store could not be listed: " + rows.error().message());
            return;
        }
        for (const auto& row : *rows) {
            const std::string id = row.id.text();
            const std::string status(download_core::as_str(row.status));
            const Source* source = source_of(row.original_url.href());
            if (!source) {
                problem(id + ": a row of no source " + row.original_url.href());
                continue;
            }
            if (removed_.contains(id)) problem("a removed download is stored: " + id);
            if (!row.destination) continue;
            const fs::path file(*row.destination);
            const fs::path part(*row.destination + ".part");
            if (file.parent_path() != folder_)
                problem(id + ": a destination outside the folder: " + file.string());
            names_.insert(file.filename().string());
            std::error_code ec;
            if (row.status == download_core::DownloadStatus::Completed) {
                if (!fs::is_regular_file(file, ec))
                    problem(id + ": completed without its file " + file.string());
                else if (test_support::file_sha256(file) != source->sha)
                    problem(id + ": completed with other bytes than " + source->path);
                if (fs::exists(part, ec)) problem(id + ": completed with a .part left");
                continue;
            }
            if (settled && row.status == download_core::DownloadStatus::Canceled &&
                fs::exists(part, ec))
                problem(id + ": canceled with its .part left");
            if (row.expected_size && row.downloaded_bytes > *row.expected_size)
                problem(id + ": downloaded bytes past the size");
            if (!fs::is_regular_file(part, ec)) {
                // A pause while waiting for a retry before any byte came:
                // there is no partial file to keep.
                if (row.status == download_core::DownloadStatus::Paused &&
                    row.downloaded_bytes == 0)
                    empty_pauses_.insert(id);
                continue;
            }
            const auto size = static_cast<std::int64_t>(fs::file_size(part, ec));
            auto plan = store->run(persistence::load_plan, row.id);
            // The first byte in [from, to) that is not the source's.
            std::int64_t wrong = -1;
            const auto sourced = [&](std::int64_t from, std::int64_t to) {
                std::ifstream in(part, std::ios::binary);
                constexpr std::int64_t kStep = 1 << 20;
                for (std::int64_t at = from; at < to; at += kStep) {
                    const auto n = static_cast<std::size_t>(std::min(kStep, to - at));
                    std::string got(n, '\0');
                    in.seekg(at);
                    in.read(got.data(), static_cast<std::streamsize>(n));
                    const auto want = source->body.slice(static_cast<std::uint64_t>(at), n);
                    if (!in || got != want) {
                        std::size_t k = 0;
                        while (in && k < n && got[k] == want[k]) ++k;
                        wrong = at + static_cast<std::int64_t>(k);
                        return false;
                    }
                }
                return true;
            };
            const std::string where = " [check " + std::to_string(++checks_) + ", " + status +
                                      ", part " + std::to_string(size) + " bytes, row " +
                                      std::to_string(row.downloaded_bytes) + ", " +
                                      (row.last_error ? *row.last_error : std::string("-")) + "]";
            if (std::getenv("TAVRINE_SOAK_TRACE")) {
                std::string units;
                if (plan && *plan)
                    for (const auto& u : (*plan)->units)
                        units += " [" + std::to_string(u.start_offset) + "," +
                                 std::to_string(u.end_offset) + ")@" +
                                 std::to_string(u.next_offset);
                std::fprintf(stderr, "# %s %s%s plan:%s\n", id.c_str(), source->path.c_str(),
                             where.c_str(), units.c_str());
            }
            if (plan && *plan) {
                for (const auto& unit : (*plan)->units) {
                    if (unit.next_offset == unit.start_offset) continue;
                    if (unit.next_offset > size || !sourced(unit.start_offset, unit.next_offset)) {
                        problem(id + ": unit " + std::to_string(unit.unit_index) + " [" +
                                std::to_string(unit.start_offset) + ", " +
                                std::to_string(unit.end_offset) + ") up to " +
                                std::to_string(unit.next_offset) + " of plan " +
                                std::to_string((*plan)->generation) + " holds other bytes from " +
                                std::to_string(wrong) + where);
                        break;
                    }
                }
                if (row.status == download_core::DownloadStatus::Paused &&
                    row.downloaded_bytes != (*plan)->durable_bytes())
                    problem(id + ": paused in segments with " +
                            std::to_string(row.downloaded_bytes) + " bytes, its plan holds " +
                            std::to_string((*plan)->durable_bytes()));
            } else {
                if (size > static_cast<std::int64_t>(source->body.size()) || !sourced(0, size))
                    problem(id + ": the partial file holds other bytes from " +
                            std::to_string(wrong) + where);
                if (row.status == download_core::DownloadStatus::Paused &&
                    row.downloaded_bytes != size)
                    problem(id + ": paused with " + std::to_string(row.downloaded_bytes) +
                            " bytes, its partial file has " + std::to_string(size));
            }
        }
    }

    // Only the download folder and the data folder were written, and in
    // the download folder only downloads' files.
    void check_folder() {
        for (const auto& entry : fs::directory_iterator(temp_.path())) {
            const auto name = entry.path().filename();
            if (name != "data" && name != "downloads" && name != "home")
                problem("written outside the folders: " + entry.path().string());
        }
        // Desktop libraries may make their empty cache folder there.
        for (const auto& entry : fs::recursive_directory_iterator(home_))
            if (!entry.is_directory())
                problem("written in the home folder: " + entry.path().string());
        for (const auto& entry : fs::directory_iterator(folder_)) {
            std::string name = entry.path().filename().string();
            if (!entry.is_regular_file()) {
                problem("not a file in the download folder: " + name);
                continue;
            }
            if (name.ends_with(".part")) name.resize(name.size() - 5);
            if (!names_.contains(name)) problem("a file of no download: " + name);
        }
    }

    struct Removal {
        int generation = 0;
        Clock::time_point when;
        // Events that were on their way when the removal was answered are
        // written within the output's burst window; from this line on none.
        std::optional<std::size_t> quiet_from;
    };

    std::uint64_t seed_;
    std::mt19937_64 rng_;
    test_support::TempDir temp_;
    fs::path data_;
    fs::path folder_;
    fs::path home_;
    test_support::HttpServer server_;
    std::vector<Source> sources_;
    std::unique_ptr<App> app_;
    int generation_ = 0;
    int checks_ = 0;
    std::size_t checked_lines_ = 0;
    std::set<int> checked_answers_;
    std::set<std::string> known_;
    std::set<std::string> removed_;
    std::map<std::string, Removal> removed_at_;
    std::map<int, std::vector<std::string>> removal_ids_;
    std::map<std::string, json> last_event_;
    std::set<std::string> names_;
    std::set<std::string> empty_pauses_;
    std::map<std::string, std::string> urls_;
    std::optional<std::string> focus_;
    // Since which line pause all or a closed window holds new starts back,
    // by this process's answers; the requests that close the window, the
    // last request seen and the last that opened each again.
    std::optional<std::size_t> paused_from_;
    std::optional<std::size_t> window_closed_from_;
    std::set<int> closing_windows_;
    int opened_checked_ = 0;
    int last_resume_queue_ = 0;
    int last_window_open_ = 0;
    // While settling: the active limit, the line from which starts are
    // counted, and what runs.
    std::optional<std::size_t> settle_limit_;
    std::size_t settle_from_ = 0;
    std::set<std::string> running_;
    std::vector<std::string> problems_;
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    return std::strtoull(text, nullptr, 10);
}

TEST(Soak, ManyDownloadsHoldUnderARandomStreamOfCommands) {
    const std::uint64_t first = env_number("TAVRINE_SOAK_SEED", 7);
    const std::uint64_t runs = env_number("TAVRINE_SOAK_RUNS", 2);
    for (std::uint64_t seed = first; seed < first + runs; ++seed) {
        Soak soak(seed);
        const auto problems = soak.run();
        for (const auto& p : problems) ADD_FAILURE() << "seed " << seed << ": " << p;
        std::printf("soak: seed %llu, %zu problem(s)\n", static_cast<unsigned long long>(seed),
                    problems.size());
        std::fflush(stdout);
    }
}

}  // namespace
