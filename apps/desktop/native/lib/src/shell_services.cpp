// The desktop services: the file-type icon service. Not there yet; the
// command that needs it is not registered.
#include "lib/desktop_seams.hpp"

namespace lib {

void register_icon_service(frame::App&) {}

}  // namespace lib
