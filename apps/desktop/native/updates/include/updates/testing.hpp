// Update settings for tests: a local release channel, a test key and the
// test server's certificate authority. Linked only by tests (target
// updates_testing), never by the shipped program.
#pragma once

#include "updates/update_settings.hpp"

namespace updates::testing {

UpdateSettings settings_for(const TestChannel& channel);

// The build's settings with the update host on a refused loopback port: a
// test that runs the whole setup never asks the real host.
UpdateSettings unreachable_host();

}  // namespace updates::testing
