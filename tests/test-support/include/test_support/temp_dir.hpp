#pragma once
// A fresh folder, removed with everything in it. Header-only and free of
// gtest, so tests of libraries configured before test_support, benchmarks
// and forked children can use it too.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

class TempDir {
  public:
    // A folder named `<prefix>-XXXXXX` under the system temp folder, or
    // under `parent`.
    explicit TempDir(const char* prefix = "tavrine-test")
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
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

}  // namespace test_support
