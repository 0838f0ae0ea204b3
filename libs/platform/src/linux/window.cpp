/*
 * Shows the application's page in a WebKitGTK view within one GTK window, and carries commands
 * from the page to the program and events back. A page message reaches on_message, which checks
 * the token and passes a Responder to the handler; its answer returns through deliver_reply.
 * Events enter a Port, which queues them and runs them in the page as scripts, one batch at a
 * time. Answers and events are posted to the loop thread, where the GTK and WebKit work is done.
 * build needs a window already held by a shared pointer, because it hands out weak ones.
 */
#include "platform/window.hpp"

#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "bridge_script.hpp"
#include "gtk_dialogs.hpp"
#include "main_context.hpp"
#include "platform/toolkit.hpp"

namespace platform::window {

namespace {

// Events held for a page that does not take them: beyond this many bytes
// further events are dropped rather than held without end.
constexpr std::size_t kMaxQueuedBytes = 64u << 20;
// The most event bytes handed to the page in one script.
constexpr std::size_t kMaxBatchBytes = 256u << 10;

// Sixteen random bytes become 32 hex digits; the extra byte holds the terminator that
// sodium_bin2hex writes.
std::string random_token() {
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

// Neither part is escaped here: `json` must already be a JSON text. For example, the key "ok" with
// 5 gives {"ok":5}.
std::string envelope(std::string_view key, std::string_view json) {
    std::string out = "{\"";
    out += key;
    out += "\":";
    out += json;
    out += '}';
    return out;
}

// The lengths must match before the comparison, which reads token.size() bytes from both sides.
// sodium_memcmp takes the same time wherever the bytes differ.
bool equal_tokens(const char* given, const std::string& token) {
    if (given == nullptr || std::strlen(given) != token.size()) return false;
    return sodium_memcmp(given, token.data(), token.size()) == 0;
}

// "1.2.3" as the three numbers WebKit's application information takes;
// what is missing or unreadable counts as 0.
std::array<guint64, 3> version_numbers(std::string_view text) {
    std::array<guint64, 3> numbers{};
    for (auto& number : numbers) {
        const auto end = text.find('.');
        const auto part = text.substr(0, end);
        // Stops at the first character that is no digit and leaves the number at 0 if there is
        // none: "2.10-rc" gives 2, 10 and 0.
        std::from_chars(part.data(), part.data() + part.size(), number);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return numbers;
}

// Set on an automation session once it has been given the window's view.
constexpr const char* kViewGiven = "tavrine-view-given";

// Returns a reference that the caller must release, or null if the data is empty or cannot be
// decoded.
GdkPixbuf* pixbuf_from_png(const std::vector<unsigned char>& png) {
    if (png.empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns the image, so a reference is taken before the loader is released.
        if (pixbuf != nullptr) g_object_ref(pixbuf);
    } else {
        // A loader has to be closed before it goes, even after a failed write; GdkPixbuf warns
        // otherwise.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

class Window;

// What a Responder answers through: the page's pending reply.
struct ReplySlot {
    WebKitScriptMessageReply* reply = nullptr;  // one reference, released on the loop thread
    // The message's own script context, in which the answer is made: a
    // context made in this process before the web view had started kept
    // the web view from loading at all.
    JSCContext* context = nullptr;
    // Weak, so that a command still waiting for its answer does not keep a closed window alive.
    std::weak_ptr<Window> window;
};

void deliver_reply(std::shared_ptr<ReplySlot> slot, std::string envelope_json);

}  // namespace

// One pending command's answer. If the state is destroyed with nothing answered, its destructor
// rejects the command, so a handler that drops its Responder does not leave the page waiting.
struct Responder::State {
    // exchange returns the former value, so among resolve, reject and the destructor just the
    // first to arrive delivers, even when they run on different threads.
    std::atomic<bool> answered{false};
    std::shared_ptr<ReplySlot> slot;

    ~State() {
        if (!answered.exchange(true))
            deliver_reply(slot, envelope("err", js_string("the command ended without an answer")));
    }
};

// `json` goes into the envelope as it stands and must be valid JSON. A second answer is dropped
// without notice.
void Responder::resolve(std::string json) const {
    if (state_->answered.exchange(true)) return;
    deliver_reply(state_->slot, envelope("ok", json));
}

void Responder::reject(std::string json) const {
    if (state_->answered.exchange(true)) return;
    deliver_reply(state_->slot, envelope("err", json));
}

// Takes plain text, unlike reject: js_string turns it into a quoted literal first.
void Responder::refuse(std::string_view text) const { reject(js_string(text)); }

namespace {

// A bounded event queue between the program's threads and the page. At most one batch runs in the
// page at a time; events emitted meanwhile wait in the queue until finished posts the next flush.
// The window owns the port and the port refers back weakly, so the two do not keep each other
// alive.
class Port final : public EventPort, public std::enable_shared_from_this<Port> {
  public:
    explicit Port(std::weak_ptr<Window> window) : window_(std::move(window)) {}
    void emit(std::string_view event, std::string payload_json) override;

  private:
    void schedule_locked();
    // On the loop thread: sends what is queued as one batch; the next batch
    // goes once the page has taken this one.
    void flush();
    void finished();

    std::weak_ptr<Window> window_;
    std::mutex mutex_;
    std::deque<std::pair<std::string, std::string>> queue_;  // under mutex_
    // Sum of the name and payload sizes in queue_, the figure that emit holds against the limit.
    std::size_t queued_bytes_ = 0;                           // under mutex_
    // A flush has been posted and has not started yet.
    bool scheduled_ = false;                                 // under mutex_
    // A batch has been handed to the page and its completion has not come back.
    bool in_flight_ = false;                                 // under mutex_
    // Keeps a blocked page from filling the log: one warning, until a flush takes events out
    // again.
    bool warned_ = false;                                    // under mutex_
};

// Owns the GTK window and the WebKit objects around it. Signal handlers hold a plain pointer to it
// and are disconnected in the destructor; callbacks that may come later than that hold a weak
// pointer instead.
class Window final : public MainWindow, public std::enable_shared_from_this<Window> {
  public:
    Window(WindowOptions options, WindowHandlers handlers)
        : options_(std::move(options)), handlers_(std::move(handlers)), token_(random_token()) {}
    ~Window() override;

    void build();

    const std::string& label() const override { return options_.label; }
    // True once build has made the GTK window; the pointer is not reset afterwards.
    bool usable() const override { return window_ != nullptr; }
    bool show() override;
    void present() override;
    void hide() override;
    // Mapped means that the widget is actually put on the display, whereas show reports GTK's
    // visible flag.
    bool visible() const override { return window_ != nullptr && gtk_widget_get_mapped(window_); }
    // The set is consulted when a batch is built and not at emit, so it is used on the loop thread
    // without a lock.
    void subscribe(const std::string& event) override { subscriptions_.insert(event); }
    void unsubscribe(const std::string& event) override { subscriptions_.erase(event); }
    std::shared_ptr<EventPort> events() override { return port_; }
    std::string page_uri() const override;
    bool loaded() const override { return loaded_; }
    void load(const std::string& uri) override;
    void evaluate(const std::string& script,
                  std::function<void(std::optional<std::string>)> done) override;
    void request_close() override;
    bool accepts_drops() const override;
    void click(int x, int y, bool control, bool shift) override;
    std::pair<int, int> size() const override;
    void resize(int width, int height) override;
    void snapshot(std::function<void(std::vector<unsigned char>)> done) override;

    // On the loop thread, for the port and the responders.
    bool subscribed(const std::string& event) const { return subscriptions_.contains(event); }
    const std::string& token() const { return token_; }
    // Runs `script` in the page; `done` once it has run (or failed).
    void run_script(const std::string& script, std::function<void(JSCValue*)> done);

  private:
    bool own_origin(const char* uri) const;
    void serve(WebKitURISchemeRequest* request);
    gboolean on_message(JSCValue* value, WebKitScriptMessageReply* reply);
    gboolean on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void maybe_open_externally(WebKitNavigationAction* action, bool new_window);

    // In these callbacks the last argument differs: scheme_cb and automation_view_cb receive a
    // weak pointer on the heap, permission_cb and download_cb receive null, and the others a plain
    // Window pointer.
    static void scheme_cb(WebKitURISchemeRequest* request, gpointer self);
    static gboolean message_cb(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self);
    static gboolean policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type, gpointer self);
    static gboolean delete_cb(GtkWidget*, GdkEvent*, gpointer self);
    static GtkWidget* create_cb(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
    static void load_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                              gpointer self);
    static gboolean permission_cb(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
    static void download_cb(WebKitWebContext*, WebKitDownload* download, gpointer);
    static void automation_cb(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* automation_view_cb(WebKitAutomationSession* session, gpointer weak);

    WindowOptions options_;
    WindowHandlers handlers_;
    std::string token_;
    std::shared_ptr<Port> port_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::set<std::string> subscriptions_;
    bool loaded_ = false;
    // When the page was last reloaded after its process died; empty until the first time.
    std::optional<std::chrono::steady_clock::time_point> last_revival_;
};

// May be called from any thread: it only posts, and the JavaScript value and the reply are touched
// on the loop thread.
void deliver_reply(std::shared_ptr<ReplySlot> slot, std::string envelope_json) {
    detail::post_to_main(
        [slot = std::move(slot), text = std::move(envelope_json)] {
            if (slot->reply == nullptr) return;
            // With the window gone no answer is given, but the references below are still
            // released.
            if (auto window = slot->window.lock(); window && window->usable()) {
                JSCValue* value = jsc_value_new_string(slot->context, text.c_str());
                webkit_script_message_reply_return_value(slot->reply, value);
                g_object_unref(value);
            }
            // Gives back the two references on_message took. The pointers are cleared so that a
            // repeated run would end at the first test.
            webkit_script_message_reply_unref(slot->reply);
            g_object_unref(slot->context);
            slot->reply = nullptr;
            slot->context = nullptr;
        },
        detail::MainPriority::Answer);
}

// ---- events

void Port::emit(std::string_view event, std::string payload_json) {
    // Callable from any thread. The limit is tested with the new event included: with 60 MiB
    // waiting, an event of 5 MiB is dropped while one of 3 MiB still fits.
    std::lock_guard lock(mutex_);
    const std::size_t bytes = event.size() + payload_json.size();
    if (queued_bytes_ + bytes > kMaxQueuedBytes) {
        if (!warned_) g_warning("the window's page takes no events: further events are dropped");
        warned_ = true;
        return;
    }
    queued_bytes_ += bytes;
    queue_.emplace_back(std::string(event), std::move(payload_json));
    schedule_locked();
}

void Port::schedule_locked() {
    // The caller holds mutex_. With a flush posted, that flush will take the new event; with a
    // batch running, finished will call here again.
    if (scheduled_ || in_flight_) return;
    scheduled_ = true;
    // Idle work: input and drawing on the toolkit's thread go first.
    detail::post_to_main(
        [weak = weak_from_this()] {
            // The weak pointer lets the port go while a flush is still posted.
            if (auto port = weak.lock()) port->flush();
        },
        detail::MainPriority::Idle);
}

void Port::flush() {
    std::deque<std::pair<std::string, std::string>> batch;
    {
        std::lock_guard lock(mutex_);
        scheduled_ = false;
        // Another thread can emit after a batch was taken but before in_flight_ is set, which
        // posts a second flush. That one stops here, and finished posts another when the running
        // batch is done.
        if (in_flight_) return;
        // A bounded batch: the toolkit's thread builds and hands over one
        // script at a time, and never one so long that the window stalls.
        std::size_t taken = 0;
        // The size is tested before an event is added. So a single oversized event still goes, and
        // events of 200 KiB and 100 KiB travel together as 300 KiB while a third waits.
        while (!queue_.empty() && (batch.empty() || taken < kMaxBatchBytes)) {
            taken += queue_.front().first.size() + queue_.front().second.size();
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        queued_bytes_ -= taken;
        warned_ = false;
    }
    auto window = window_.lock();
    // The batch already taken is lost here, as there is no page left to receive it.
    if (!window || !window->usable()) return;
    // The result has the form window.F&&window.F("token",[["event",payload],...]); with the
    // delivery function's name for F. The test in front makes the script do nothing in a document
    // without that function.
    std::string script = "window.";
    script += kDeliverFunction;
    script += "&&window.";
    script += kDeliverFunction;
    script += "(" + js_string(window->token()) + ",[";
    bool any = false;
    for (const auto& [event, payload] : batch) {
        // Events without a subscriber are discarded at this point. One emitted just before the
        // page subscribed still arrives if its flush comes later.
        if (!window->subscribed(event)) continue;
        if (any) script += ',';
        script += '[';
        script += js_string(event);
        script += ',';
        // Inserted unquoted as script source, so an emitter must supply valid JSON; one malformed
        // payload would spoil the whole batch.
        script += payload;
        script += ']';
        any = true;
    }
    // No script runs in this case, so finished will not be called, and the rest of the queue has
    // to be scheduled here.
    if (!any) {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) schedule_locked();
        return;
    }
    script += "]);";
    {
        std::lock_guard lock(mutex_);
        // Set before the script starts, so that the completion cannot clear the flag too early.
        in_flight_ = true;
    }
    // run_script calls back after a failure as well, so a script that throws does not stop the
    // queue.
    window->run_script(script, [weak = weak_from_this()](JSCValue*) {
        if (auto port = weak.lock()) port->finished();
    });
}

void Port::finished() {
    std::lock_guard lock(mutex_);
    in_flight_ = false;
    if (!queue_.empty()) schedule_locked();
}

// ---- the window

void Window::build() {
    // weak_from_this gives a usable pointer only once a shared pointer owns the window, which is
    // why this work is not in the constructor.
    port_ = std::make_shared<Port>(weak_from_this());

    // Without a data folder the page's storage is kept in memory only. With one, the cache goes to
    // its "cache" subfolder unless a folder of its own is given.
    WebKitWebsiteDataManager* data =
        options_.data_dir.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new(
                  "base-data-directory", options_.data_dir.c_str(), "base-cache-directory",
                  (options_.cache_dir.empty() ? options_.data_dir / "cache" : options_.cache_dir)
                      .c_str(),
                  nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context_), options_.scheme.c_str());
    // The context may outlive the window, so the scheme handler gets a weak pointer of its own,
    // deleted by the function passed along with it.
    auto* weak = new std::weak_ptr<Window>(weak_from_this());
    webkit_web_context_register_uri_scheme(
        context_, options_.scheme.c_str(), scheme_cb, weak,
        [](gpointer data) { delete static_cast<std::weak_ptr<Window>*>(data); });
    g_signal_connect(context_, "download-started", G_CALLBACK(download_cb), nullptr);
    if (options_.automation.allowed) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(automation_cb), this);
    }

    content_ = webkit_user_content_manager_new();
    const std::string origin = options_.scheme + "://" + options_.host;
    const std::string pattern = origin + "/*";
    // The bridge script is built from the token, so it is injected only into top-level documents
    // of the page's own origin.
    const gchar* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* bridge = webkit_user_script_new(
        bridge_script(origin, token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_, bridge);
    webkit_user_script_unref(bridge);
    // These scripts carry no address list, so they run in a top-level document of any origin.
    for (const auto& source : options_.document_start_scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
    }
    const std::string signal =
        "script-message-with-reply-received::" + std::string(kMessageHandler);
    // Connected before the handler is registered, so that no message can arrive while nobody
    // listens.
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(message_cb), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_, std::string(kMessageHandler).c_str(), nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                options_.console_to_stdout);

    // A view is driven only when made for it: with automation allowed the
    // window's one view is made so, and a session takes it as it is.
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                     content_, "settings", settings, "is-controlled-by-automation",
                     static_cast<gboolean>(options_.automation.allowed), nullptr));
    // The view holds its own reference to the settings by now.
    g_object_unref(settings);
    // GdkRGBA wants channels from 0 to 1: a value of 51 becomes 0.2.
    const GdkRGBA background{options_.background.red / 255.0, options_.background.green / 255.0,
                             options_.background.blue / 255.0, options_.background.alpha / 255.0};
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(policy_cb), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(load_cb), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(terminated_cb), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(permission_cb), nullptr);
    g_signal_connect(view_, "create", G_CALLBACK(create_cb), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // With a reference of its own the pointer stays valid until the destructor has destroyed the
    // window and released it.
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
    if (options_.min_width > 0 || options_.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = options_.min_width;
        hints.min_height = options_.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window_), options_.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), options_.decorations);
    if (options_.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = pixbuf_from_png(options_.icon_png)) {
        gtk_window_set_icon(GTK_WINDOW(window_), icon);
        g_object_unref(icon);
    }
    g_signal_connect(window_, "delete-event", G_CALLBACK(delete_cb), this);
    // The pickers the page asks for open over this window.
    gtk::set_dialog_parent(GTK_WINDOW(window_));
    // The container takes over the view's floating reference, so view_ is a borrowed pointer that
    // the destructor does not release.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    // Removes the view's list of accepted drop types, which is what accepts_drops looks at.
    if (!options_.drops_enabled) gtk_drag_dest_unset(GTK_WIDGET(view_));

    // Loading begins while the window is still hidden; only the view has been shown so far, and
    // show has to be called separately.
    webkit_web_view_load_uri(view_, options_.start_uri.c_str());
}

Window::~Window() {
    // build makes the window after the context, the content manager and the view, so this one test
    // covers them all.
    if (window_ != nullptr) {
        // The handlers go first, because destroying the widgets can emit signals that would reach
        // an object already being torn down.
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(view_, this);
        g_signal_handlers_disconnect_by_data(content_, this);
        g_signal_handlers_disconnect_by_data(context_, this);
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }
    if (content_ != nullptr) g_object_unref(content_);
    if (context_ != nullptr) g_object_unref(context_);
}

bool Window::own_origin(const char* uri) const {
    if (uri == nullptr) return false;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return false;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    const bool own = scheme != nullptr &&
                     g_ascii_strcasecmp(scheme, options_.scheme.c_str()) == 0 && host != nullptr &&
                     options_.host == host && g_uri_get_port(parsed) == -1 &&
                     g_uri_get_userinfo(parsed) == nullptr;
    // scheme and host point into `parsed`, so the comparison is finished before it is released.
    g_uri_unref(parsed);
    return own;
}

bool Window::show() {
    if (window_ == nullptr) return false;
    gtk_widget_show(window_);
    return gtk_widget_get_visible(window_);
}

void Window::present() {
    if (window_ == nullptr) return;
    // Showing alone would leave a minimised window minimised.
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void Window::hide() {
    if (window_ != nullptr) gtk_widget_hide(window_);
}

std::string Window::page_uri() const {
    const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    return uri != nullptr ? uri : "";
}

void Window::load(const std::string& uri) {
    if (view_ != nullptr) webkit_web_view_load_uri(view_, uri.c_str());
}

// The view must exist; flush and evaluate check that first. The value passed to `done` is null
// after a failure and is released as soon as `done` returns, so it must be referenced to be kept.
void Window::run_script(const std::string& script, std::function<void(JSCValue*)> done) {
    using Done = std::function<void(JSCValue*)>;
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes back the heap copy made for the asynchronous call and frees it when the
            // callback ends.
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (error != nullptr) g_error_free(error);
            (*done)(value);
            if (value != nullptr) g_object_unref(value);
        },
        new Done(std::move(done)));
}

void Window::evaluate(const std::string& script,
                      std::function<void(std::optional<std::string>)> done) {
    if (view_ == nullptr) {
        done(std::nullopt);
        return;
    }
    run_script(script, [done = std::move(done)](JSCValue* value) {
        // A failed script gives an empty optional. A result with no JSON form, such as undefined,
        // gives the text "null" instead.
        if (value == nullptr) {
            done(std::nullopt);
            return;
        }
        char* json = jsc_value_to_json(value, 0);
        done(std::string(json != nullptr ? json : "null"));
        g_free(json);
    });
}

void Window::request_close() {
    if (window_ != nullptr) gtk_window_close(GTK_WINDOW(window_));
}

bool Window::accepts_drops() const {
    return view_ != nullptr && gtk_drag_dest_get_target_list(GTK_WIDGET(view_)) != nullptr;
}

void Window::click(int x, int y, bool control, bool shift) {
    GdkWindow* surface = view_ != nullptr ? gtk_widget_get_window(GTK_WIDGET(view_)) : nullptr;
    // A view that is not realised has no surface yet, and the click is dropped.
    if (surface == nullptr) return;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    const auto modifiers =
        static_cast<guint>((control ? GDK_CONTROL_MASK : 0) | (shift ? GDK_SHIFT_MASK : 0));
    // Press and release as the display would deliver them.
    for (const auto type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // gdk_event_free releases the event's window, so the event needs a reference of its own.
        event->button.window = GDK_WINDOW(g_object_ref(surface));
        event->button.send_event = FALSE;
        event->button.time = GDK_CURRENT_TIME;
        event->button.x = x;
        event->button.y = y;
        // The state describes the moment before the event: at the press no button is down yet, at
        // the release button 1 still is.
        event->button.state = modifiers | (type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0);
        event->button.button = 1;
        if (pointer != nullptr) gdk_event_set_device(event, pointer);
        // Goes through GTK's usual dispatch, so its handlers have run by the time click returns.
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
}

std::pair<int, int> Window::size() const {
    int width = 0;
    int height = 0;
    if (window_ != nullptr) gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    return {width, height};
}

void Window::resize(int width, int height) {
    if (window_ != nullptr) gtk_window_resize(GTK_WINDOW(window_), width, height);
}

// `done` is called before this returns, with an empty vector if the window is not on the display
// or the image cannot be made.
void Window::snapshot(std::function<void(std::vector<unsigned char>)> done) {
    std::vector<unsigned char> png;
    GdkWindow* surface = window_ != nullptr ? gtk_widget_get_window(window_) : nullptr;
    if (surface != nullptr && gtk_widget_get_mapped(window_)) {
        // What the display shows of the window, as a screenshot takes it.
        GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface),
                                                       gdk_window_get_height(surface));
        gchar* buffer = nullptr;
        gsize length = 0;
        if (pixbuf != nullptr &&
            gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr))
            png.assign(buffer, buffer + length);
        g_free(buffer);
        if (pixbuf != nullptr) g_object_unref(pixbuf);
    }
    done(std::move(png));
}

// ---- the page's requests

void Window::scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
    auto window = static_cast<std::weak_ptr<Window>*>(data)->lock();
    // A request is served only for this window's own view; once the window is gone, requests fail
    // the same way.
    if (!window || webkit_uri_scheme_request_get_web_view(request) != window->view_) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not served");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    window->serve(request);
}

void Window::serve(WebKitURISchemeRequest* request) {
    // Only the page's own origin is served; the scheme names no other host.
    if (!own_origin(webkit_uri_scheme_request_get_uri(request)) || !handlers_.serve) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not served");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request without a path is answered as one for the root.
    SchemeAnswer answer = handlers_.serve(path != nullptr ? path : "/");
    const auto length = static_cast<gint64>(answer.body.size());
    // Copies the body, because WebKit may read the stream after `answer` has gone.
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    if (!answer.content_type.empty())
        webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    // Replaces instead of appending, so content_type wins over a Content-Type among the handler's
    // own headers.
    if (!answer.content_type.empty())
        soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

gboolean Window::message_cb(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self) {
    return static_cast<Window*>(self)->on_message(value, reply);
}

// Returns TRUE on every path, which tells WebKit that the reply is taken care of, though it may be
// sent much later through the Responder.
gboolean Window::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto slot = std::make_shared<ReplySlot>();
    // WebKit's own reference may end with the signal, so the reply and its context are kept until
    // deliver_reply releases them.
    slot->reply = webkit_script_message_reply_ref(reply);
    slot->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    slot->window = weak_from_this();
    auto state = std::make_shared<Responder::State>();
    state->slot = slot;
    // Made before the message is examined, so that the early returns below can refuse through it.
    Responder responder(state);

    // Gives nothing if the message is no object or the member is missing or not a string; numbers
    // are not converted.
    auto text_of = [value](const char* name) -> std::optional<std::string> {
        if (!jsc_value_is_object(value)) return std::nullopt;
        JSCValue* member = jsc_value_object_get_property(value, name);
        std::optional<std::string> text;
        if (member != nullptr && jsc_value_is_string(member)) {
            char* chars = jsc_value_to_string(member);
            text = chars;
            g_free(chars);
        }
        if (member != nullptr) g_object_unref(member);
        return text;
    };
    const auto token = text_of("t");
    if (!token || !equal_tokens(token->c_str(), token_)) {
        // Not the bridge: another frame or script that found the handler.
        responder.refuse("the call did not come from the application's page");
        return TRUE;
    }
    auto command = text_of("c");
    if (!command) {
        responder.refuse("a command name must be a string");
        return TRUE;
    }
    // A missing argument text becomes an empty string, and the address is the one the view shows
    // when the message arrives.
    Call call{std::move(*command), text_of("a").value_or(""), page_uri(), options_.label,
              std::move(responder)};
    if (handlers_.invoke)
        handlers_.invoke(std::move(call));
    else
        call.responder.refuse("the window takes no commands");
    return TRUE;
}

// ---- navigation

gboolean Window::policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer self) {
    return static_cast<Window*>(self)->on_policy(decision, type);
}

// Hands a clicked link to the system under narrow conditions. A plain click counts only if the
// link wants a new window; with Ctrl or Shift it counts either way, and with Alt, Meta or Super it
// never does. A middle click without modifiers opens nothing.
void Window::maybe_open_externally(WebKitNavigationAction* action, bool new_window) {
    if (!handlers_.open_externally) return;
    if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
        return;
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    const bool alt_or_meta = (modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) != 0;
    const bool ctrl_or_shift = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    const bool primary = webkit_navigation_action_get_mouse_button(action) == 1;
    if (alt_or_meta || !(ctrl_or_shift || (new_window && primary))) return;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr) return;
    // The result is an interned lower-case string, so it needs no freeing and the exact
    // comparisons below also match "HTTPS:".
    const char* scheme = g_uri_peek_scheme(uri);
    if (scheme == nullptr) return;
    const std::string_view kind(scheme);
    if (kind == "http" || kind == "https" || kind == "mailto" || kind == "tel")
        handlers_.open_externally(uri);
}

gboolean Window::on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            const guint modifiers = webkit_navigation_action_get_modifiers(action);
            // A click with Ctrl or Shift asks for another place, so even a link within the
            // application then leaves the view where it is.
            const bool elsewhere = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0 &&
                                   webkit_navigation_action_get_navigation_type(action) ==
                                       WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
            // Only the application's own pages load in the view. Other addresses are ignored
            // there, and some of them are opened outside.
            if (own_origin(uri) && !elsewhere) {
                webkit_policy_decision_use(decision);
            } else {
                maybe_open_externally(action, false);
                webkit_policy_decision_ignore(decision);
            }
            // TRUE means that the decision was made here; FALSE, as further down, leaves it to
            // WebKit's default.
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            maybe_open_externally(action, true);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // Something the view cannot show would become a download.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        default:
            return FALSE;
    }
}

GtkWidget* Window::create_cb(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    // A link with target "_blank" or window.open: no second web view.
    static_cast<Window*>(self)->maybe_open_externally(action, true);
    return nullptr;
}

gboolean Window::delete_cb(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<Window*>(self);
    // Closing by the title bar and request_close both end up here.
    if (window->handlers_.close_requested) window->handlers_.close_requested();
    return TRUE;  // the window stays; the handler decides what happens
}

void Window::load_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* window = static_cast<Window*>(self);
    if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: it subscribes afresh.
        window->subscriptions_.clear();
        window->loaded_ = false;
    } else if (event == WEBKIT_LOAD_FINISHED) {
        // This event also follows a load that failed, so the flag says that loading has ended and
        // not that it succeeded.
        window->loaded_ = true;
    }
}

void Window::terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                           gpointer self) {
    // A dead page process leaves the last frame on screen, frozen and
    // wrong: load the interface again, which reads its state afresh. A page
    // that dies again at once is left as it is rather than reloaded in a
    // loop.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* window = static_cast<Window*>(self);
    const auto now = std::chrono::steady_clock::now();
    // The time is noted only when a reload is made: a crash 4 seconds after the last reload is
    // left alone, one after 11 seconds reloads. The steady clock keeps changes of the system time
    // out of this.
    if (window->last_revival_ && now - *window->last_revival_ < std::chrono::seconds(10)) return;
    window->last_revival_ = now;
    // The dead document's subscriptions go at once, so that events are not scripted into the new
    // page before it asks for them.
    window->subscriptions_.clear();
    window->loaded_ = false;
    webkit_web_view_load_uri(window->view_, window->options_.start_uri.c_str());
}

gboolean Window::permission_cb(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // The page reaches the program through its commands only.
    webkit_permission_request_deny(request);
    return TRUE;
}

void Window::download_cb(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
}

// ---- automation (only where the options allow it)

void Window::automation_cb(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* window = static_cast<Window*>(self);
    const auto& automation = window->options_.automation;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, automation.name.c_str());
    const auto [major, minor, micro] = version_numbers(automation.version);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session can outlive the window and the destructor does not disconnect this handler, so
    // it gets a weak pointer that is deleted with the connection.
    g_signal_connect_data(
        session, "create-web-view", G_CALLBACK(automation_view_cb),
        new std::weak_ptr<Window>(window->weak_from_this()),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Window>*>(data); },
        G_CONNECT_DEFAULT);
}

WebKitWebView* Window::automation_view_cb(WebKitAutomationSession* session, gpointer weak) {
    auto window = static_cast<std::weak_ptr<Window>*>(weak)->lock();
    if (!window || window->view_ == nullptr) return nullptr;
    // The session's browsing context is the window as it stands; another
    // window or tab is refused as the page's own new windows are.
    if (g_object_get_data(G_OBJECT(session), kViewGiven) != nullptr) return nullptr;
    // The mark sits on the session, so each session can receive the view once, and a later session
    // can receive it again.
    g_object_set_data(G_OBJECT(session), kViewGiven, GINT_TO_POINTER(1));
    return window->view_;
}

}  // namespace

// Returns null if toolkit::init has not succeeded yet. Otherwise the window comes back hidden,
// with its page already loading.
std::shared_ptr<MainWindow> create_main_window(WindowOptions options, WindowHandlers handlers) {
    if (!toolkit::initialized()) return nullptr;
    auto window = std::make_shared<Window>(std::move(options), std::move(handlers));
    window->build();
    return window;
}

}  // namespace platform::window
