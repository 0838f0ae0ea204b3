// The real window under a virtual X server and a private session bus
// (run through tests/test-support/desktop-session): showing and hiding,
// the bridge's commands and events, the security policy and what the page
// cannot reach, the second start and the tray. Each case drives its own
// tavrine_window_host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/child_process.hpp"
#include "test_support/follow_system_proxy.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"
#include "webdriver_client.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Takes one output line as a JSON object. The brace test drops plain text, numbers and arrays, so
// callers may use value(key, default), which needs an object. Parsing runs with exceptions off: a
// line such as "{broken" comes back discarded and becomes nullopt instead of throwing.
std::optional<json> as_json(std::string_view line) {
    if (!line.starts_with('{')) return std::nullopt;
    auto value = json::parse(line, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// A second start with the same id hands over to the first, so two cases sharing one would disturb
// each other. The process id separates test processes, the clock remainder separates hosts within
// one process, and the "x" keeps the two numbers from running together.
std::string unique_app_id() {
    return "app.tavrine.download.test" + std::to_string(::getpid()) + "x" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
}

// Test pages served under /test/ (no policy) and /test-csp/ (the real one).
void write_test_pages(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    auto write = [&](const char* name, std::string_view text) {
        std::ofstream(dir / name) << text;
    };
    // Has no script, so it never invokes frontend_ready. Cases that need a loaded page without the
    // page's own report start here.
    write("blank.html", "<!doctype html><title>blank</title><p>never ready</p>");
    // Two styles and one script that behave differently under a policy: the first style carries
    // the nonce placeholder, the second has no nonce, and the script leaves a global behind if it
    // runs.
    write("inline.html",
          "<!doctype html><style nonce=\"__TAVRINE_STYLE_NONCE__\">body{color:rgb(1, 2, 3)}</style>"
          "<style>p{color:rgb(4, 5, 6)}</style>"
          "<script>window.inlineRan = true;</script><p>inline</p>");
    // A frame of an opaque origin that finds the message handler itself.
    write("frame.html",
          "<!doctype html><script src=\"/test/frame.js\"></script>"
          "<iframe sandbox=\"allow-scripts\" src=\"/test/foreign.html\"></iframe>");
    // Loaded by a plain script tag ahead of the iframe, so the message listener is in place before
    // the frame can post its first report.
    write("frame.js",
          "window.__frame = [];"
          "window.addEventListener('message', (e) => window.__frame.push(e.data));");
    // The sandbox attribute above lacks allow-same-origin, so this document gets an opaque origin
    // although it is served from the same host as its parent.
    write("foreign.html", "<!doctype html><script src=\"/test/foreign.js\"></script>");
    // Posts three reports in a fixed order: the type of its own bridge, whether the parent's
    // bridge could be reached, and what the raw message handler answered. The target '*' lets them
    // through to the parent whatever its origin.
    write("foreign.js",
          "const report = (what) => parent.postMessage(what, '*');"
          "report({ bridge: typeof window.__TAVRINE__ });"
          "try { parent.__TAVRINE__.invoke('test_sum', {a: 1, b: 2}); report('parent reached'); }"
          "catch (e) { report('parent refused'); }"
          "const h = window.webkit && window.webkit.messageHandlers &&"
          "  window.webkit.messageHandlers.tavrine;"
          "if (!h) { report('no handler'); } else {"
          "  h.postMessage({ t: 'guessed', c: 'test_sum', a: '{\"a\":1,\"b\":2}' })"
          "    .then((r) => report({ reply: r }), (e) => report({ error: String(e) }));"
          "}");
}

// Runs one window host and talks to it in lines. Commands go to its input; its output carries JSON
// objects with a "reply" key for answers, JSON objects with a "note" key for things that happened,
// and other text, which is taken as the page's console. The helpers differ mainly in which lines
// they pick and whether they wait.
class Host {
  public:
    // What a case can vary before the process starts. The fields are turned into arguments once,
    // in the constructor, so changing a copy afterwards has no effect on a running host.
    struct Setup {
        std::string app_id = unique_app_id();
        std::string start;  // empty: the embedded interface
        std::vector<std::string> scripts;
        std::filesystem::path application;  // empty: the small test bus
    };

    // Writes the pages and scripts first and starts the child last, so the files exist when it
    // looks for them. The host works inside `temp`, so the TempDir has to outlive it: declare it
    // before the Host, as the cases do.
    Host(const test_support::TempDir& temp, Setup setup) : setup_(std::move(setup)) {
        write_test_pages(temp.path() / "pages");
        std::vector<std::string> argv{TAVRINE_WINDOW_HOST,
                                      "--app-id",
                                      setup_.app_id,
                                      "--data-dir",
                                      (temp.path() / "webview").string(),
                                      "--test-pages",
                                      (temp.path() / "pages").string()};
        if (!setup_.start.empty()) argv.insert(argv.end(), {"--start", setup_.start});
        if (!setup_.application.empty())
            argv.insert(argv.end(), {"--application", setup_.application.string()});
        // Each script gets a file numbered by its position, script0.js, script1.js and so on, and
        // the arguments keep the order of the vector.
        for (std::size_t i = 0; i < setup_.scripts.size(); ++i) {
            const auto file = temp.path() / ("script" + std::to_string(i) + ".js");
            std::ofstream(file) << setup_.scripts[i];
            argv.insert(argv.end(), {"--script", file.string()});
        }
        child_ = std::make_unique<test_support::ChildProcess>(argv);
    }

    // Asks the host to quit and gives it 5 s to close its output. Neither result is checked, so a
    // host that a case has already ended does not fail that case here.
    ~Host() {
        if (child_) {
            child_->write_line("quit");
            child_->wait_output_end(5s);
        }
    }

    test_support::ChildProcess& child() { return *child_; }
    const std::string& app_id() const { return setup_.app_id; }

    // Sends one line and waits for its reply.
    json request(const std::string& line, const std::string& reply,
                 std::chrono::milliseconds limit = 20s) {
        // Remembers how many lines exist before sending. The same reply name comes back many times
        // in one case, so with 12 lines already printed the search starts at index 12 and an
        // earlier "state" answer is not taken for this one.
        const auto from = child_->lines().size();
        EXPECT_TRUE(child_->write_line(line));
        const auto found = child_->wait_line(
            [&](std::string_view text) {
                const auto value = as_json(text);
                return value && value->value("reply", "") == reply;
            },
            limit, from);
        // A missing reply is recorded as a failure but does not throw. The empty object returned
        // lets pollers that read with value(key, default) go on, and makes eval() yield null.
        if (!found) {
            ADD_FAILURE() << "no reply to " << line;
            return json::object();
        }
        return *as_json(*found);
    }

    // A fresh snapshot on each call. "visible" tells whether the window is on screen, while
    // "shown" records that the page's own report has shown it; the two can differ.
    json state() { return request("state", "state"); }

    // The script travels on the same line as the command, so it must not contain a line break. Its
    // last expression becomes the value, which is why scripts run for their effect end in "; 0".
    // Results of promises are stored on window and read back with eval_until().
    json eval(const std::string& script) { return request("eval " + script, "eval")["value"]; }

    // Polls `expression` (a JSON-able value) until `accept` takes it.
    json eval_until(const std::string& expression, const std::function<bool(const json&)>& accept,
                    std::chrono::milliseconds limit = 20s) {
        // The loop tests the clock after each try, so the expression is evaluated at least once
        // even with a tiny limit. A single request may itself wait up to 20 s, so the limit is
        // checked between tries and does not cut one short.
        const auto end = std::chrono::steady_clock::now() + limit;
        json value;
        do {
            value = eval(expression);
            if (accept(value)) return value;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < end);
        ADD_FAILURE() << "never accepted: " << expression << " = " << value.dump();
        // The last value seen is returned after the failure is recorded, so a caller comparing it
        // prints what the page really held.
        return value;
    }

    // Unlike eval_until(), a timeout records no failure of its own, so the caller has to assert
    // the result. `accept` may be handed an empty object when a reply is missing: read fields with
    // a default that makes the condition false, such as value("visible", true) when waiting for
    // hidden.
    bool wait_state(const std::function<bool(const json&)>& accept,
                    std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            if (accept(state())) return true;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // The notes of one kind printed so far.
    std::vector<json> notes(std::string_view kind) const {
        // Looks at the output as it stands and does not wait. To be sure a note is there, use
        // wait_note() or wait_commands() first.
        std::vector<json> out;
        for (const auto& line : child_->lines())
            if (auto value = as_json(line); value && value->value("note", "") == kind)
                out.push_back(*value);
        return out;
    }

    // `from` is the index of the first line considered. With the default 0, a note printed before
    // the call satisfies it at once, so it proves that something happened at some time, not that
    // it happened just now.
    std::optional<json> wait_note(std::string_view kind, std::chrono::milliseconds limit = 20s,
                                  std::size_t from = 0) {
        const auto found = child_->wait_line(
            [&](std::string_view text) {
                const auto value = as_json(text);
                return value && value->value("note", "") == kind;
            },
            limit, from);
        if (!found) return std::nullopt;
        return as_json(*found);
    }

    // The page's console lines (WebKit's, not ours).
    std::vector<std::string> console() const {
        // Whatever does not parse as a JSON object counts as console text, so the cases can search
        // it for words such as "Refused" without tripping over their own scripts echoed in notes.
        std::vector<std::string> out;
        for (const auto& line : child_->lines())
            if (!as_json(line)) out.push_back(line);
        return out;
    }

    // Each command the page calls leaves a "command" note with its name, so an empty result is how
    // cases show that a call was not carried out.
    std::vector<json> commands_named(std::string_view name) const {
        std::vector<json> out;
        for (auto& note : notes("command"))
            if (note.value("name", "") == name) out.push_back(note);
        return out;
    }

    // Waits until `name` has been called `count` times.
    bool wait_commands(std::string_view name, std::size_t count,
                       std::chrono::milliseconds limit = 30s) {
        return child_->wait_until(
            [&](const std::vector<std::string>& lines) {
                // Counted from the host's first line, not from this call. After one load has
                // reported frontend_ready, waiting for a reload therefore means waiting for 2, not
                // 1.
                std::size_t seen = 0;
                for (const auto& line : lines)
                    if (auto value = as_json(line); value &&
                                                    value->value("note", "") == "command" &&
                                                    value->value("name", "") == name)
                        ++seen;
                return seen >= count;
            },
            limit);
    }

    // A failed ASSERT leaves this function, not the test that called it. The case goes on with the
    // failure recorded and its next checks may fail too.
    void wait_shown() {
        ASSERT_TRUE(wait_state([](const json& s) { return s.value("visible", false); }))
            << "the window never showed";
    }

  private:
    Setup setup_;
    std::unique_ptr<test_support::ChildProcess> child_;
};

// An empty `uri` leaves out the --start argument, which means the embedded interface.
Host::Setup starting_at(std::string uri) {
    Host::Setup setup;
    setup.start = std::move(uri);
    return setup;
}

// `setup` behind the whole application, so that the interface's views have
// the commands they call (an empty downloads list, not a refusal).
Host::Setup with_application(Host::Setup setup, const test_support::TempDir& temp) {
    // The application keeps its files below this folder; finished downloads are looked for in its
    // "downloads" subfolder. A new TempDir therefore gives an empty list.
    setup.application = temp.path() / "application";
    return setup;
}

// The empty list the interface shows on a fresh data folder.
void wait_for_empty_list(Host& host) {
    EXPECT_EQ(host.eval_until("document.querySelector('.empty-state__title')?.textContent ?? null",
                              [](const json& v) { return v == "No downloads yet"; }),
              "No downloads yet");
}

// ---- showing and hiding

TEST(Window, StaysHiddenUntilThePageIsReadyThenShowsOnce) {
    test_support::TempDir temp;
    Host host(temp, {});
    const auto ready = host.wait_note("command", 30s);
    ASSERT_TRUE(ready);
    const auto first = host.commands_named("frontend_ready");
    ASSERT_EQ(first.size(), 1u);
    // The note records the window's visibility at the moment the command arrived. Asking for the
    // state afterwards could not tell, as the command itself shows the window.
    EXPECT_FALSE(first[0]["visible_before"].get<bool>()) << "mapped before the page was ready";
    host.wait_shown();
    auto state = host.state();
    EXPECT_TRUE(state["shown"].get<bool>());
    EXPECT_EQ(state["uri"], "tavrine://app/index.html");
    EXPECT_EQ(state["width"], 920);
    EXPECT_EQ(state["height"], 600);

    // A reload reports ready again: nothing changes.
    host.eval("location.reload(); 0");
    // The total is 2 because the first load has already reported once. Waiting for it makes sure
    // the state read next comes after the second report.
    ASSERT_TRUE(host.wait_commands("frontend_ready", 2));
    state = host.state();
    EXPECT_TRUE(state["visible"].get<bool>());
    EXPECT_TRUE(state["shown"].get<bool>());
}

TEST(Window, APageThatNeverReportsStaysHiddenUntilTheTrayOpensIt) {
    test_support::TempDir temp;
    Host host(temp, starting_at("tavrine://app/test/blank.html"));
    ASSERT_TRUE(host.wait_state([](const json& s) { return s.value("loaded", false); }));
    // There is no signal for something that does not happen, so the case gives a wrong showing a
    // second to occur before it looks.
    std::this_thread::sleep_for(1s);
    auto state = host.state();
    EXPECT_FALSE(state["visible"].get<bool>());
    EXPECT_FALSE(state["shown"].get<bool>());

    // Picks the tray menu's entry by its id, "open", not by its label.
    host.request("choose open", "choose");
    host.wait_shown();
    // The tray does not count as the page's report.
    EXPECT_FALSE(host.state()["shown"].get<bool>());
}

TEST(Window, ClosingHidesItAndTheApplicationLivesOn) {
    test_support::TempDir temp;
    Host host(temp, {});
    host.wait_shown();
    host.request("close", "close");
    // Two steps are awaited in turn: that the close request was seen, then that the window left
    // the screen. The default of true keeps a missing reply from passing for a hidden window.
    ASSERT_TRUE(host.wait_note("close requested"));
    ASSERT_TRUE(host.wait_state([](const json& s) { return !s.value("visible", true); }));
    auto state = host.state();
    EXPECT_TRUE(state["window"].get<bool>()) << "the window was destroyed";
    EXPECT_TRUE(state["shown"].get<bool>());

    // The page still runs and still takes commands and events.
    host.eval(
        "window.__seen = 0; window.__TAVRINE__.listen('download:update', () => window.__seen++)"
        ".then(() => window.__TAVRINE__.invoke('test_emit', {count: 3})); 0");
    // The script above emits after the promise of listen() has settled, so the handler is
    // registered before the first of the three events and the count must reach exactly 3.
    host.eval_until("window.__seen", [](const json& v) { return v == 3; });

    // A report after the user hid it does not bring it back; the tray does.
    host.eval("window.__TAVRINE__.invoke('frontend_ready'); 0");
    // The second report would show the window shortly after the call if it did so at all; the
    // pause leaves time for that before the check.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(host.state()["visible"].get<bool>());
    host.request("choose open", "choose");
    host.wait_shown();
}

// Kills the page process of the window host started with `app_id`, as a
// crash would end it. False when none was found.
bool kill_page_process(const std::string& app_id) {
    namespace fs = std::filesystem;
    // Files under /proc report no useful size, so they are read through to their end instead of
    // being sized first.
    auto read = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    bool killed = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Processes appear in /proc as directories named by their number; entries such as "self"
        // or "meminfo" contain other characters and are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read(entry.path() / "stat");
        // In the stat line the process name stands in parentheses and may itself hold spaces or a
        // ")". The fields that follow are found reliably from the last ")", not the first.
        const auto close = stat.rfind(')');
        // The kernel keeps 15 characters of a process name, so WebKitWebProcess is listed without
        // its final "s". Comparing with the full name would find nothing.
        if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos)
            continue;
        // After the name come the state and the parent's id. From "1234 (WebKitWebProces) S 1200
        // ..." this reads "S" and 1200.
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        // Several hosts may be running, each with its own page process. The parent's command line
        // holds the --app-id argument, which ties a page process to the right host; the zero bytes
        // between arguments do not stop the search.
        const std::string parent_args = read("/proc/" + std::to_string(parent) + "/cmdline");
        if (parent_args.find(app_id) == std::string::npos) continue;
        // The call stands to the left of || so that it is made for each match. Written the other
        // way round, one success would skip the remaining processes.
        killed = ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL) == 0 || killed;
    }
    return killed;
}

TEST(Window, APageProcessThatDiesIsReplacedByAFreshInterface) {
    test_support::TempDir temp;
    Host host(temp, with_application({}, temp));
    host.wait_shown();
    wait_for_empty_list(host);
    // A mark on the old document's window. It cannot survive into a new document, so finding it
    // absent later shows that the page was really loaded afresh.
    host.eval("window.__old = 1; 0");
    // Counted before the kill, so that one more list_downloads can come from the replacement page
    // alone and not from the calls of the first one.
    const auto listed = host.commands_named("list_downloads").size();

    ASSERT_TRUE(kill_page_process(host.app_id())) << "no page process found";
    // The interface loads again and asks for its state afresh.
    ASSERT_TRUE(host.wait_commands("list_downloads", listed + 1));
    wait_for_empty_list(host);
    EXPECT_EQ(host.eval("window.__old ?? null"), nullptr) << "not a fresh document";
    auto state = host.state();
    EXPECT_EQ(state["uri"], "tavrine://app/index.html");
    EXPECT_TRUE(state["visible"].get<bool>());
    // Events reach the new document.
    host.eval(
        "window.__seen = 0; window.__TAVRINE__.listen('download:update', () => window.__seen++)"
        ".then(() => { window.__listening = true; }); 0");
    // The events below are sent from the native side, which does not wait for the page. The
    // subscription must be confirmed first or they could pass before the handler exists.
    host.eval_until("window.__listening ?? false", [](const json& v) { return v == true; });
    host.request("emit 2", "emit");
    host.eval_until("window.__seen", [](const json& v) { return v == 2; });
}

TEST(Window, CannotBeMadeSmallerThanItsMinimum) {
    test_support::TempDir temp;
    Host host(temp, {});
    host.wait_shown();
    host.request("resize 300 200", "resize");
    std::this_thread::sleep_for(300ms);
    auto state = host.state();
    // Checks a lower bound and not an exact size, since what matters is that 300 by 200 was not
    // granted.
    EXPECT_GE(state["width"].get<int>(), 780);
    EXPECT_GE(state["height"].get<int>(), 500);
    // Shows that resizing works at all. Without this step, a host that ignored each resize request
    // would pass the checks above.
    host.request("resize 1000 700", "resize");
    EXPECT_TRUE(host.wait_state(
        [](const json& s) { return s.value("width", 0) == 1000 && s.value("height", 0) == 700; }));
}

TEST(Window, AScreenshotOfTheShownWindowIsKept) {
    test_support::TempDir temp;
    Host host(temp, with_application({}, temp));
    host.wait_shown();
    // Let the page paint.
    host.eval_until("document.readyState", [](const json& v) { return v == "complete"; });
    wait_for_empty_list(host);
    // A complete document may not have reached the screen yet; the pause lets the drawing catch up
    // before the picture is taken.
    std::this_thread::sleep_for(1s);
    std::filesystem::create_directories(TAVRINE_ARTIFACTS);
    const std::string path = std::string(TAVRINE_ARTIFACTS) + "/main-window.png";
    const auto reply = host.request("snapshot " + path, "snapshot");
    ASSERT_GT(reply["bytes"].get<std::size_t>(), 0u);
    std::ifstream in(path, std::ios::binary);
    const std::string png(std::istreambuf_iterator<char>(in), {});
    // The signature and the header fields read below end at byte 24, so a shorter file must stop
    // the case here.
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // PNG stores its numbers with the highest byte first. The width starts at offset 16 and the
    // height at 20: bytes 00 00 03 98 give 3 * 256 + 152 = 920. The cast matters because 0x98 in a
    // signed char would be negative and spoil the upper bits.
    const auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) |
               (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) |
               static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(be32(16), 920u);
    EXPECT_EQ(be32(20), 600u);
}

// ---- the bridge

TEST(Bridge, ACommandRoundTripsWithItsAnswerOrItsRejection) {
    test_support::TempDir temp;
    Host host(temp, {});
    host.wait_shown();
    host.eval(
        "const T = window.__TAVRINE__; Promise.allSettled(["
        "T.invoke('test_sum', {a: 2, b: 40}), T.invoke('test_fail'), T.invoke('no_such_command'),"
        "T.invoke('installed_version'), T.invoke('test_sum', {a: 'x'}), T.invoke('Test_sum'),"
        "T.invoke('frontend_ready')"
        "]).then((r) => { window.__r = r; }); 0");
    // allSettled waits for both answers and rejections and keeps them in the order of the calls,
    // whichever finishes first, so the checks below go by index.
    const auto results =
        host.eval_until("window.__r || null", [](const json& v) { return v.is_array(); });
    ASSERT_EQ(results.size(), 7u);
    EXPECT_EQ(results[0], (json{{"status", "fulfilled"}, {"value", 42}}));
    EXPECT_EQ(results[1], (json{{"status", "rejected"},
                                {"reason", {{"code", "test_failed"}, {"message", "it failed"}}}}));
    // An unknown name is rejected with a plain string, while a command that fails itself may
    // reject with an object of code and message, as test_fail does above.
    EXPECT_EQ(results[2],
              (json{{"status", "rejected"}, {"reason", "Command no_such_command not found"}}));
    EXPECT_EQ(results[3], (json{{"status", "fulfilled"}, {"value", "1.0.2"}}));
    EXPECT_EQ(results[4], (json{{"status", "rejected"}, {"reason", "need a and b"}}));
    // Names are matched with their case: test_sum exists, Test_sum does not.
    EXPECT_EQ(results[5], (json{{"status", "rejected"}, {"reason", "Command Test_sum not found"}}));
    // A command without a result still settles, with null, so the page can await it.
    EXPECT_EQ(results[6], (json{{"status", "fulfilled"}, {"value", nullptr}}));
}

TEST(Bridge, EventsReachTheListenersInTheOrderSent) {
    test_support::TempDir temp;
    Host host(temp, {});
    host.wait_shown();
    host.eval(
        "window.__seq = []; window.__other = 0;"
        "window.__TAVRINE__.listen('download:update', (p) => window.__seq.push(p.seq))"
        ".then((off) => { window.__off = off;"
        "  return window.__TAVRINE__.invoke('test_emit', {count: 2000}); })"
        ".then(() => { window.__emitted = true; }); 0");
    // The expression stays null until the length is exactly 2000, so an event delivered twice or
    // lost makes the poll fail. The loop below then finds any change of order.
    const auto seq = host.eval_until("window.__seq.length === 2000 ? window.__seq : null",
                                     [](const json& v) { return v.is_array(); });
    for (std::size_t i = 0; i < seq.size(); ++i) ASSERT_EQ(seq[i], i) << "out of order at " << i;

    // From another thread of the native side, while the page listens.
    host.request("emit 300", "emit");
    // 2000 from the page's own command and 300 from this request. The handler has stayed
    // registered in between, so the count goes on from where it was.
    host.eval_until("window.__seq.length", [](const json& v) { return v == 2300; });

    // Once the last handler is removed, the page gets nothing more.
    host.eval("window.__off(); window.__off(); 0");
    host.eval_until("window.__TAVRINE__.invoke('installed_version').then(() => 0), 1",
                    [](const json&) { return true; });
    host.request("emit 50", "emit");
    // Deliveries after the removal would take a moment to arrive. The length must still be 2300
    // after the pause, not 2350.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(host.eval("window.__seq.length"), 2300);
}

TEST(Bridge, ASlowCommandHoldsUpNeitherTheWindowNorOtherCommands) {
    test_support::TempDir temp;
    Host host(temp, {});
    host.wait_shown();
    host.eval(
        "window.__order = []; const T = window.__TAVRINE__;"
        "T.invoke('test_slow').then(() => window.__order.push('slow'));"
        "T.invoke('installed_version').then(() => window.__order.push('inline'));"
        "T.invoke('test_sum', {a: 1, b: 1}).then(() => window.__order.push('task')); 0");
    // The slow command has been started first. The two others must finish within 1400 ms, and the
    // state request after them must be answered inside the same bound, which fails if the slow one
    // blocks either the command queue or the window's thread.
    const auto started = std::chrono::steady_clock::now();
    host.eval_until(
        "window.__order.length >= 2 ? window.__order : null",
        [](const json& v) { return v.is_array(); }, 1400ms);
    // The toolkit's thread answers at once meanwhile.
    host.state();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);
    const auto order = host.eval_until("window.__order.length === 3 ? window.__order : null",
                                       [](const json& v) { return v.is_array(); });
    // Called first but finished last: the fast commands did not queue behind it.
    EXPECT_EQ(order.back(), "slow");
}

TEST(Bridge, OnlyTheEventSubscriptionOfTheFramesCommandsIsGranted) {
    test_support::TempDir temp;
    Host host(temp, {});
    host.wait_shown();
    host.eval(
        "const T = window.__TAVRINE__; Promise.allSettled(["
        "T.invoke('plugin:window|set_title', {title: 'x'}), T.invoke('plugin:event|emit',"
        "{event: 'download:update', payload: {}}), T.invoke('plugin:dialog|open'),"
        "T.invoke('plugin:event|listen'), T.invoke('plugin:event|listen', {event: 'x'}),"
        "T.invoke('plugin:event|unlisten', {event: 'x'})"
        "]).then((r) => { window.__r = r.map((x) => x.reason === undefined ? 'ok' : x.reason); }); "
        "0");
    // The script reduces each outcome to the text 'ok' or to its reason, so both kinds can be
    // compared as plain values.
    const auto results =
        host.eval_until("window.__r || null", [](const json& v) { return v.is_array(); });
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[0], "Command plugin:window|set_title not allowed by ACL");
    EXPECT_EQ(results[1], "Command plugin:event|emit not allowed by ACL");
    EXPECT_EQ(results[2], "Command plugin:dialog|open not allowed by ACL");
    // Here the command is permitted but its argument is missing. The message must mention "event";
    // its exact wording is left open.
    EXPECT_NE(results[3].get<std::string>().find("event"), std::string::npos);
    // With an event name given, subscribing and unsubscribing are accepted, even for a name the
    // application does not send.
    EXPECT_EQ(results[4], "ok");
    EXPECT_EQ(results[5], "ok");
}

// ---- the policy and what the page cannot reach

const char* kViolationRecorder =
    "window.__violations = [];"
    "document.addEventListener('securitypolicyviolation', (e) =>"
    "  window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));";

Host::Setup recording_violations(std::string start = "") {
    Host::Setup setup = starting_at(std::move(start));
    setup.scripts.push_back(kViolationRecorder);
    return setup;
}

TEST(Policy, EveryPageCarriesThePolicyAndLoadsWithoutAViolation) {
    test_support::TempDir temp;
    Host host(temp, recording_violations());
    host.wait_shown();
    host.eval_until("document.readyState", [](const json& v) { return v == "complete"; });
    host.eval("location.reload(); 0");
    ASSERT_TRUE(host.wait_commands("frontend_ready", 2));
    host.eval_until("document.readyState", [](const json& v) { return v == "complete"; });
    // Covers the second load, as the first document's list went with it. The console lines checked
    // next include what was printed during both.
    EXPECT_EQ(host.eval("window.__violations"), json::array());
    for (const auto& line : host.console())
        EXPECT_EQ(line.find("Refused"), std::string::npos) << line;

    // Collects the policy of each HTML answer. Scripts, styles and other files are expected to
    // carry none, which is checked in the same pass.
    std::vector<std::string> policies;
    for (const auto& served : host.notes("served")) {
        ASSERT_EQ(served["status"], 200) << served.dump();
        if (served["type"] == "text/html") {
            ASSERT_TRUE(served["csp"].is_string()) << served.dump();
            policies.push_back(served["csp"]);
        } else {
            EXPECT_TRUE(served["csp"].is_null()) << served.dump();
        }
    }
    // One page load and one reload, so two HTML answers. Another count would mean an extra load or
    // a page served without being noted.
    ASSERT_EQ(policies.size(), 2u);
    for (const auto& policy : policies) {
        EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos) << policy;
        EXPECT_NE(policy.find("'nonce-"), std::string::npos) << policy;
    }
    // The two policies differ in their nonce. A nonce that stayed the same across loads would make
    // them equal.
    EXPECT_NE(policies[0], policies[1]) << "the style nonce was not fresh";
}

TEST(Policy, AnInlineScriptIsBlockedAndReported) {
    // The recorder above is not blind: under the real policy an inline
    // script and a style without the nonce are refused and reported.
    test_support::TempDir temp;
    Host host(temp, recording_violations("tavrine://app/test-csp/inline.html"));
    ASSERT_TRUE(host.wait_state([](const json& s) { return s.value("loaded", false); }));
    EXPECT_EQ(host.eval("window.inlineRan === undefined"), true);
    // The page's own style element, with the nonce, applies; another does not.
    EXPECT_EQ(host.eval("getComputedStyle(document.body).color"), "rgb(1, 2, 3)");
    // The paragraph inherits the body's colour. Had the second style element applied, it would be
    // rgb(4, 5, 6) instead.
    EXPECT_EQ(host.eval("getComputedStyle(document.querySelector('p')).color"), "rgb(1, 2, 3)");
    // The events come asynchronously, so the case waits for both of them, the script and the
    // style, before it looks at their content.
    const auto violations =
        host.eval_until("window.__violations", [](const json& v) { return v.size() >= 2; });
    // Searches for the start of the name, as the browser may report the narrower script-src-elem
    // or style-src-elem.
    EXPECT_NE(violations.dump().find("script-src"), std::string::npos) << violations.dump();
    EXPECT_NE(violations.dump().find("style-src"), std::string::npos) << violations.dump();
}

TEST(Policy, APageOfAnotherOriginCannotInvokeACommand) {
    test_support::TempDir temp;
    Host host(temp, starting_at("tavrine://app/test/frame.html"));
    const auto reports =
        host.eval_until("window.__frame && window.__frame.length >= 3 ? window.__frame : null",
                        [](const json& v) { return v.is_array(); });
    // The frame was served from the same scheme and host, yet the bridge object is absent in it
    // because its origin is opaque.
    EXPECT_EQ(reports[0], (json{{"bridge", "undefined"}}));
    EXPECT_EQ(reports[1], "parent refused");
    // The frame did find the raw handler and got an answer. That answer is a JSON text inside the
    // JSON report, so it is parsed a second time; it holds an error instead of the sum.
    ASSERT_TRUE(reports[2].contains("reply")) << reports.dump();
    const auto reply = json::parse(reports[2]["reply"].get<std::string>());
    EXPECT_EQ(reply, (json{{"err", "the call did not come from the application's page"}}));
    // The refusal came before the command was run: no note of test_sum exists.
    EXPECT_TRUE(host.commands_named("test_sum").empty());
}

TEST(Policy, NavigationsAndNewWindowsThatLeaveTheOriginAreRefused) {
    test_support::TempDir temp;
    test_support::HttpServer server;
    // A page that would call a command as soon as it ran with a bridge. It gives the case a second
    // sign besides the server's request list.
    test_support::Resource evil;
    evil.body = test_support::Body::text(
        "<!doctype html><script>window.__TAVRINE__ && window.__TAVRINE__.invoke('test_sum',"
        "{a: 1, b: 2})</script>");
    evil.content_type = "text/html";
    // One path for each way out that is tried below, so that a request reaching the server tells
    // by its path which one got through.
    for (const auto* path : {"/top", "/open", "/link", "/form", "/frame", "/native"})
        server.set(path, evil);
    Host host(temp, {});
    host.wait_shown();
    const std::string origin = server.origin();
    host.eval("window.open('" + origin + "/open'); 0");
    host.eval("const a = document.createElement('a'); a.href = '" + origin +
              "/link'; a.target = '_blank'; document.body.append(a); a.click(); 0");
    host.eval("const f = document.createElement('iframe'); f.src = '" + origin +
              "/frame'; document.body.append(f); 0");
    host.eval("const form = document.createElement('form'); form.method = 'post'; form.action = '" +
              origin + "/form'; document.body.append(form); form.submit(); 0");
    host.eval("location.href = '" + origin + "/top'; 0");
    // The same kind of navigation, this time asked for by the native side and not by a script in
    // the page.
    host.request("load " + origin + "/native", "load");
    std::this_thread::sleep_for(1500ms);
    // Refused before anything is fetched: not even one request may arrive, so nothing leaves the
    // window through an address either.
    EXPECT_TRUE(server.requests().empty()) << server.requests().size() << " requests reached it";
    EXPECT_EQ(host.state()["uri"], "tavrine://app/index.html");
    EXPECT_TRUE(host.commands_named("test_sum").empty());
    // A page of the embedded origin may still be loaded.
    host.request("load tavrine://app/test/blank.html", "load");
    EXPECT_TRUE(host.wait_state(
        [](const json& s) { return s.value("uri", "") == "tavrine://app/test/blank.html"; }));
}

TEST(Policy, LinksMeantForAnotherWindowOpenOutsideIt) {
    test_support::TempDir temp;
    test_support::HttpServer server;
    Host host(temp, {});
    host.wait_shown();
    const std::string origin = server.origin();
    // Three links, placed through the style object (the policy refuses
    // style attributes once the page's style element has its nonce).
    host.eval(
        "document.body.replaceChildren(); [['a', '" + origin + "/blank', '_blank', 0], ['b', '" +
        origin + "/ctrl', '', 100], ['c', '" + origin +
        "/plain', '', 200]].forEach(([id, href, target, top]) => {"
        "  const a = document.createElement('a'); a.id = id; a.href = href; a.textContent = id;"
        "  if (target) a.target = target;"
        "  Object.assign(a.style, {position: 'fixed', left: '0px', top: top + 'px',"
        "    width: '200px', height: '50px', display: 'block'});"
        "  document.body.append(a); }); 0");
    // The page's own hit test confirms the layout before real clicks are sent. Link c covers y
    // from 200 to 250, so the point at 220 must fall on it.
    ASSERT_EQ(host.eval("document.elementFromPoint(20, 220).id"), "c");
    // The links start at 0, 100 and 200 and are 50 high, so y of 20, 120 and 220 hits one each: a
    // blank target, a click with Ctrl held, and a plain click.
    host.request("click 20 20", "click");
    host.request("click 20 120 ctrl", "click");
    host.request("click 20 220", "click");
    std::this_thread::sleep_for(1s);
    std::vector<std::string> opened;
    for (const auto& note : host.notes("external")) opened.push_back(note["uri"]);
    // Two of the three open outside. The plain link is not meant for another window, so it is
    // refused like any other navigation away and not handed on.
    EXPECT_EQ(opened, (std::vector<std::string>{origin + "/blank", origin + "/ctrl"}));
    // None of them was loaded in the window, nor fetched by it.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(host.state()["uri"], "tavrine://app/index.html");
}

TEST(Policy, NothingDroppedOnTheWindowCanNavigateIt) {
    test_support::TempDir temp;
    // Would call a command if it were ever loaded with the bridge, so a successful navigation
    // shows in two ways: the address and the test_sum note.
    std::ofstream(temp.path() / "dropped.html")
        << "<!doctype html><script>window.__TAVRINE__.invoke('test_sum', {a: 1, b: 2})</script>";
    Host host(temp, {});
    host.wait_shown();
    // Checked directly on the view; the loads below cover what would follow if a drop were taken
    // after all.
    EXPECT_FALSE(host.state()["drops"].get<bool>()) << "the web view takes drops";
    // What a dropped file or link would load.
    host.request("load file://" + (temp.path() / "dropped.html").string(), "load");
    host.request("load data:text/html,<p>dropped</p>", "load");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(host.state()["uri"], "tavrine://app/index.html");
    EXPECT_TRUE(host.commands_named("test_sum").empty());
}

// ---- one running copy

TEST(Instance, ASecondStartShowsTheFirstWindowAndEnds) {
    test_support::TempDir temp;
    Host first(temp, {});
    first.wait_shown();
    // The window has to be hidden first. If it stayed on screen, finding it visible at the end
    // would prove nothing about the second start.
    first.request("close", "close");
    ASSERT_TRUE(first.wait_state([](const json& s) { return !s.value("visible", true); }));
    EXPECT_EQ(first.notes("role").at(0)["role"], "primary");

    test_support::TempDir other;
    // Shares the application id but not the data folder, so the id alone must be what leads the
    // second process to the first.
    test_support::ChildProcess second({TAVRINE_WINDOW_HOST, "--app-id", first.app_id(),
                                       "--data-dir", (other.path() / "webview").string()});
    ASSERT_TRUE(second.wait_output_end(20s));
    const int status = second.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto lines = second.lines();
    ASSERT_FALSE(lines.empty());
    // The second process states its role in its first line. A line that is no JSON object falls
    // back to a null value, which compares unequal instead of breaking the case.
    EXPECT_EQ(as_json(lines.front()).value_or(json())["role"], "forwarded");

    // The first copy's hidden window comes back.
    first.wait_shown();
}

TEST(Instance, WithoutASessionBusNothingIsClaimedAndTheWindowStillWorks) {
    test_support::TempDir temp;
    const std::string saved =
        std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp.path() / "no-bus").string()).c_str(),
             1);
    // The child takes over the environment as it starts, inside this constructor. The variable
    // therefore points to a socket that does not exist beforehand and is put back straight
    // afterwards.
    Host host(temp, {});
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    ASSERT_TRUE(host.wait_note("role"));
    // The third possible role next to "primary" and "forwarded": without a bus there is nobody to
    // ask, and the host runs on its own.
    EXPECT_EQ(host.notes("role").at(0)["role"], "alone");
    host.wait_shown();
}

// ---- the application itself

// The main window as the X server lists it: its id when it is on screen.
std::optional<std::string> mapped_main_window() {
    test_support::ChildProcess tree({"/usr/bin/xwininfo", "-root", "-tree"});
    tree.wait_output_end(10s);
    for (const auto& line : tree.lines()) {
        // The title and class alone may fit other windows of the program, so the size has to match
        // too.
        if (line.find("\"Tavrine Download\": (\"app.tavrine.download\"") == std::string::npos ||
            line.find("920x600") == std::string::npos)
            continue;
        // Each line of the tree begins with the window's id, so the first word is enough.
        std::istringstream words(line);
        std::string id;
        words >> id;
        // The tree lists hidden windows as well. A second query by id tells whether this one is
        // really on screen.
        test_support::ChildProcess info({"/usr/bin/xwininfo", "-id", id});
        info.wait_output_end(10s);
        for (const auto& detail : info.lines())
            if (detail.find("Map State: IsViewable") != std::string::npos) return id;
    }
    return std::nullopt;
}

// Runs the program with its folders under `home`, its update check on a
// refused loopback port.
std::unique_ptr<test_support::ChildProcess> start_application(const std::filesystem::path& home) {
    // The optional keeps "not set" apart from "set to nothing", so each variable goes back to
    // exactly the state it had. The text is copied because getenv's pointer may not hold once the
    // variable changes.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const auto* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                             "https_proxy", "http_proxy", "no_proxy"}) {
        const char* value = std::getenv(name);
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        ::unsetenv(name);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    // With XDG_DATA_HOME removed above, the data folder falls back to .local/share below HOME,
    // which is why the path is built that way here.
    test_support::follow_system_proxy(home / ".local" / "share" / "TavrineDownload");
    // Started while the changed variables are in force; the loop after it restores them for the
    // test process without affecting the child.
    auto child =
        std::make_unique<test_support::ChildProcess>(std::vector<std::string>{TAVRINE_DOWNLOAD});
    for (const auto& [name, value] : saved) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    return child;
}

TEST(Entry, TheApplicationShowsItsWindowAndASecondStartEndsAtOnce) {
    if (!std::filesystem::exists("/usr/bin/xwininfo"))
        GTEST_SKIP() << "xwininfo (x11-utils) is missing";
    test_support::TempDir home;
    auto first = start_application(home.path());
    std::optional<std::string> window;
    // Up to 200 rounds with 100 ms between them, so at least 20 s for a slow start, ending early
    // once the window is found.
    for (int i = 0; i < 200 && !window; ++i) {
        std::this_thread::sleep_for(100ms);
        window = mapped_main_window();
    }
    ASSERT_TRUE(window) << "the application's window never showed";

    auto second = start_application(home.path());
    ASSERT_TRUE(second->wait_output_end(20s));
    const int status = second->wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The same id and not just a window: had the second start replaced or hidden the first window,
    // the id would differ or be absent.
    EXPECT_EQ(mapped_main_window(), window) << "the first window went";

    // Ended by the signal itself, the process would fail WIFEXITED. An exit with code 0 shows that
    // it takes SIGTERM as a request to shut down in order.
    first->kill(SIGTERM);
    ASSERT_TRUE(first->wait_output_end(30s));
    const int ended = first->wait();
    ASSERT_TRUE(WIFEXITED(ended));
    EXPECT_EQ(WEXITSTATUS(ended), 0);
}

// ---- the interface's command client against the whole application

// Sets a variable for as long as it lives, then puts the old value back.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        // The old text is copied before the variable is overwritten, as the pointer from getenv
        // need not stay valid after that.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    // Objects of this type are destroyed in reverse order of their declaration. Declared ahead of
    // a Host or driver, they still hold while that process starts and runs.
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A copy would restore the old value a second time, perhaps while the original still needs the
    // new one.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    // Kept as a pointer and not copied, so the name must outlive the object; a string literal
    // does.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Client, TheBuiltClientCallsTheApplicationAndHearsItsDownloadsUpdates) {
    // The application asks its update host at start: keep that on a refused
    // loopback port, and the test server's traffic direct.
    const ScopedVariable https("https_proxy", "http://127.0.0.1:9");
    const ScopedVariable http("http_proxy", "http://127.0.0.1:9");
    const ScopedVariable bypass("no_proxy", "127.0.0.1,localhost");

    test_support::HttpServer server;
    test_support::Resource file;
    file.body = test_support::Body::generated(256 * 1024, 47);
    server.set("/files/client.bin", file);

    // The client as the interface's build tool makes it, on a page under the
    // real policy.
    test_support::TempDir temp;
    // The folder is made here because these files must exist before the host starts. The Host
    // constructor then adds its own pages to the same folder, which may already exist.
    std::filesystem::create_directories(temp.path() / "pages");
    std::filesystem::copy_file(TAVRINE_CLIENT_PROBE, temp.path() / "pages" / "client-probe.js");
    std::ofstream(temp.path() / "pages" / "client.html")
        << "<!doctype html><title>client</title>"
           "<script type=\"module\" src=\"/test-csp/client-probe.js\"></script>";
    // The page receives the address to download in its query string, as the server's port is not
    // known before the case runs.
    auto setup =
        starting_at("tavrine://app/test-csp/client.html?url=" + server.url("/files/client.bin"));
    setup.application = temp.path() / "application";
    Host host(temp, setup);

    // frontend_ready, sent by the client, shows the window.
    host.wait_shown();
    // Stops at either end: the probe recorded a failure of its own, or the download it created
    // reached "completed" or "failed". A failing download thus ends the wait at once and not after
    // 60 s.
    const auto finished = host.eval_until(
        "(() => { const r = window.__clientProbe; return !!r && (r.failure !== null ||"
        "  (r.created !== null && r.updates.some((u) => u.id === r.created.id &&"
        "    ['completed', 'failed'].includes(u.status)))); })()",
        [](const json& v) { return v == true; }, 60s);
    const auto report = host.eval("window.__clientProbe || null");
    // Printing the whole report here matters, since the later checks say little about why the
    // probe gave up.
    ASSERT_TRUE(finished == true && report["failure"].is_null()) << report.dump();
    EXPECT_TRUE(report.value("registered", false));
    EXPECT_EQ(report["invalid"], 0) << "a payload failed its check";
    EXPECT_EQ(report["refusal"],
              (json{{"code", "invalid_id"}, {"message", "invalid download id"}}));
    const auto& created = report["created"];
    EXPECT_EQ(created["displayName"], "client.bin");
    EXPECT_EQ(created["host"], "127.0.0.1");

    // Every update the client handed on is for this download, checked and in
    // the order the native side sent them: the last one is the completion.
    const auto& updates = report["updates"];
    ASSERT_FALSE(updates.empty());
    for (const auto& update : updates) EXPECT_EQ(update["id"], created["id"]);
    // Updates are kept in the order of arrival, so a progress update delivered after the
    // completion would stand last and fail this check.
    EXPECT_EQ(updates.back()["status"], "completed");
    EXPECT_EQ(updates.back()["downloadedBytes"], 256 * 1024);
    EXPECT_TRUE(
        std::filesystem::is_regular_file(temp.path() / "application" / "downloads" / "client.bin"));
}

// ---- the tray

TEST(Tray, ItsMenuOpensTheWindowAndQuits) {
    test_support::TempDir temp;
    // Starts on the page that does not report, so the window can only come from the tray's "open"
    // entry.
    Host host(temp, starting_at("tavrine://app/test/blank.html"));
    ASSERT_TRUE(host.wait_state([](const json& s) { return s.value("loaded", false); }));
    EXPECT_TRUE(host.notes("tray failed").empty()) << "no tray host must not fail";
    EXPECT_EQ(host.request("tray", "tray")["items"],
              json::array(
                  {json::array({"open", "Open Tavrine Download"}), json::array({"quit", "Quit"})}));
    EXPECT_TRUE(std::filesystem::is_regular_file(temp.path() / "webview" / "icons" /
                                                 "app.tavrine.download.png"));
    host.request("choose open", "choose");
    host.wait_shown();
    // Quitting is followed through to its end: the exit note with its code, the closed output, and
    // the process's own exit status.
    host.request("choose quit", "choose");
    const auto exit = host.wait_note("exit");
    ASSERT_TRUE(exit);
    EXPECT_EQ((*exit)["code"], 0);
    ASSERT_TRUE(host.child().wait_output_end(10s));
    const int status = host.child().wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// ---- the built interface

// A PNG's width and height, from its header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string png(std::istreambuf_iterator<char>(in), {});
    if (png.size() < 24 || png.substr(1, 3) != "PNG") return {0, 0};
    // Widened to 32 unsigned bits before shifting. A byte of 0x80 or more shifted by 24 would not
    // fit into a signed int.
    const auto be32 = [&](std::size_t at) {
        return (std::uint32_t{static_cast<unsigned char>(png[at])} << 24) |
               (std::uint32_t{static_cast<unsigned char>(png[at + 1])} << 16) |
               (std::uint32_t{static_cast<unsigned char>(png[at + 2])} << 8) |
               std::uint32_t{static_cast<unsigned char>(png[at + 3])};
    };
    return {be32(16), be32(20)};
}

TEST(Interface, TheBuiltInterfaceLoadsFromTheEmbeddedFilesAndRevealsTheWindow) {
    test_support::TempDir temp;
    Host host(temp, with_application(recording_violations(), temp));
    host.wait_shown();
    const auto ready = host.commands_named("frontend_ready");
    ASSERT_EQ(ready.size(), 1u) << "the strict wrapper's second run must not report again";
    EXPECT_FALSE(ready[0]["visible_before"].get<bool>());

    // The application shell, drawn from the embedded script module and
    // coloured by the embedded style sheet.
    EXPECT_EQ(host.eval_until(
                  "document.querySelector('[role=menubar]')?.getAttribute('aria-label') ?? null",
                  [](const json& v) { return v == "Application"; }),
              "Application");
    // The child steps in the selector reach the bar's own entries and leave out those of an opened
    // menu, so exactly four labels come back in order.
    EXPECT_EQ(host.eval("Array.from(document.querySelectorAll('[role=menubar][aria-label="
                        "Application] > * > [role=menuitem]'))"
                        ".map((b) => b.textContent)"),
              json::array({"File", "Downloads", "View", "Help"}));
    // No theme has been stored yet, so either one is accepted, and the colour expected of the
    // command bar below follows from the one found.
    const auto theme = host.eval("document.documentElement.dataset.theme");
    ASSERT_TRUE(theme == "light" || theme == "dark") << theme.dump();
    EXPECT_EQ(host.eval("document.documentElement.dataset.accent"), "tavrine-amber");
    EXPECT_EQ(host.eval("getComputedStyle(document.querySelector('.cmdbar')).backgroundColor"),
              theme == "light" ? "rgb(255, 255, 255)" : "rgb(26, 31, 38)");

    // Every file came from the embedded table: the page, the first-paint
    // script, the module and the style sheet.
    std::vector<std::string> paths;
    for (const auto& served : host.notes("served")) {
        EXPECT_EQ(served["status"], 200) << served.dump();
        paths.push_back(served["path"]);
    }
    // Matches the whole path, not a part of it. The names of built assets vary in the part after
    // "index-", so /assets/index-abc.js fits while a file in a deeper folder does not.
    const auto served = [&](const std::string& pattern) {
        const std::regex re(pattern);
        return std::any_of(paths.begin(), paths.end(),
                           [&](const std::string& p) { return std::regex_match(p, re); });
    };
    EXPECT_TRUE(served("/?(index\\.html)?")) << json(paths).dump();
    EXPECT_TRUE(served("/theme-bootstrap\\.js")) << json(paths).dump();
    EXPECT_TRUE(served("/assets/index-[^/]+\\.js")) << json(paths).dump();
    EXPECT_TRUE(served("/assets/index-[^/]+\\.css")) << json(paths).dump();

    EXPECT_EQ(host.eval("window.__violations"), json::array());
    for (const auto& line : host.console()) {
        EXPECT_EQ(line.find("Refused"), std::string::npos) << line;
        EXPECT_EQ(line.find("Error"), std::string::npos) << line;
    }

    // The View menu open over the shown window, kept as an artefact.
    wait_for_empty_list(host);
    // Index 2 counts from zero in File, Downloads, View, Help and so opens View, which the label
    // awaited next confirms.
    host.eval(
        "document.querySelectorAll('[role=menubar][aria-label=Application] > * > "
        "[role=menuitem]')[2].click(); 0");
    host.eval_until("document.querySelector('[role=menu]')?.getAttribute('aria-label') ?? null",
                    [](const json& v) { return v == "View"; });
    // What the display shows lags the page: let it catch up.
    std::this_thread::sleep_for(1500ms);
    std::filesystem::create_directories(TAVRINE_ARTIFACTS);
    const std::string path = std::string(TAVRINE_ARTIFACTS) + "/desktop-interface.png";
    ASSERT_GT(host.request("snapshot " + path, "snapshot")["bytes"].get<std::size_t>(), 0u);
    EXPECT_EQ(png_size(path), std::make_pair(std::uint32_t{920}, std::uint32_t{600}));
}

TEST(Interface, TheStoredThemeAndAccentColourTheWindowFromItsFirstFrame) {
    test_support::TempDir temp;
    // The page's own storage, written before the interface's first load,
    // then read by the first-paint script on a reload.
    Host host(temp, with_application(recording_violations(), temp));
    host.wait_shown();
    host.eval(
        "localStorage.setItem('qel.theme', 'dark'); localStorage.setItem('qel.accent', 'plum');"
        "location.reload(); 0");
    ASSERT_TRUE(host.wait_commands("frontend_ready", 2));
    host.eval_until("document.readyState", [](const json& v) { return v == "complete"; });
    // Reads the attributes the first-paint script sets and the colours computed from them
    // together, so a stored choice that reached the attributes but not the style sheet would show.
    EXPECT_EQ(
        host.eval(
            "[document.documentElement.dataset.theme, document.documentElement.dataset.accent,"
            " getComputedStyle(document.documentElement).backgroundColor,"
            " getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()]"),
        json::array({"dark", "plum", "rgb(11, 15, 20)", "#9c36b5"}));
    EXPECT_EQ(host.eval("window.__violations"), json::array());
    wait_for_empty_list(host);
    std::this_thread::sleep_for(1500ms);
    std::filesystem::create_directories(TAVRINE_ARTIFACTS);
    const std::string path = std::string(TAVRINE_ARTIFACTS) + "/desktop-interface-dark-plum.png";
    ASSERT_GT(host.request("snapshot " + path, "snapshot")["bytes"].get<std::size_t>(), 0u);
}

// ---- the downloads view against the whole application, driven by
// WebKitWebDriver as a user would: keys typed, buttons clicked, the page
// read back

namespace {

constexpr const char* kWebDriver = "/usr/bin/WebKitWebDriver";

// An XPath test of one class among an element's classes.
std::string has_class(std::string_view name) {
    // Pads the class list with spaces so that whole names are compared. "add-url wide" becomes "
    // add-url wide " and contains " add-url ", while "add-url-input" does not match.
    return "contains(concat(' ', normalize-space(@class), ' '), ' " + std::string(name) + " ')";
}

// Asks `probe` until it answers (a JSON value), for at most `limit`.
json wait_for(const std::function<std::optional<json>()>& probe, std::chrono::milliseconds limit) {
    // Tries at least once and returns null when time runs out, without recording a failure.
    // Callers have to test the type or value of what they get.
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        if (auto value = probe()) return *value;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return nullptr;
}

// The last lines of what the driver's session printed, for a failure.
std::string tail(const std::vector<std::string>& lines, std::size_t count = 30) {
    std::string text;
    for (auto i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        text += lines[i] + "\n";
    return text;
}

// The host's notes of one kind among what the driver's session printed.
std::vector<json> notes_in(const std::vector<std::string>& lines, std::string_view kind) {
    // Does for the driver's output what Host::notes() does for a child of our own: here the driver
    // starts the program, so there is no Host to ask.
    std::vector<json> out;
    for (const auto& line : lines)
        if (auto value = as_json(line); value && value->value("note", "") == kind)
            out.push_back(*value);
    return out;
}

}  // namespace

TEST(Interface, TheFilePickersOpenModalOverTheWindow) {
    // The chooser's own settings and recent files stay in the test.
    const ScopedVariable portal("GTK_USE_PORTAL", "0");
    const ScopedVariable settings("GSETTINGS_BACKEND", "memory");
    test_support::TempDir temp;
    Host host(temp, with_application(recording_violations(), temp));
    host.wait_shown();
    wait_for_empty_list(host);
    for (const std::string command : {"import_url_list", "choose_and_set_download_directory"}) {
        SCOPED_TRACE(command);
        // Resets the result, then records how the call ended: the chosen value, 'none' for a null
        // answer, or 'refused'. While it stays undefined, the call is still waiting for the
        // chooser.
        host.eval("window.__picked = undefined; window.__TAVRINE__.invoke('" + command +
                  "').then((v) => { window.__picked = v ?? 'none'; },"
                  " (e) => { window.__picked = 'refused'; }); 0");
        json pickers;
        // The chooser opens some time after the call, so it is asked for up to 200 times, 50 ms
        // apart.
        for (int i = 0; i < 200; ++i) {
            pickers = host.request("pickers", "pickers")["pickers"];
            if (!pickers.empty()) break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(pickers.size(), 1u) << "no chooser showed";
        EXPECT_EQ(pickers[0]["parent"], json("Tavrine Download"));
        EXPECT_EQ(pickers[0]["modal"], true);
        host.request("dismiss", "dismiss");
        // Closing the chooser must settle the call as "nothing chosen". A rejection would read
        // 'refused', and a call left hanging would run into the time limit.
        EXPECT_EQ(
            host.eval_until("window.__picked ?? null", [](const json& v) { return !v.is_null(); }),
            "none");
    }
}

TEST(Downloads, AnAddressTypedIntoTheAddBarThroughWebDriverDownloadsToCompletedInTheWindow) {
    ASSERT_TRUE(std::filesystem::exists(kWebDriver))
        << "WebKitWebDriver is missing (Debian: webkit2gtk-driver, see scripts/install-deps)";
    // The application asks its update host at start: keep that on a refused
    // loopback port, and the test server's traffic direct.
    const ScopedVariable https("https_proxy", "http://127.0.0.1:9");
    const ScopedVariable http("http_proxy", "http://127.0.0.1:9");
    const ScopedVariable bypass("no_proxy", "127.0.0.1,localhost");

    test_support::HttpServer server;
    test_support::Resource file;
    constexpr std::uint64_t kSize = 2 * 1024 * 1024;
    file.body = test_support::Body::generated(kSize, 53);
    // A few seconds, so the row is seen downloading.
    file.rate_limit = 640 * 1024;
    server.set("/files/road.bin", file);
    server.set("/elsewhere.html", test_support::html_page("<p>another origin</p>"));

    test_support::TempDir temp;
    const auto recorder = temp.path() / "violations.js";
    std::ofstream(recorder) << kViolationRecorder;
    desktop_tests::WebDriver driver(kWebDriver);
    ASSERT_TRUE(driver.running()) << "WebKitWebDriver did not come up";

    // The driver launches the program itself; the session's browser is the
    // application's own window.
    const auto application = temp.path() / "application";
    // The driver passes these arguments to the host, so the set-up that Host does elsewhere is
    // repeated here by hand. The proxy variables were set before the driver started, so that the
    // program it launches inherits them.
    const auto session = driver.start_session(
        {{"browserName", "Tavrine Download"},
         {"webkitgtk:browserOptions",
          {{"binary", TAVRINE_WINDOW_HOST},
           {"args", json::array({"--automation", "--application", application.string(), "--app-id",
                                 unique_app_id(), "--data-dir", (temp.path() / "webview").string(),
                                 "--script", recorder.string()})}}}},
        45s);
    ASSERT_TRUE(session.ok()) << session.describe() << "\n" << tail(driver.output());
    EXPECT_FALSE(session.value["capabilities"].value("browserVersion", "").empty());
    // With an implicit wait of 0 a search answers at once when nothing is there; the waiting is
    // left to wait_for() and its own limits.
    ASSERT_TRUE(
        driver.post("/timeouts", {{"implicit", 0}, {"pageLoad", 3000}, {"script", 10000}}).ok());

    // Our page from our scheme, with our bridge in it, in the window once
    // the page has shown it (the view's page is visible only when mapped).
    EXPECT_EQ(driver.get("/url").value, "tavrine://app/index.html");
    EXPECT_EQ(wait_for(
                  [&]() -> std::optional<json> {
                      auto state = driver.post(
                          "/execute/sync",
                          {{"script", "return document.visibilityState"}, {"args", json::array()}});
                      return state.value == "visible" ? std::optional<json>(state.value)
                                                      : std::nullopt;
                  },
                  20s),
              "visible");
    EXPECT_EQ(driver
                  .post("/execute/sync",
                        {{"script", "return typeof window.__TAVRINE__"}, {"args", json::array()}})
                  .value,
              "object");

    // The address typed in key by key, then Add clicked.
    const auto field = wait_for(
        [&]() -> std::optional<json> {
            auto id = driver.find("#add-url-input");
            return id ? std::optional<json>(*id) : std::nullopt;
        },
        20s);
    ASSERT_TRUE(field.is_string()) << "the add bar never showed";
    const std::string field_id = field.get<std::string>();
    const std::string url = server.url("/files/road.bin");
    const auto typed = driver.post("/element/" + field_id + "/value", {{"text", url}});
    ASSERT_TRUE(typed.ok()) << typed.describe();
    // Reads the property and not the attribute: typing changes an input's current value, while its
    // attribute keeps what the markup said.
    EXPECT_EQ(driver.get("/element/" + field_id + "/property/value").value, url);

    const std::string add_button =
        "//*[" + has_class("add-url") + "]//button[normalize-space(.)='Add']";
    const auto add = wait_for(
        [&]() -> std::optional<json> {
            auto id = driver.find(add_button);
            // The button exists before it can be used. Waiting until it is enabled makes sure the
            // page has taken in the typed address before the click.
            if (!id || driver.get("/element/" + *id + "/enabled").value != true)
                return std::nullopt;
            return *id;
        },
        10s);
    ASSERT_TRUE(add.is_string()) << "Add never became enabled";
    const auto clicked =
        driver.post("/element/" + add.get<std::string>() + "/click", json::object());
    ASSERT_TRUE(clicked.ok()) << clicked.describe();

    // The row, found afresh each time as the list re-renders it.
    const std::string row = "//*[" + has_class("dl-row") + "][.//*[" + has_class("dl-row__name") +
                            " and normalize-space(.)='road.bin']]";
    // Looks up the row and then the element inside it on each call. An id kept from an earlier
    // look could refer to an element the list has since replaced.
    auto in_row = [&](const std::string& selector) -> std::optional<std::string> {
        auto found = driver.find(row);
        return found ? driver.find(selector, *found) : std::nullopt;
    };
    auto text_in_row = [&](const std::string& selector) -> std::optional<json> {
        auto element = in_row(selector);
        if (!element) return std::nullopt;
        auto text = driver.get("/element/" + *element + "/text");
        return text.ok() ? std::optional<json>(text.value) : std::nullopt;
    };
    // Live progress on the row's bar, then the completion.
    const auto progress = wait_for(
        [&]() -> std::optional<json> {
            auto bar = in_row("[role=progressbar]");
            if (!bar) return std::nullopt;
            // WebDriver hands out attributes as text, or null when absent, so the type is tested
            // before the number is read.
            auto now = driver.get("/element/" + *bar + "/attribute/aria-valuenow").value;
            if (!now.is_string()) return std::nullopt;
            const double value = std::stod(now.get<std::string>());
            // The two ends are left out on purpose: 0 may be a transfer not yet begun and 100 one
            // already over, and neither shows progress.
            return value > 0 && value < 100 ? std::optional<json>(value) : std::nullopt;
        },
        30s);
    EXPECT_TRUE(progress.is_number()) << "no progress seen between 0 and 100";
    // A bound for a loaded machine: the transfer alone takes about 3 s.
    json last_badge;
    // Keeps the last text seen so that a timeout can tell whether the row was still loading, had
    // failed or was gone. A missing row compares unequal to the wanted text and is tried again.
    const auto status = wait_for(
        [&]() -> std::optional<json> {
            auto text = text_in_row(".status-badge");
            if (text) last_badge = *text;
            return text == json("Completed") ? text : std::nullopt;
        },
        120s);
    ASSERT_EQ(status, "Completed") << "last status shown: " << last_badge.dump() << "\n"
                                   << tail(driver.output(), 80);
    EXPECT_EQ(text_in_row(".dl-row__ok"), json("Complete"));
    EXPECT_EQ(driver.get("/element/" + field_id + "/property/value").value, "");

    const auto saved = application / "downloads" / "road.bin";
    ASSERT_TRUE(std::filesystem::is_regular_file(saved));
    std::ifstream in(saved, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    // Compares the content and not just the presence or size of the file, so damaged or misplaced
    // parts are found too.
    EXPECT_EQ(test_support::sha256_hex(bytes), file.body.sha256());

    // Under the policy throughout, and every command from our own page.
    EXPECT_EQ(driver
                  .post("/execute/sync",
                        {{"script", "return window.__violations"}, {"args", json::array()}})
                  .value,
              json::array());
    const auto output = driver.output();
    for (const auto& line : output) {
        // Notes are skipped because their own text may hold such words; what remains is what the
        // page and the program printed.
        if (as_json(line)) continue;
        EXPECT_EQ(line.find("Refused"), std::string::npos) << line;
        EXPECT_EQ(line.find("Error"), std::string::npos) << line;
    }
    const auto commands = notes_in(output, "command");
    EXPECT_FALSE(commands.empty());
    for (const auto& command : commands)
        EXPECT_TRUE(command.value("page", "").starts_with("tavrine://app/")) << command.dump();

    std::this_thread::sleep_for(1s);
    const auto shot = driver.get("/screenshot");
    ASSERT_TRUE(shot.ok() && shot.value.is_string()) << shot.describe();
    const auto png = desktop_tests::decode_base64(shot.value.get<std::string>());
    // The first byte of a PNG is 0x89. The escape ends there because "P" is no hexadecimal digit.
    ASSERT_TRUE(png && png->starts_with("\x89PNG")) << "the screenshot is no PNG";
    std::filesystem::create_directories(TAVRINE_ARTIFACTS);
    std::ofstream(std::string(TAVRINE_ARTIFACTS) + "/desktop-downloads-completed.png",
                  std::ios::binary)
        << *png;

    // The session cannot take the window elsewhere: a navigation to
    // another origin is refused before it asks anything, and no second
    // window opens.
    driver.post("/url", {{"url", server.url("/elsewhere.html")}});
    // The driver's answer to the attempt is not relied upon. What counts is that the address is
    // unchanged and, below, that the server saw no request.
    EXPECT_EQ(driver.get("/url").value, "tavrine://app/index.html");
    EXPECT_TRUE(server.requests("/elsewhere.html").empty());
    EXPECT_FALSE(driver.post("/window/new", {{"type", "window"}}).ok());
    EXPECT_EQ(driver.get("/window/handles").value.size(), 1u);
}

// The shipped program takes no WebDriver session: asked for one, it shows
// its window and the driver never gets a browsing context.
TEST(Entry, TheShippedProgramRefusesAWebDriverSession) {
    ASSERT_TRUE(std::filesystem::exists(kWebDriver))
        << "WebKitWebDriver is missing (Debian: webkit2gtk-driver, see scripts/install-deps)";
    if (!std::filesystem::exists("/usr/bin/xwininfo"))
        GTEST_SKIP() << "xwininfo (x11-utils) is missing";
    test_support::TempDir home;
    const ScopedVariable user_home("HOME", home.path().c_str());
    // The path is a temporary that ends with this statement. That is enough, as setenv copies the
    // value and the object keeps just the name.
    const ScopedVariable data("XDG_DATA_HOME", (home.path() / "data").c_str());
    const ScopedVariable config("XDG_CONFIG_HOME", (home.path() / "config").c_str());
    const ScopedVariable cache("XDG_CACHE_HOME", (home.path() / "cache").c_str());
    const ScopedVariable https("https_proxy", "http://127.0.0.1:9");
    const ScopedVariable http("http_proxy", "http://127.0.0.1:9");
    const ScopedVariable bypass("no_proxy", "127.0.0.1,localhost");
    test_support::follow_system_proxy(home.path() / "data" / "TavrineDownload");

    desktop_tests::WebDriver driver(kWebDriver);
    ASSERT_TRUE(driver.running()) << "WebKitWebDriver did not come up";
    std::optional<desktop_tests::Reply> session;
    // Asking for a session blocks for up to 10 s, and the window has to be watched during that
    // time, so the request runs on a thread of its own.
    std::thread asking([&] {
        session = driver.start_session(
            {{"webkitgtk:browserOptions",
              {{"binary", TAVRINE_DOWNLOAD}, {"args", json::array({"--automation"})}}}},
            10s);
    });
    std::optional<std::string> window;
    for (int i = 0; i < 100 && !window; ++i) {
        std::this_thread::sleep_for(100ms);
        window = mapped_main_window();
    }
    // Joined before the first check: `session` is written by the thread and may be read only after
    // this, and a fatal check leaving the test with the thread unjoined would end the whole
    // process.
    asking.join();
    EXPECT_TRUE(window) << "the program never showed its window";
    ASSERT_TRUE(session);
    // Both halves count. The window did appear, so the program started properly, and yet the
    // driver obtained no session from it.
    EXPECT_FALSE(session->ok()) << session->value.dump();
    EXPECT_FALSE(driver.has_session());
}
