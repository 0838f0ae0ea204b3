#include "gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtk_init.hpp"
#include "loop_owner.hpp"

namespace platform {

namespace {

bool valid_utf8(const std::string& text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) != FALSE;
}

}  // namespace

FolderChoice folder_choice_of(const DialogAnswer& answer) {
    using Kind = FolderChoice::Kind;
    switch (answer.end) {
        case DialogAnswer::End::NotShown:
            return {Kind::Closed, {}};
        case DialogAnswer::End::Cancelled:
            return {Kind::Cancelled, {}};
        case DialogAnswer::End::Accepted:
            break;
    }
    if (answer.path) {
        if (answer.path->empty() || !valid_utf8(*answer.path)) return {Kind::Cancelled, {}};
        return {Kind::Path, *answer.path};
    }
    if (answer.uri && !answer.uri->empty() && valid_utf8(*answer.uri))
        return {Kind::Url, *answer.uri};
    return {Kind::Cancelled, {}};
}

PickResult pick_result_of(const DialogAnswer& answer) {
    switch (answer.end) {
        case DialogAnswer::End::NotShown:
            return std::unexpected(PickerClosed{});
        case DialogAnswer::End::Cancelled:
            return std::optional<std::filesystem::path>();
        case DialogAnswer::End::Accepted:
            break;
    }
    // An entry without a local path cannot be read as a file.
    if (!answer.path || answer.path->empty() || !valid_utf8(*answer.path))
        return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(*answer.path);
}

namespace gtk {
namespace {

struct Job {
    Chooser kind = Chooser::Folder;
    std::vector<FileFilter> filters;
    // Dropped unanswered (the loop never ran it): the caller reads that as
    // a dialog that ended without an answer.
    std::promise<DialogAnswer> answer;
};

// "*.txt" matching any letter case, as users name files.
std::string any_case_pattern(const std::string& extension) {
    std::string pattern = "*.";
    for (const unsigned char c : extension) {
        if (g_ascii_isalpha(c)) {
            pattern += '[';
            pattern += static_cast<char>(g_ascii_tolower(c));
            pattern += static_cast<char>(g_ascii_toupper(c));
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            pattern += '[';
            pattern += static_cast<char>(c);
            pattern += ']';
        } else {
            pattern += static_cast<char>(c);
        }
    }
    return pattern;
}

std::optional<std::string> take_string(gchar* text) {
    if (text == nullptr) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
}

gboolean release_dialog(gpointer dialog) {
    g_object_unref(dialog);
    return G_SOURCE_REMOVE;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // One answer per job: the job is gone after this.
    g_signal_handlers_disconnect_by_data(dialog, data);
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    DialogAnswer answer{DialogAnswer::End::Cancelled, std::nullopt, std::nullopt};
    if (response == GTK_RESPONSE_ACCEPT) {
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        answer.end = DialogAnswer::End::Accepted;
        answer.path = take_string(gtk_file_chooser_get_filename(chooser));
        if (!answer.path) answer.uri = take_string(gtk_file_chooser_get_uri(chooser));
    }
    job->answer.set_value(std::move(answer));
    // Released after the signal's emission has finished with it.
    g_idle_add(release_dialog, dialog);
}

// Only touched on GTK's thread; cleared by GTK when the window goes.
GtkWindow* dialog_parent = nullptr;
// The thread the window lives on: a chooser shown on our own loop's thread
// (the application's loop has ended) must not touch it.
std::thread::id dialog_parent_thread;

gboolean show_dialog(gpointer data) {
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    if (!ensure_gtk()) {
        job->answer.set_value(DialogAnswer{});
        return G_SOURCE_REMOVE;
    }
    const auto action = job->kind == Chooser::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    for (const auto& filter : job->filters) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter.name.c_str());
        for (const auto& extension : filter.extensions)
            gtk_file_filter_add_pattern(f, any_case_pattern(extension).c_str());
        gtk_file_chooser_add_filter(chooser, f);
    }
    // Without a parent the chooser can open behind the window, which stays
    // usable meanwhile.
    if (dialog_parent != nullptr && std::this_thread::get_id() == dialog_parent_thread) {
        gtk_native_dialog_set_transient_for(GTK_NATIVE_DIALOG(dialog), dialog_parent);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), job.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return G_SOURCE_REMOVE;
}

gboolean quit_loop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

// Runs GTK's default main context on a thread of our own until stopped.
class Loop {
  public:
    Loop() : loop_(g_main_loop_new(nullptr, FALSE)), thread_([this] { g_main_loop_run(loop_); }) {}
    ~Loop() {
        // Queued on the loop rather than called here, so that a quit can
        // never come before the loop has started running.
        g_idle_add(quit_loop, loop_);
        thread_.join();
        g_main_loop_unref(loop_);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

  private:
    GMainLoop* loop_;
    std::thread thread_;
};

struct LoopHolder {
    std::mutex mutex;
    std::unique_ptr<Loop> loop;  // under mutex
};

// Also stopped when static objects go away, should nobody have stopped it.
LoopHolder& holder() {
    static LoopHolder h;
    return h;
}

void start_loop() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    if (!h.loop) h.loop = std::make_unique<Loop>();
}

}  // namespace

void set_dialog_parent(GtkWindow* window) {
    if (dialog_parent == window) return;
    if (dialog_parent != nullptr)
        g_object_remove_weak_pointer(G_OBJECT(dialog_parent),
                                     reinterpret_cast<gpointer*>(&dialog_parent));
    dialog_parent = window;
    dialog_parent_thread = std::this_thread::get_id();
    if (dialog_parent != nullptr)
        g_object_add_weak_pointer(G_OBJECT(dialog_parent),
                                  reinterpret_cast<gpointer*>(&dialog_parent));
}

DialogAnswer choose(Chooser kind, std::span<const FileFilter> filters) {
    auto job = std::make_unique<Job>();
    job->kind = kind;
    job->filters.assign(filters.begin(), filters.end());
    auto answer = job->answer.get_future();
    // The application's own loop runs the default context when there is
    // one; the dialog then shows on its thread.
    if (!detail::application_loop_running()) start_loop();
    // Always queued on the loop, never run here: GTK stays on one thread.
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, show_dialog, job.release(), nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return DialogAnswer{};
    }
}

void stop_loop() {
    std::unique_ptr<Loop> stopping;
    {
        auto& h = holder();
        std::lock_guard lock(h.mutex);
        stopping = std::move(h.loop);
    }
}

}  // namespace gtk
}  // namespace platform
