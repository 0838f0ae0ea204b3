// tavrine_window_host [--app-id <id>] [--data-dir <dir>] [--test-pages <dir>]
//                     [--start <uri>] [--script <file>]... [--application <dir>]
//                     [--automation]
//
// The real window, bridge, tray and single-instance claim around a small
// command bus, or with --application around the whole application's setup
// (its state, commands, scheduler and tray, in data/ and downloads/ of
// <dir>), driven over standard input for the desktop tests and the
// benchmark: one word and its arguments a line ("state", "close",
// "eval <js>", "load <uri>", "click <x> <y> [ctrl|shift]", "tray",
// "choose <id>", "emit <n>", "pickers" (the file choosers on screen),
// "dismiss" (cancels them),
// "snapshot <file>", "resize <w> <h>", "quit"), one JSON line back for each
// ({"reply":...}); notes of what happened come as {"note":...} lines. The
// page's console lines come out as they are.
//
// With --automation (as WebKitWebDriver's session names it among the
// browser's arguments) the window takes a WebDriver session: the driver
// then drives this same window. The driver gives the program no standard
// input, so nothing is read from it (it ends when the driver ends it); the
// notes still come out on the driver's standard output.
//
// Files under <test pages>/ are served at "/test/<name>" without a policy
// and at "/test-csp/<name>" with the real one; everything else is the
// embedded interface. Exit code 77: no display.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app_context/identity.hpp"
#include "app_context/serving.hpp"
#include "app_paths/app_paths.hpp"
#include "command_bus/command_bus.hpp"
#include "frame/app.hpp"
#include "lib/app.hpp"
#include "lib/commands.hpp"
#include "lib/main_window.hpp"
#include "platform/files.hpp"
#include "platform/single_instance.hpp"
#include "platform/toolkit.hpp"
#include "updates/testing.hpp"

namespace {

using nlohmann::json;

std::mutex out_mutex;

// Builds the text with its newline before taking the lock, then writes it in one piece, so that
// lines printed from different threads do not mix.
void print(const json& line) {
    const std::string text = line.dump() + "\n";
    std::lock_guard lock(out_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Standard output is fully buffered when it is a pipe; without the flush a test would wait for
    // a reply that is still in the buffer.
    std::fflush(stdout);
}

// A file that cannot be opened reads as an empty string, the same as an empty file. Binary mode
// keeps the bytes as they are.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An empty path or text means that the flag was not given: no test pages, the window's default
// start page, and the small command bus instead of the whole application.
struct Options {
    std::string app_id = std::string(app_context::kIdentifier);
    std::filesystem::path data_dir;
    std::filesystem::path test_pages;
    std::string start;
    std::vector<std::string> scripts;
    std::filesystem::path application;
    bool automation = false;
};

// Flags other than --automation take the next argument as their value. For "--start X
// --automation", X is stored and stepped over, and the loop goes on at --automation. A repeated
// flag replaces its earlier value, except --script, which adds to the list in the order given.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--automation") {
            options.automation = true;
            continue;
        }
        // A last word without a value ends the parsing and changes nothing.
        if (i + 1 == argc) break;
        if (flag == "--app-id") options.app_id = argv[i + 1];
        if (flag == "--data-dir") options.data_dir = argv[i + 1];
        if (flag == "--test-pages") options.test_pages = argv[i + 1];
        if (flag == "--start") options.start = argv[i + 1];
        if (flag == "--script") options.scripts.push_back(read_text(argv[i + 1]));
        if (flag == "--application") options.application = argv[i + 1];
        // Steps over the value so that it is not read as a flag itself. This holds for unknown
        // flags too: they take the argument after them along.
        ++i;
    }
    return options;
}

// Answers a page request from the test directory or, for any other path, through lib::serve_page.
// Without a test directory the /test/ paths go to lib::serve_page as well. Each request leaves one
// "served" note, by which a test can see the status, the type and the policy that went out.
platform::window::SchemeAnswer serve(const Options& options, std::string_view path) {
    platform::window::SchemeAnswer answer;
    const bool plain = path.starts_with("/test/");
    const bool with_policy = path.starts_with("/test-csp/");
    if (!options.test_pages.empty() && (plain || with_policy)) {
        // Only the last part of the path counts: "/test/a/b.html" is looked up as b.html directly
        // in the test directory.
        const auto name = std::filesystem::path(path).filename();
        const auto file = options.test_pages / name;
        if (!std::filesystem::is_regular_file(file)) {
            answer.status = 404;
            answer.content_type = "text/plain";
        } else {
            answer.body = read_text(file);
            answer.content_type = std::string(app_context::content_type_of(name.string()));
            // Only HTML gets the policy here; a script or a style under /test-csp/ is served
            // without the header.
            if (with_policy && answer.content_type == "text/html") {
                // As the embedded pages are served: the placeholder becomes
                // a nonce that the policy names.
                std::vector<std::uint64_t> nonces;
                const auto placeholder = app_context::kStyleNoncePlaceholder;
                // Each occurrence gets its own nonce, and all of them go into the policy below.
                // The search resumes where the replacement began, which ends because the decimal
                // digits put there do not contain the placeholder.
                for (auto at = answer.body.find(placeholder); at != std::string::npos;
                     at = answer.body.find(placeholder, at)) {
                    nonces.push_back(app_context::random_nonce());
                    answer.body.replace(at, placeholder.size(), std::to_string(nonces.back()));
                }
                answer.headers.emplace_back(
                    "Content-Security-Policy",
                    app_context::extend_policy(app_context::kSecurityPolicy,
                                               app_context::embedded_assets().script_sources,
                                               nonces));
            }
        }
    } else {
        answer = lib::serve_page(path);
    }
    // The policy stays null in the note unless the answer carries the header, so a page served
    // without one can be told apart.
    json note{{"note", "served"},
              {"path", path},
              {"status", answer.status},
              {"type", answer.content_type},
              {"csp", nullptr}};
    for (const auto& [name, value] : answer.headers)
        if (name == "Content-Security-Policy") note["csp"] = value;
    print(note);
    return answer;
}

// Registers the commands the tests call through the bridge. They go on the small bus alone; with
// --application main does not call this.
void register_test_commands(command_bus::CommandBus& bus, frame::App& app) {
    // {"a": n, "b": m} → n + m: arguments that cross the bridge.
    bus.add("test_sum", [](const contract::Value* arguments) -> command_bus::Answer {
        // With {"a": 2, "b": 3} the answer is 5. A missing argument, or one of another kind than
        // Unsigned, is refused before the values are read.
        const auto* a = arguments ? arguments->find("a") : nullptr;
        const auto* b = arguments ? arguments->find("b") : nullptr;
        if (a == nullptr || b == nullptr || a->kind != contract::Value::Kind::Unsigned ||
            b->kind != contract::Value::Kind::Unsigned)
            return std::unexpected(command_bus::Rejection{command_bus::Refusal{"need a and b"}});
        return std::to_string(a->unsigned_value + b->unsigned_value);
    });
    // Fails with a command error that has a code and a message, where test_sum answers bad
    // arguments with a refusal.
    bus.add_plain("test_fail", []() -> command_bus::Result<std::nullptr_t> {
        return std::unexpected(commands::CommandError::make("test_failed", "it failed"));
    });
    // Holds its task for 1.5 s: the window must not wait for it.
    bus.add_plain("test_slow", []() -> command_bus::Result<std::string> {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return std::string("slow");
    });
    // {"count": n}: n "download:update" events, and one event nobody takes.
    bus.add("test_emit", [&app](const contract::Value* arguments) -> command_bus::Answer {
        const auto* count = arguments ? arguments->find("count") : nullptr;
        // Without a count no update events go out, though other:event still does. A count of 3
        // gives the seq values 0, 1 and 2, so a test can check the order and spot a gap.
        const std::uint64_t n = count != nullptr ? count->unsigned_value : 0;
        app.events()->emit("other:event", "{}");
        for (std::uint64_t i = 0; i < n; ++i)
            app.events()->emit("download:update", json{{"id", "test"}, {"seq", i}}.dump());
        return std::string("null");
    });
}

// Carries out one input line. read_lines posts it to the loop, so it runs on the loop's thread,
// where the GTK calls below belong. A word that needs the window or the tray falls through to the
// "unknown" reply when there is none.
void handle(const std::string& line, frame::App& app) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    // For "click 10 20 ctrl" the word is "click" and the rest "10 20 ctrl". The rest keeps its
    // inner spaces, which scripts and file names need, and is empty for a word alone.
    std::string rest;
    std::getline(in >> std::ws, rest);
    auto desktop = lib::desktop(app);
    auto* window = desktop->window("main");
    auto shown = app.try_state<lib::WindowShown>();
    if (word == "state") {
        bool flag = false;
        if (shown) {
            // The flag is copied under the lock, which is released before the window is asked for
            // its state and the line is printed.
            std::lock_guard lock(shown->mutex);
            flag = shown->shown;
        }
        json state{{"reply", "state"}, {"shown", flag}, {"window", window != nullptr}};
        // Without a window the reply has only the shown flag and "window": false; the other keys
        // are left out.
        if (window != nullptr) {
            const auto [width, height] = window->size();
            state.update({{"visible", window->visible()},
                          {"loaded", window->loaded()},
                          {"uri", window->page_uri()},
                          {"drops", window->accepts_drops()},
                          {"width", width},
                          {"height", height}});
        }
        print(state);
    } else if (word == "close" && window != nullptr) {
        window->request_close();
        print({{"reply", "close"}});
    } else if (word == "load" && window != nullptr) {
        window->load(rest);
        print({{"reply", "load"}});
    } else if (word == "eval" && window != nullptr) {
        window->evaluate(rest, [](std::optional<std::string> value) {
            // The reply is printed from the callback, so it comes only once the result is there.
            // "ok" tells an evaluation that gave nothing from one whose value is null.
            json reply{{"reply", "eval"}, {"ok", value.has_value()}, {"value", nullptr}};
            if (value) reply["value"] = json::parse(*value, nullptr, false);
            print(reply);
        });
    } else if (word == "resize" && window != nullptr) {
        int width = 0;
        int height = 0;
        std::istringstream(rest) >> width >> height;
        window->resize(width, height);
        print({{"reply", "resize"}});
    } else if (word == "snapshot" && window != nullptr) {
        // The path is copied into the callback because the line it came from may be gone by the
        // time the picture is ready. The reply follows the write and gives the picture's size in
        // bytes.
        window->snapshot([path = rest](std::vector<unsigned char> png) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(png.data()),
                      static_cast<std::streamsize>(png.size()));
            print({{"reply", "snapshot"}, {"bytes", png.size()}});
        });
    } else if (word == "click" && window != nullptr) {
        int x = 0;
        int y = 0;
        std::string keys;
        // Only one word is read after the coordinates, so both modifiers have to be joined in it:
        // "10 20 ctrl+shift" sets both, "10 20 ctrl shift" only the first.
        std::istringstream(rest) >> x >> y >> keys;
        window->click(x, y, keys.find("ctrl") != std::string::npos,
                      keys.find("shift") != std::string::npos);
        print({{"reply", "click"}});
    } else if (word == "tray") {
        // Each item becomes a pair of id and text; the id is what "choose" takes. Without a tray
        // the list is empty.
        json items = json::array();
        if (desktop->tray)
            for (const auto& item : desktop->tray->items()) items.push_back({item.id, item.text});
        print({{"reply", "tray"}, {"items", items}});
    } else if (word == "choose" && desktop->tray) {
        // The reply goes out before the item is chosen, so it precedes whatever the choice prints.
        print({{"reply", "choose"}});
        desktop->tray->choose(rest);
    } else if (word == "emit") {
        const auto count = std::stoul(rest.empty() ? "1" : rest);
        // Emits from a thread of its own, so that the events reach the sink from outside the
        // loop's thread and the loop stays free meanwhile. The reply can therefore come before the
        // last event. The detached thread may keep its reference to the app because main leaves
        // without destroying it.
        std::thread([&app, count] {
            for (unsigned long i = 0; i < count; ++i)
                app.events()->emit("download:update", json{{"id", "host"}, {"seq", i}}.dump());
        }).detach();
        print({{"reply", "emit"}});
    } else if (word == "pickers" || word == "dismiss") {
        json pickers = json::array();
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next) {
            // GTK lists every toplevel window, hidden ones included; only file choosers that are
            // mapped count as on screen.
            if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_mapped(GTK_WIDGET(w->data)))
                continue;
            auto* chooser = GTK_WINDOW(w->data);
            GtkWindow* parent = gtk_window_get_transient_for(chooser);
            // The parent's title shows which window the chooser belongs to; null stands for no
            // parent or no title.
            const char* title = parent != nullptr ? gtk_window_get_title(parent) : nullptr;
            pickers.push_back({{"modal", gtk_window_get_modal(chooser) == TRUE},
                               {"parent", title != nullptr ? json(title) : json(nullptr)}});
            // The cancel comes after modality and parent are noted, as a response can close the
            // chooser. The reply thus describes the choosers as they were before it.
            if (word == "dismiss") gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        }
        // Only the list belongs to the caller; the windows in it do not.
        g_list_free(windows);
        print({{"reply", word}, {"pickers", pickers}});
    } else if (word == "quit") {
        print({{"reply", "quit"}});
        app.request_exit(0);
    } else {
        print({{"reply", "unknown"}, {"line", line}});
    }
}

// Hands each line of standard input to the loop's thread; its end quits.
void read_lines(frame::App& app) {
    // Reading blocks, so it has a thread of its own and the loop goes on. The line is copied into
    // each posted call because the next getline overwrites it.
    std::thread([&app] {
        std::string line;
        while (std::getline(std::cin, line)) app.loop().post([line, &app] { handle(line, app); });
        app.request_exit(0);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    frame::App app(frame::App::Options{.version = std::string(app_context::kVersion)});
    // The claim comes before the window, so that a second copy can end without having opened one.
    const auto instance = lib::claim_single_instance(app, options.app_id);
    if (!platform::toolkit::initialized()) {
        std::fprintf(stderr, "tavrine_window_host: no display\n");
        return 77;
    }
    const auto& claim = lib::desktop(app)->instance;
    // Without a claim object the role counts as alone. It is printed before the early return
    // below, so a copy that hands over still reports "forwarded".
    const auto role = claim ? claim->role() : platform::single_instance::Role::Alone;
    print({{"note", "role"},
           {"role", role == platform::single_instance::Role::Primary     ? "primary"
                    : role == platform::single_instance::Role::Forwarded ? "forwarded"
                                                                         : "alone"}});
    if (instance == lib::Instance::HandedOver) return 0;

    auto window_options = lib::main_window_options(options.data_dir);
    // Left alone without --start, so the default from main_window_options stays.
    if (!options.start.empty()) window_options.start_uri = options.start;
    window_options.document_start_scripts = options.scripts;
    window_options.console_to_stdout = true;
    if (options.automation)
        window_options.automation = {.allowed = true,
                                     .name = std::string(app_context::kDisplayName),
                                     .version = std::string(app_context::kVersion)};
    auto handlers = lib::window_handlers(app, "main");
    // Holding the options by reference works because they live in main, which does not return
    // while the window is in use.
    handlers.serve = [&options](std::string_view path) { return serve(options, path); };
    // Wraps the real handler: "real" is a copy made before the assignment replaces
    // handlers.invoke, so the call below reaches the bridge and not this lambda again.
    handlers.invoke = [&app, real = handlers.invoke](platform::window::Call call) {
        json note{{"note", "command"}, {"name", call.command}, {"page", call.page_uri}};
        if (call.command == "frontend_ready") {
            auto* window = lib::desktop(app)->window("main");
            // Read before the call is passed on, since frontend_ready may show the window; a test
            // can see from it that the window was still hidden.
            note["visible_before"] = window != nullptr && window->visible();
        }
        // The note has to be printed first, as the next line moves the call away.
        print(note);
        real(std::move(call));
    };
    // Replaces the real opening of links: the address is only noted, so no browser starts during a
    // test.
    handlers.open_externally = [](const std::string& uri) {
        print({{"note", "external"}, {"uri", uri}});
    };
    lib::open_main_window(app, std::move(window_options), std::move(handlers));

    app.set_run_event_handler([&options](frame::App& running, frame::RunEvent& event) {
        if (event.kind == frame::RunEvent::Kind::CloseRequested) {
            print({{"note", "close requested"}, {"window", event.window}});
            // For the main window this prevents the close and hides the window, so "close" does
            // not end the program.
            lib::on_close_requested(running, event);
        } else {
            print({{"note", "exit"}, {"code", event.exit_code}});
            // The application's exit sequence: dispatch off, the shutdown.
            if (!options.application.empty()) lib::on_run_event(running, event);
        }
    });
    // The setup runs inside the application's run. One branch builds the whole application; the
    // other puts together just the parts that the window and the bridge need.
    const int code = app.run([&options](frame::App& running) {
        if (!options.application.empty()) {
            const app_paths::AppPaths paths{
                .data_dir = options.application / "data",
                .roaming_dir = options.application / "roaming",
                .default_download_dir = options.application / "downloads"};
            // A failure shows as the setup's own below.
            (void)platform::make_private_dirs(paths.data_dir);
            // Must be in place before the setup: register_update_commands looks for these settings
            // once and takes the build's own when it finds none.
            running.manage(std::make_shared<const updates::UpdateSettings>(
                updates::testing::unreachable_host()));
            if (auto done = lib::setup(running, paths.data_dir, paths); !done) {
                // The error is one of two kinds, a SetupError with a text or a StartupExit with a
                // message; both end up under the same "error" key.
                const auto* error = std::get_if<lib::SetupError>(&done.error());
                print({{"note", "setup failed"},
                       {"error",
                        error ? error->text : std::get<lib::StartupExit>(done.error()).message}});
                running.request_exit(1);
                return;
            }
            print({{"note", "application"}});
            if (!options.automation) read_lines(running);
            return;
        }
        // frontend_ready looks this value up at each call and refuses while it is not registered.
        running.manage(std::make_shared<lib::WindowShown>());
        auto bus = std::make_shared<command_bus::CommandBus>(running.events());
        lib::register_frame_commands(*bus, running);
        lib::register_window_commands(*bus, running);
        register_test_commands(*bus, running);
        // Hands over the filled bus together with the names that run inline. The test commands are
        // not among them, so the bridge gives test_slow to a task and the window stays responsive.
        running.set_commands(std::move(bus), lib::inline_commands());
        // A tray that cannot be built is only noted; the window works on without it, and "choose"
        // then answers "unknown".
        if (auto tray = lib::build_tray_at(running, options.data_dir / "icons"); !tray)
            print({{"note", "tray failed"}, {"error", tray.error().text}});
        // Under automation there is no input to read, and the end of input would make the reader
        // ask for the exit at once.
        if (!options.automation) read_lines(running);
    });
    // Nothing waits for the reader thread or the tasks: end here.
    std::fflush(stdout);
    // Ends the process without running destructors, so detached threads that still refer to the
    // app never see it destroyed. _Exit need not flush the C streams, hence the flush before it.
    std::_Exit(code);
}
