#pragma once
// A forked child's report to its test over a pipe: the child writes what
// went wrong (nothing when all went well) and ends; the test reads until
// the child's end of the pipe closes. Header-only and free of gtest, like
// temp_dir.hpp.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace test_support {

// In the child: writes `report` to `fd` and ends, with code 1 when the
// write fell short.
[[noreturn]] inline void exit_with_report(int fd, const std::string& report) {
    const auto written = ::write(fd, report.data(), report.size());
    ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
}

// In the test: everything read from `fd` until its writer closed it (or a
// read failed); closes `fd`.
inline std::string read_until_closed(int fd) {
    std::string report;
    char buffer[512];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            report.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    return report;
}

}  // namespace test_support
