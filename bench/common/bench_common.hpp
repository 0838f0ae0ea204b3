// Small helpers shared by the benchmarks: a temporary folder that goes away
// with its contents, and the number of cores this process may run on.
#pragma once

#include <sched.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace bench {

class TempDir {
  public:
    explicit TempDir(const char* prefix)
        : TempDir(std::filesystem::temp_directory_path(), prefix) {}
    TempDir(const std::filesystem::path& parent, const char* prefix) {
        std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Cores in this process's affinity mask (taskset), at least 1.
inline std::size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace bench
