// GTK's one initialisation, shared by the window and the file choosers:
// whichever thread runs GLib's default main context calls it.
#pragma once

namespace platform::gtk {

// Initialises GTK (the process keeps the "C" locale); whether it is
// usable. A failed attempt (no display) is tried again on the next call.
bool ensure_gtk();

}  // namespace platform::gtk
