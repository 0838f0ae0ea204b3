// The library's own way to put a descriptor it opened into a File, so File
// stays the one owner of descriptors.
#pragma once

#include <filesystem>
#include <string>

#include "platform/files.hpp"

namespace platform::detail {

// A path holding a NUL byte names no file: a system call would read it only
// up to that byte, which names another one.
inline bool names_no_file(const std::filesystem::path& path) {
    return path.native().find('\0') != std::string::npos;
}

struct FileAccess {
    static File adopt(int fd) { return File(fd); }
};

}  // namespace platform::detail
