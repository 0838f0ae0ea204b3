// The file choosers on GTK's default main context. Until an application
// loop runs that context, a thread of our own runs it; GTK is initialised
// there on first use with gtk_init_check, so a missing display means a
// dialog that cannot be shown rather than an exit.
#pragma once

#include <gtk/gtk.h>

#include <span>

#include "platform/desktop.hpp"
#include "platform/dialog_answer.hpp"

namespace platform::gtk {

enum class Chooser { Folder, File };

// Shows one chooser (no title, no starting folder) and blocks until it is
// answered. Never call it on the thread that runs GTK's loop.
DialogAnswer choose(Chooser kind, std::span<const FileFilter> filters);

// The window the choosers belong to: each then opens over it and modal to
// it. Call on GTK's thread; a destroyed window is forgotten by itself.
void set_dialog_parent(GtkWindow* window);

// Ends the loop's thread (a later chooser starts it again). Call it while no
// chooser is open: left running into the process's exit, the thread can use
// library data that exit has already freed.
void stop_loop();

}  // namespace platform::gtk
