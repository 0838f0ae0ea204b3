// The library's own way to put a descriptor it opened into a File, so File
// stays the one owner of descriptors.
#pragma once

#include "platform/files.hpp"

namespace platform::detail {

struct FileAccess {
    static File adopt(int fd) { return File(fd); }
};

}  // namespace platform::detail
