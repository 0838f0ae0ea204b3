/*
 * Moves a callable to the heap and queues it as a one-shot source on GLib's default main context,
 * which frees it when the source goes.
 */
#include "main_context.hpp"

#include <glib.h>

#include <utility>

namespace platform::detail {

namespace {

gboolean run_work(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void drop_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> work, MainPriority priority) {
    GSource* source = g_idle_source_new();
    // GLib dispatches lower numbers first: Answer gets 0, Idle gets 200.
    g_source_set_priority(
        source, priority == MainPriority::Answer ? G_PRIORITY_DEFAULT : G_PRIORITY_DEFAULT_IDLE);
    g_source_set_callback(source, run_work, new std::function<void()>(std::move(work)), drop_work);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace platform::detail
