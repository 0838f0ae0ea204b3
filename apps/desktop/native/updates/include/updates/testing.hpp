// Update settings for tests: a local release channel, a test key and the
// test server's certificate authority. Linked only by tests (target
// updates_testing), never by the shipped program.
#pragma once

#include "updates/update_settings.hpp"

namespace updates::testing {

UpdateSettings settings_for(const TestChannel& channel);

}  // namespace updates::testing
