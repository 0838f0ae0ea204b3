#pragma once
// A forked child's report to its test over a pipe: the child writes what
// went wrong (nothing when all went well) and ends; the test reads until
// the child's end of the pipe closes. Header-only and free of gtest, like
// temp_dir.hpp. Such a child is where a test runs the process out of
// descriptors, which the test's own process must never be.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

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

// How a forked child ended: what it reported, and its wait status.
struct ChildEnd {
    std::string report;
    int status = 0;
    bool waited = false;  // the child was made and waited for
};

// Runs `body(report_fd)` in a forked child, which ends within a minute
// whatever happens (an alarm) and reports the text `body` returns (`body`
// may also write to the descriptor and end the child itself); the caller
// waits for it.
template <class Body>
ChildEnd run_in_child(Body body) {
    ChildEnd end;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return end;
    const pid_t child = ::fork();
    if (child == -1) {
        ::close(fds[0]);
        ::close(fds[1]);
        return end;
    }
    if (child == 0) {
        ::close(fds[0]);
        ::alarm(60);  // a hung child still ends
        exit_with_report(fds[1], body(fds[1]));
    }
    ::close(fds[1]);
    end.report = read_until_closed(fds[0]);
    end.waited = ::waitpid(child, &end.status, 0) == child;
    return end;
}

// Threads of this process now.
inline std::size_t threads_of_this_process() {
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++n;
        ::closedir(dir);
    }
    return n;
}

// Highest descriptor number open in this process (at least 2), so that a
// limit just above it leaves a known few free.
inline int highest_open_descriptor() {
    int highest = 2;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            if (fd != own) highest = std::max(highest, fd);
        }
        ::closedir(dir);
    }
    return highest;
}

// Every descriptor the process may still open, taken under a soft limit a
// few above the highest one open, and given back (the limit too) when it
// goes or at release().
class DescriptorsTaken {
  public:
    DescriptorsTaken() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = static_cast<rlim_t>(highest_open_descriptor() + 16);
        limited_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
        if (!limited_) return;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
        full_ = errno == EMFILE;
    }
    ~DescriptorsTaken() { release(); }
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

    // False when the limit could not be lowered: nothing was taken.
    bool limited() const { return limited_; }
    // Every number below the limit is taken.
    bool full() const { return full_; }
    // Gives `count` of them back, the limit kept.
    void give_back(std::size_t count) {
        for (; count > 0 && !taken_.empty(); --count) {
            ::close(taken_.back());
            taken_.pop_back();
        }
    }
    void release() {
        give_back(taken_.size());
        if (limited_) ::setrlimit(RLIMIT_NOFILE, &saved_);
        limited_ = false;
    }

  private:
    rlimit saved_{};
    std::vector<int> taken_;
    bool limited_ = false;
    bool full_ = false;
};

}  // namespace test_support
