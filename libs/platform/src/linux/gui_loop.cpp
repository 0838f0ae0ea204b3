/*
 * Sets up GTK and runs GLib's default main context on one thread, to which other threads hand work
 * as idle sources. init() records its caller as the loop's thread, so run() belongs on that same
 * thread. run() then blocks until a queued quit ends it, and returns the stored exit code.
 */
#include "platform/gui_loop.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

#include "gtk_init.hpp"

namespace platform::gui {

namespace {

std::atomic<bool> initialised{false};
std::thread::id loop_thread;
std::atomic<int> exit_code{0};
GMainLoop* main_loop = nullptr;  // on the loop's thread only

gboolean run_work(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void drop_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool init() {
    if (!gtk::ensure_gtk()) return false;
    // Written before the flag is set, so a thread that sees the flag true reads a finished id.
    loop_thread = std::this_thread::get_id();
    initialised.store(true);
    return true;
}

bool initialized() { return initialised.load(); }

bool on_loop_thread() { return initialised.load() && std::this_thread::get_id() == loop_thread; }

int run() {
    main_loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(main_loop);
    g_main_loop_unref(main_loop);
    main_loop = nullptr;
    return exit_code.load();
}

void quit(int code) {
    exit_code.store(code);
    // A quit made before run() stays queued and ends the loop once it starts; the code is already
    // stored by then.
    post([] {
        if (main_loop != nullptr) g_main_loop_quit(main_loop);
    });
}

void post(std::function<void()> work, Priority priority) {
    // Always queued, never run in the caller: no call from the loop's own
    // thread re-enters what it is in the middle of.
    GSource* source = g_idle_source_new();
    g_source_set_priority(
        source, priority == Priority::Urgent ? G_PRIORITY_DEFAULT : G_PRIORITY_DEFAULT_IDLE);
    g_source_set_callback(source, run_work, new std::function<void()>(std::move(work)), drop_work);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace platform::gui
