#include "gtk_init.hpp"

#include <gtk/gtk.h>

#include <mutex>

namespace platform::gtk {

bool ensure_gtk() {
    static std::mutex mutex;
    static bool tried = false;
    static bool ready = false;
    std::lock_guard lock(mutex);
    if (ready) return true;
    // Number formatting and parsing elsewhere rely on the "C" locale; GTK
    // allows turning its locale setting off only before the first attempt.
    if (!tried) gtk_disable_setlocale();
    tried = true;
    ready = gtk_init_check(nullptr, nullptr) != FALSE;
    return ready;
}

}  // namespace platform::gtk
