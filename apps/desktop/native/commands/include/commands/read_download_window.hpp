// The stored download window, as setup reads it.
#pragma once

#include "download_window/window.hpp"
#include "persistence/store.hpp"

namespace commands {

// The enabled window when `download_window_mode` is exactly "window" and
// both stored times parse as a valid window; a disabled one for anything
// else, a read failure included. Blocks on the database.
download_window::DownloadWindow read_download_window(const persistence::Store& store);

}  // namespace commands
