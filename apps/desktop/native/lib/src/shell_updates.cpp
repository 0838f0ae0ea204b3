// The self-update: its pending update and its check task. Not there yet;
// the update commands are not registered.
#include "lib/desktop_seams.hpp"

namespace lib {

void register_pending_update(frame::App&) {}

void start_update_check(frame::App&, const std::shared_ptr<const state::AppState>&) {}

}  // namespace lib
