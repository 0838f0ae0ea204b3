/*
 * Brings up GTK through ensure_gtk and remembers success; the program name is set before that
 * call, and left alone after a successful start.
 */
#include "platform/toolkit.hpp"

#include <glib.h>

#include <atomic>
#include <string>

#include "gtk_init.hpp"

namespace platform::toolkit {

namespace {
std::atomic<bool> ready{false};
}  // namespace

bool init(std::string_view application_id) {
    if (!ready.load() && !application_id.empty())
        g_set_prgname(std::string(application_id).c_str());
    if (!gtk::ensure_gtk()) return false;
    ready.store(true);
    return true;
}

bool initialized() { return ready.load(); }

}  // namespace platform::toolkit
