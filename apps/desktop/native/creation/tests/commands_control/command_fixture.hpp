// A real database in a temporary folder with every download command on one
// bus, called through the JSON-lines harness as the interface calls them.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "command_bus/command_bus.hpp"
#include "control/control.hpp"
#include "creation/creation.hpp"
#include "download_core/ids.hpp"
#include "harness/json_lines.hpp"
#include "manual_retry/manual_retry.hpp"
#include "persistence/events.hpp"
#include "persistence/listing.hpp"
#include "persistence/settings.hpp"
#include "persistence/store.hpp"
#include "platform/folder_picker.hpp"
#include "queue_pause/queue_pause.hpp"
#include "registry/active_downloads.hpp"
#include "removal/removal.hpp"
#include "runtime/blocking_pool.hpp"
#include "service/dispatch_setup.hpp"
#include "test_support/temp_dir.hpp"

// POSIX leaves this declaration to the program. LiveApplication walks the array to build the
// environment of its child process.
extern char** environ;

namespace control_test {

using nlohmann::json;
namespace fs = std::filesystem;

// Answers what a test told it to and counts the times it was shown.
class FakePicker final : public platform::FolderPicker {
  public:
    platform::FolderChoice pick_folder() override {
        ++shown;
        return next;
    }
    // Handed out as a copy on each showing, so one value set by a test serves until the test sets
    // another.
    platform::FolderChoice next;
    int shown = 0;
};

class CommandFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder must exist before a test writes partial files into it, because write_file
        // creates no folders.
        folder_ = temp_.path() / "downloads";
        fs::create_directories(folder_);
        open();
    }
    void TearDown() override {
        // The bus goes before the pool is joined, since its creation commands were given the
        // pool's executor.
        bus_.reset();
        pool_.join();
    }

    // Opens (or reopens, as a restart does) the store and builds the bus
    // with the dispatch flag the stored settings give.
    void open() {
        // Order matters on a reopen: the commands on the bus were registered with the state and
        // the store, so the bus goes first, and the old store is gone before the same database
        // file is opened again. On the first call both resets do nothing.
        bus_.reset();
        store_.reset();
        auto store = persistence::open_database(temp_.path() / "downloads.db");
        ASSERT_TRUE(store.has_value()) << store.error().message();
        store_.emplace(std::move(*store));
        // A new sink for each opening: events not taken before a reopen are no longer seen by
        // events().
        events_ = std::make_shared<harness::QueuedSink>();
        bus_ = std::make_unique<command_bus::CommandBus>(events_);
        // The registry starts empty, so a download claimed before a reopen is not claimed
        // afterwards, just as no run survives a restart.
        state_.emplace(control::CommandState{*store_, registry::new_active_downloads(),
                                             service::load_dispatch_limits(*store_).limits});
        (void)state_->limits->wake.take_pending();  // the start-up wake-up
        picker_ = std::make_shared<FakePicker>();
        control::register_commands(*bus_, *state_);
        manual_retry::register_commands(*bus_, *state_);
        queue_pause::register_commands(*bus_, *state_);
        removal::register_commands(*bus_, *store_);
        // The callback below captures this copy by value, so it does not depend on the fixture's
        // own member.
        const std::string folder = folder_.string();
        creation::register_commands(*bus_,
                                    creation::CreationState{*state_, pool_.get_executor(),
                                                            [folder] { return folder; }, picker_});
    }

    // One call through the harness: {"answer":...} or {"rejection":...}.
    json call(const std::string& name, const json& args = json::object()) {
        // The JSON library turns a list of pairs that start with strings into an object. A call
        // without arguments therefore sends {"cmd":"...","args":{}}; a default of json() would
        // send null for "args" instead.
        json line{{"cmd", name}, {"args", args}};
        return json::parse(harness::answer_line(*bus_, line.dump()));
    }
    // The text goes out unchecked, so a test can also send a malformed identifier and look at the
    // rejection.
    json call_id(const std::string& name, const std::string& id) {
        return call(name, {{"request", {{"id", id}}}});
    }

    // The events pushed since the last look, as {"event","payload"} objects.
    std::vector<json> events() {
        std::vector<json> out;
        for (auto& line : events_->take()) out.push_back(json::parse(line));
        return out;
    }

    // Tests compare this with the whole reply, so the code and the message must both match and no
    // further key may be present.
    static json rejection(std::string_view code, std::string_view message) {
        return json{{"rejection", {{"code", code}, {"message", message}}}};
    }

    // A new queued download of `url`; its identifier text.
    std::string add(const std::string& url = "http://127.0.0.1:9/file.bin") {
        auto answer = call("create_queued_download", {{"request", {{"url", url}}}});
        // EXPECT is used because gtest's ASSERT macros return without a value and so fit only void
        // functions. The sink is emptied afterwards, so the test's next events() does not show
        // what the creation announced.
        EXPECT_TRUE(answer.contains("answer")) << answer.dump();
        (void)events();
        return answer["answer"]["id"].get<std::string>();
    }

    void sql(const std::string& statement) {
        auto done = store_->run([&](persistence::Connection& c) { return c.execute(statement); });
        ASSERT_TRUE(done.has_value()) << done.error().message() << ": " << statement;
    }

    // Sets the row's status and any further "column = value" assignments.
    void set_row(const std::string& id, const std::string& status, const std::string& more = "") {
        // For example, status "paused" with more "downloaded_bytes = 5" gives SET status =
        // 'paused', downloaded_bytes = 5. Text values in `more` must bring their own quotes, and
        // `more` has no leading comma. The write goes past the commands, so it announces nothing
        // and checks no transition; an identifier without a row changes nothing and still
        // succeeds.
        sql("UPDATE downloads SET status = '" + status + "'" + (more.empty() ? "" : ", " + more) +
            " WHERE id = '" + id + "'");
    }

    // Reads the store directly, so a test can check what was stored apart from what was announced.
    // The identifier must belong to an existing row, as one returned by add() does.
    download_core::DownloadRecord row(const std::string& id) {
        auto parsed = download_core::DownloadId::parse(id);
        EXPECT_TRUE(parsed.has_value());
        auto record = store_->run(persistence::get_download, *parsed);
        EXPECT_TRUE(record.has_value());
        return *record;
    }

    // Gives the first column of the first row, so it also reads a single stored number, not just a
    // COUNT.
    std::int64_t count(const std::string& query) {
        auto n = store_->run([&](persistence::Connection& c) {
            return c.query_optional<std::int64_t>(
                query, {}, [](const persistence::Row& r) { return r.int64(0); });
        });
        EXPECT_TRUE(n.has_value());
        // The outer layer tells whether the query ran, the inner one whether it found a row. Both
        // failures give -1, but only the first also fails the test.
        return n && *n ? **n : -1;
    }

    void failure_event(const std::string& id, std::string_view kind,
                       std::optional<std::string_view> detail) {
        auto parsed = download_core::DownloadId::parse(id);
        // The time is raised before use: the first event is stored at 101, the next at 102.
        auto done = store_->run(persistence::insert_event, *parsed, ++event_at_, kind, detail);
        ASSERT_TRUE(done.has_value());
    }

    static void write_file(const fs::path& path, std::size_t bytes) {
        // Truncating makes the size exactly `bytes` even if the file was longer before. The stream
        // closes on return, so a command called next finds the full size.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << std::string(bytes, 'x');
    }

    std::optional<std::string> setting(std::string_view key) {
        auto value = store_->run(persistence::get_setting, key);
        EXPECT_TRUE(value.has_value());
        // An absent key and a failed read both give nullopt; the check above fails the test for
        // the latter.
        return value ? *value : std::nullopt;
    }

    std::int64_t event_at_ = 100;  // each event newer than the last
    // Members are destroyed in reverse order, so this folder outlives the store whose database
    // lies in it, and the store outlives the state built from it. Keep that order when adding
    // members.
    test_support::TempDir temp_;
    fs::path folder_;
    runtime::BlockingPool pool_{2};
    std::optional<persistence::Store> store_;
    std::optional<control::CommandState> state_;
    std::shared_ptr<harness::QueuedSink> events_;
    std::shared_ptr<FakePicker> picker_;
    std::unique_ptr<command_bus::CommandBus> bus_;
};

// The whole application as `tavrine_headless --data-dir` runs it, in its
// own process: the scheduler admits queued downloads and the run path
// transfers them, announcing as it goes. Lines go to its standard input;
// answers and events come back on its standard output.
class LiveApplication {
  public:
    LiveApplication(const fs::path& data_dir, const fs::path& folder, const fs::path& home) {
        int in[2];
        int out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child reads commands from the first pipe as descriptor 0 and writes answers to the
        // second as descriptor 1. Its standard error is left as inherited.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Actions run in the order they were added, so the copies exist before the originals
        // close. If the child kept in[1], it would hold its own input open, and closing to_ in the
        // destructor would never give it an end of input.
        for (int fd : {in[0], in[1], out[0], out[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        std::vector<std::string> args{TAVRINE_HEADLESS, "--data-dir", data_dir.string(), "--folder",
                                      folder.string()};
        // The user's own folders and display stay out of it.
        std::vector<std::string> env{"HOME=" + home.string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string(),
                                     "XDG_DATA_HOME=" + (home / "data").string()};
        // The array ends with a null pointer. The three folder variables set above are skipped
        // here so that none appears twice, and the proxy settings so that transfers are not sent
        // through a proxy: "http_proxy=..." is dropped, "PATH=..." is kept.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            const auto name = entry.substr(0, entry.find('='));
            if (name == "HOME" || name == "XDG_CONFIG_HOME" || name == "XDG_DATA_HOME" ||
                name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name.ends_with("_proxy") ||
                name.ends_with("_PROXY"))
                continue;
            env.emplace_back(entry);
        }
        // These arrays point into the strings of `args` and `env`, so both vectors must be
        // complete first: growing them later could move the strings. Each array needs the closing
        // null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // posix_spawn returns the error number itself instead of setting errno, so zero means
        // success.
        const int spawned =
            ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        // The parent then closes its copies of the child's ends. While it held out[1], read_line
        // would never see the end of output after the child exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (spawned != 0) throw std::runtime_error("tavrine_headless did not start");
    }
    ~LiveApplication() {
        ::close(to_);  // the end of its input ends it at once
        // Up to 100 checks 50 ms apart give the child about 5 seconds to end by itself before it
        // is killed.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                // Zero marks the child as already collected, so the kill below is skipped; its
                // number may by then belong to another process.
                pid_ = 0;
                break;
            }
            ::usleep(50'000);
        }
        if (pid_ != 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(from_);
    }
    // A copy would close the same descriptors and wait for the same child a second time.
    LiveApplication(const LiveApplication&) = delete;
    LiveApplication& operator=(const LiveApplication&) = delete;

    // One command; events read while waiting are kept for wait_event.
    json call(const std::string& name, const json& args = json::object(),
              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // Each call gets a fresh number, as text, so an answer can be matched to its command.
        const std::string id = std::to_string(++next_id_);
        const std::string line = json{{"cmd", name}, {"args", args}, {"id", id}}.dump() + "\n";
        EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        const auto until = std::chrono::steady_clock::now() + limit;
        while (auto next = read_line(until)) {
            if (next->contains("event")) {
                events_.push_back(std::move(*next));
                continue;
            }
            // An answer with another id, such as a late one to a call that gave up, is dropped.
            if (next->value("id", "") == id) return *next;
        }
        // Reached at the time limit or when the child's output ends. The test is marked failed and
        // goes on with a null value.
        ADD_FAILURE() << "no answer to " << name;
        return json();
    }
    json call_id(const std::string& name, const std::string& download) {
        return call(name, {{"request", {{"id", download}}}});
    }

    // Waits for the first event, kept or new, for which `match` holds;
    // every event before it is dropped.
    std::optional<json> wait_event(const std::function<bool(const json&)>& match,
                                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        // One deadline covers the whole wait; further events do not extend it.
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (!events_.empty()) {
                json event = std::move(events_.front());
                events_.pop_front();
                // Recorded before the match, so statuses() also counts the event that ends the
                // wait.
                seen_.push_back(event);
                if (match(event)) return event;
            }
            auto next = read_line(until);
            if (!next) return std::nullopt;
            // Looked at on the next round, after anything kept earlier. Answers arriving here
            // belong to no waiting call and are dropped.
            if (next->contains("event")) events_.push_back(std::move(*next));
        }
    }

    // The "download:update" status of `download` that comes first from now.
    std::optional<json> wait_status(const std::string& download, std::string_view status,
                                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return wait_event(
            [&](const json& e) {
                // The name is tested first because the payload is looked up in a const object,
                // where the key must exist.
                return e.value("event", "") == "download:update" &&
                       e["payload"].value("id", "") == download &&
                       e["payload"].value("status", "") == status;
            },
            limit);
    }

    // The statuses announced for `download` among the events waited past,
    // repeats of one status in a row counted once.
    std::vector<std::string> statuses(const std::string& download) const {
        std::vector<std::string> out;
        for (const auto& e : seen_) {
            if (e.value("event", "") != "download:update" ||
                e["payload"].value("id", "") != download)
                continue;
            auto status = e["payload"].value("status", "");
            // For example, queued, downloading, downloading, paused, downloading gives four
            // entries: only neighbours are merged, so a return to an earlier status still shows.
            if (out.empty() || out.back() != status) out.push_back(status);
        }
        return out;
    }
    // Events read but not yet waited past stay in events_ and can still be matched.
    void forget_seen() { seen_.clear(); }

  private:
    std::optional<json> read_line(std::chrono::steady_clock::time_point until) {
        for (;;) {
            // The buffer is searched before the clock is checked, so a line already received is
            // delivered even after the deadline. One read may bring a line and a half: the first
            // is returned, and the rest waits in the buffer for its newline.
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (line.empty()) continue;
                return json::parse(line);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            // The conversion cuts off fractions, so less than one millisecond left counts as none.
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the check above decides
            // whether time is left.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            // Zero bytes means the child closed its output; callers get the same nullopt as for a
            // deadline.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = 0;
    int to_ = -1;
    int from_ = -1;
    int next_id_ = 0;
    std::string buffer_;
    // Events read but not yet examined; wait_event moves them to seen_ as it looks at them.
    std::deque<json> events_;
    std::vector<json> seen_;
};

}  // namespace control_test
