#include "platform/notifications.hpp"

#include <libnotify/notify.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {
namespace {

// Notifications waiting for the thread; a burst beyond this (a thousand
// failures at once) is dropped rather than queued for minutes.
constexpr int kMaxPending = 32;

// How long notifications are dropped without asking after no session bus
// was found.
constexpr std::chrono::seconds kNoBusPause{10};

// Descriptors that must be free before a notification is handed to the
// bus: GLib ends the whole process when it cannot open the descriptor of a
// main context, and every blocking D-Bus call makes one.
constexpr int kDescriptorHeadroom = 16;

// Whether `kDescriptorHeadroom` descriptors are free: counted against the
// limit, so that the look takes none that another thread may need at that
// moment (one, to read the list).
bool descriptors_to_spare() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    std::error_code error;
    std::filesystem::directory_iterator open("/proc/self/fd", error);
    if (error) return false;
    rlim_t count = 0;
    for (const auto end = std::filesystem::directory_iterator(); open != end;
         open.increment(error)) {
        if (error) return false;
        ++count;
    }
    return limit.rlim_cur == RLIM_INFINITY || count + kDescriptorHeadroom <= limit.rlim_cur;
}

// Whether two threads can be started now, as GLib's own workers are on the
// first bus connection: GLib ends the process when it cannot start one
// (no address space left for its stack, or a limit on threads).
bool threads_to_spare() {
    std::thread first;
    try {
        first = std::thread([] {});
    } catch (const std::system_error&) {
        return false;
    }
    bool second = true;
    try {
        std::thread([] {}).join();
    } catch (const std::system_error&) {
        second = false;
    }
    first.join();
    return second;
}

std::string valid_utf8(std::string text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(fixed);
    g_free(fixed);
    return out;
}

std::string escape_markup(const std::string& text) {
    gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
}

// One thread runs every libnotify call on a main context of its own, so the
// service's signals (a notification closed) are handled there and never on
// the window's loop, and a blocking call holds up only this thread.
class NotifyThread {
  public:
    static NotifyThread& get() {
        // Never destroyed: a call blocked on an unresponsive service must
        // not hold up the process's exit.
        static NotifyThread* thread = new NotifyThread();
        return *thread;
    }

    struct Job {
        std::string app_name;
        std::string desktop_entry;
        std::string title;
        std::string body;
    };

    void post(Job job) {
        if (pending_.fetch_add(1) >= kMaxPending) {
            pending_.fetch_sub(1);
            return;
        }
        auto* owned = new Job(std::move(job));
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                std::unique_ptr<Job> job(static_cast<Job*>(data));
                get().run(*job);
                get().pending_.fetch_sub(1);
                return G_SOURCE_REMOVE;
            },
            owned, nullptr);
    }

  private:
    NotifyThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "tavrine-notify");
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
        }).detach();
    }

    static bool has_owner(GDBusConnection* bus, const char* name) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply == nullptr) return false;
        gboolean answer = FALSE;
        g_variant_get(reply, "(b)", &answer);
        g_variant_unref(reply);
        return answer != FALSE;
    }

    static bool activatable(GDBusConnection* bus, const char* name) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, nullptr);
        if (reply == nullptr) return false;
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        bool found = false;
        const gchar* each = nullptr;
        while (!found && g_variant_iter_next(names, "&s", &each))
            found = std::strcmp(each, name) == 0;
        g_variant_iter_free(names);
        g_variant_unref(reply);
        return found;
    }

    // Whether a notification service runs on the session bus or can be
    // started there; without a bus or a service libnotify would warn on
    // standard error at every call.
    bool service_reachable() {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            g_clear_error(&error);
            return false;
        }
        connected_ = true;
        constexpr const char* kService = "org.freedesktop.Notifications";
        const bool reachable = has_owner(bus, kService) || activatable(bus, kService);
        g_object_unref(bus);
        return reachable;
    }

    static bool reads_body_markup() {
        bool markup = false;
        GList* caps = notify_get_server_caps();
        for (GList* c = caps; c; c = c->next) {
            if (std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
        }
        g_list_free_full(caps, g_free);
        return markup;
    }

    void run(const Job& job) {
        // Without a session bus, finding none again costs a search and the
        // checks below at every finished download: it is looked for again
        // after a while.
        const auto now = std::chrono::steady_clock::now();
        if (!connected_ && now < look_for_bus_at_) return;
        // Short of descriptors or threads (a busy run at its limits) the
        // notification is dropped rather than the process ended.
        if (!descriptors_to_spare()) return;
        // GLib starts its workers with the first connection and keeps them.
        if (!connected_ && !threads_to_spare()) return;
        if (!service_reachable()) {
            if (!connected_) look_for_bus_at_ = now + kNoBusPause;
            return;
        }
        if (!notify_is_initted() && !notify_init(job.app_name.c_str())) return;
        // The service is asked each time: it may have been replaced by one
        // that reads markup differently.
        const std::string body =
            reads_body_markup() ? escape_markup(valid_utf8(job.body)) : valid_utf8(job.body);
        const std::string title = valid_utf8(job.title);
        NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
        if (!job.desktop_entry.empty()) {
            notify_notification_set_hint(n, "desktop-entry",
                                         g_variant_new_string(job.desktop_entry.c_str()));
        }
        GError* error = nullptr;
        if (!notify_notification_show(n, &error)) g_clear_error(&error);
        g_object_unref(n);
    }

    GMainContext* context_;
    GMainLoop* loop_;
    std::atomic<int> pending_{0};
    // On this thread only: a bus connection was made; when to look for a
    // bus again after none was found.
    bool connected_ = false;
    std::chrono::steady_clock::time_point look_for_bus_at_{};
};

class DesktopNotifier final : public Notifier {
  public:
    DesktopNotifier(std::string app_name, std::string desktop_entry)
        : app_name_(std::move(app_name)), desktop_entry_(std::move(desktop_entry)) {}

    void show(std::string title, std::string body) override {
        NotifyThread::get().post({app_name_, desktop_entry_, std::move(title), std::move(body)});
    }

  private:
    std::string app_name_;
    std::string desktop_entry_;
};

class NoNotifier final : public Notifier {
  public:
    void show(std::string, std::string) override {}
};

}  // namespace

std::shared_ptr<Notifier> desktop_notifier(std::string app_name, std::string desktop_entry) {
    // The thread's own main context is made now, at start-up, not at the
    // first notification, when descriptors may have run out.
    (void)NotifyThread::get();
    return std::make_shared<DesktopNotifier>(std::move(app_name), std::move(desktop_entry));
}

std::shared_ptr<Notifier> no_notifier() { return std::make_shared<NoNotifier>(); }

}  // namespace platform
