// The application window: one top-level window with a web view that shows
// the program's embedded pages, served over a URI scheme of its own, and
// the bridge between its page and the program.
//
// The page gets `window.__TAVRINE__` before any of its scripts run:
// `invoke(cmd, args)` sends a call to `WindowHandlers::invoke` and settles
// with the answer; `listen(event, handler)` subscribes through the call
// "plugin:event|listen" and then receives what `EventPort::emit` sends.
//
// Everything here runs on the thread that runs GLib's default main
// context (see toolkit.hpp), except `Responder` and `EventPort`, which any
// thread may use: they hand their work to that thread and never wait for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::window {

struct Rgba {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 0xff;
};

struct WindowOptions {
    std::string label = "main";
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool center = true;
    bool resizable = true;
    bool decorations = true;
    Rgba background{0xff, 0xff, 0xff, 0xff};
    std::vector<unsigned char> icon_png;  // the window's icon; empty: none
    // The page's origin is <scheme>://<host>; the window loads `start_uri`.
    // Every navigation to another origin, and every new window, is refused.
    std::string scheme;
    std::string host;
    std::string start_uri;
    // Off: the web view is no drop target, so nothing dropped on it can
    // navigate the window.
    bool drops_enabled = false;
    // Where the web view keeps its storage (the page's local storage) and
    // its cache; empty: nothing is kept after the window goes.
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    // Further scripts run at document start after the bridge (tests).
    std::vector<std::string> document_start_scripts;
    // The page's console lines on standard output (tests).
    bool console_to_stdout = false;
    // Lets WebKitWebDriver drive the window (test programs only: off, the
    // web context refuses every automation session). A session gets this
    // window's own web view as its one browsing context, with the same page,
    // bridge and policy; a further window it asks for is refused. `name` and
    // `version` ("major.minor.micro") are what the driver matches against
    // the session's browserName and browserVersion.
    struct Automation {
        bool allowed = false;
        std::string name;
        std::string version;
    };
    Automation automation;
};

// One answer of the scheme: for the request's path as the web view gives
// it (not decoded, without query).
struct SchemeAnswer {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Settles one call, from any thread, once: later answers are ignored. A
// responder dropped without answering rejects the call with a plain text,
// so the page's promise always settles.
class Responder {
  public:
    struct State;
    explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // `json`: the answer's JSON text ("null" for nothing).
    void resolve(std::string json) const;
    // `json`: the rejection value's JSON text: a {"code","message"} object
    // or a JSON string.
    void reject(std::string json) const;
    // Rejects with `text` as a JSON string.
    void refuse(std::string_view text) const;

  private:
    std::shared_ptr<State> state_;
};

struct Call {
    std::string command;
    std::string arguments;  // JSON text of the argument object; empty: none
    std::string page_uri;   // the page the window showed when the call came
    std::string window_label;
    Responder responder;
};

// Sends events to the window's page, from any thread, in the order given;
// only events the page subscribes to are delivered. Never waits.
class EventPort {
  public:
    virtual ~EventPort() = default;
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

struct WindowHandlers {
    std::function<SchemeAnswer(std::string_view path)> serve;
    std::function<void(Call)> invoke;
    // The close button, or the window manager's close: the window stays.
    std::function<void()> close_requested;
    // A link that the page asked to open in a new window, or clicked with
    // Ctrl or Shift held (http, https, mailto, tel): it is not opened in
    // the window.
    std::function<void(const std::string& uri)> open_externally;
};

class MainWindow {
  public:
    virtual ~MainWindow() = default;

    virtual const std::string& label() const = 0;
    // Whether the window still exists.
    virtual bool usable() const = 0;
    // Asks for the window to be shown, nothing more; false when it is not.
    virtual bool show() = 0;
    // Un-minimises, shows and focuses it.
    virtual void present() = 0;
    virtual void hide() = 0;
    // On screen (mapped).
    virtual bool visible() const = 0;

    // The event subscriptions of the current page; a new page starts with
    // none.
    virtual void subscribe(const std::string& event) = 0;
    virtual void unsubscribe(const std::string& event) = 0;
    virtual std::shared_ptr<EventPort> events() = 0;

    // The page the web view shows.
    virtual std::string page_uri() const = 0;
    // Whether the page has finished loading.
    virtual bool loaded() const = 0;

    // For tests and tools. Loads `uri` as a navigation would (the same
    // policy applies); runs `script` in the page and hands over its value
    // as JSON (nothing on an exception); asks for a close as the title
    // bar's button does; the web view as a drop target; a click; the
    // window's size.
    virtual void load(const std::string& uri) = 0;
    virtual void evaluate(const std::string& script,
                          std::function<void(std::optional<std::string>)> done) = 0;
    virtual void request_close() = 0;
    virtual bool accepts_drops() const = 0;
    // A click of the primary button at (x, y) of the web view, through the
    // display as a user's would come, with Ctrl and/or Shift held.
    virtual void click(int x, int y, bool control, bool shift) = 0;
    virtual std::pair<int, int> size() const = 0;
    virtual void resize(int width, int height) = 0;
    // A PNG of what the web view shows; empty when it cannot be taken.
    virtual void snapshot(std::function<void(std::vector<unsigned char>)> done) = 0;
};

// Creates the window hidden and starts loading its first page. Nothing
// when the toolkit is not initialised (see toolkit.hpp).
std::shared_ptr<MainWindow> create_main_window(WindowOptions options, WindowHandlers handlers);

}  // namespace platform::window
