/*
 * Runs jobs and signal handlers on GLib's default main context. Jobs from post() and the request
 * from quit() become idle sources of equal priority, so they are taken in the order they were
 * queued. Each source shares ownership of the loop's State, so one that outlives the EventLoop can
 * still read the ended flag and do nothing. Once that flag is set it stays set, and an ended loop
 * takes no more jobs.
 */
#include "platform/event_loop.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "loop_owner.hpp"

namespace platform {

namespace detail {
namespace {
// One flag for the whole process, true only while EventLoop::run() is inside the GLib loop.
std::atomic<bool> loop_running{false};
}  // namespace
void set_application_loop_running(bool running) { loop_running.store(running); }
bool application_loop_running() { return loop_running.load(); }
}  // namespace detail

struct EventLoop::State {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    // Set by a quit job, at the end of run() and by the destructor. It is atomic because post()
    // may read it on another thread.
    std::atomic<bool> ended{false};
    mutable std::mutex mutex;
    std::thread::id thread;  // under mutex; set while run() runs
    std::vector<guint> signal_sources;
};

namespace {

struct Posted {
    std::shared_ptr<EventLoop::State> state;
    std::function<void()> job;
};

gboolean run_posted(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    // The test comes first because a job left over after the destructor, a quit above all, would
    // use a GMainLoop already released.
    if (!posted->state->ended.load()) posted->job();
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source goes away, whether or not the job ran, so the job is freed
// either way.
void drop_posted(gpointer data) { delete static_cast<Posted*>(data); }

struct SignalHandler {
    std::shared_ptr<EventLoop::State> state;
    std::function<void()> handler;
};

gboolean run_signal(gpointer data) {
    auto* h = static_cast<SignalHandler*>(data);
    if (!h->state->ended.load()) h->handler();
    // Keeps the source, so the handler runs again at the next signal.
    return G_SOURCE_CONTINUE;
}

void drop_signal(gpointer data) { delete static_cast<SignalHandler*>(data); }

}  // namespace

EventLoop::EventLoop() : state_(std::make_shared<State>()) {
    state_->context = g_main_context_ref(g_main_context_default());
    state_->loop = g_main_loop_new(state_->context, FALSE);
}

EventLoop::~EventLoop() {
    state_->ended.store(true);
    // The default context outlives this object and would keep the signal sources. An id whose
    // source is already gone is passed over.
    for (const guint id : state_->signal_sources) {
        if (GSource* source = g_main_context_find_source_by_id(state_->context, id))
            g_source_destroy(source);
    }
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
}

void EventLoop::run() {
    {
        std::lock_guard lock(state_->mutex);
        state_->thread = std::this_thread::get_id();
    }
    detail::set_application_loop_running(true);
    g_main_loop_run(state_->loop);
    detail::set_application_loop_running(false);
    state_->ended.store(true);
    std::lock_guard lock(state_->mutex);
    // A default id equals that of no running thread, so on_loop_thread() is false before and after
    // run().
    state_->thread = std::thread::id();
}

void EventLoop::quit() {
    // Queued rather than called here, so a quit asked for before the loop
    // starts is not lost, and the jobs posted before it still run; jobs
    // after it never do, even those the same turn of the loop would take.
    GSource* source = g_idle_source_new();
    // Must stay the same as in post(): at the lower priority idle sources start with, jobs posted
    // after the quit would run before it.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    auto quit = [state = state_] {
        state->ended.store(true);
        g_main_loop_quit(state->loop);
    };
    g_source_set_callback(source, run_posted, new Posted{state_, std::move(quit)}, drop_posted);
    g_source_attach(source, state_->context);
    g_source_unref(source);
}

void EventLoop::post(std::function<void()> job) {
    // A job posted after the end is dropped without notice to the caller.
    if (state_->ended.load()) return;
    // Idle sources of one priority run in the order they were attached.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new Posted{state_, std::move(job)}, drop_posted);
    g_source_attach(source, state_->context);
    g_source_unref(source);
}

bool EventLoop::on_loop_thread() const {
    std::lock_guard lock(state_->mutex);
    return state_->thread == std::this_thread::get_id();
}

// Returns false, with nothing installed, for a signal outside these five. GLib accepts only a
// short list of signals here.
bool EventLoop::on_signal(int signal, std::function<void()> handler) {
    if (signal != SIGTERM && signal != SIGINT && signal != SIGHUP && signal != SIGUSR1 &&
        signal != SIGUSR2)
        return false;
    GSource* source = g_unix_signal_source_new(signal);
    // A pending signal is handled before the posted jobs that wait at default priority.
    g_source_set_priority(source, G_PRIORITY_HIGH);
    g_source_set_callback(source, run_signal, new SignalHandler{state_, std::move(handler)},
                          drop_signal);
    const guint id = g_source_attach(source, state_->context);
    // The context holds its own reference from the attach on, so the source lives until it is
    // destroyed there.
    g_source_unref(source);
    std::lock_guard lock(state_->mutex);
    state_->signal_sources.push_back(id);
    return true;
}

}  // namespace platform
