#include "platform/process_memory.hpp"

#include <malloc.h>

#include <cstdlib>

namespace platform {

void configure_process_memory() {
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;  // the user's choice stands
    ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace platform
