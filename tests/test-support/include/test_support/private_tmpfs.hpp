#pragma once
// Runs a test body on a small tmpfs of its own: a forked child mounts it in a
// private mount namespace, so nothing outside the child sees it, and the
// mount dies with the child. Header-only, so tests of libraries configured
// before test_support can use it too.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace test_support {

// Mounts a tmpfs of `size` (as the mount option takes it: "256k", "1m") at
// `mount_point` in a forked child and runs `body` there. `body` returns ""
// when everything held, else what did not, which fails the test. Skips the
// test where the namespace or the mount is not permitted. The child never
// outlives 60 s.
inline void run_on_private_tmpfs(const std::filesystem::path& mount_point, const std::string& size,
                                 const std::function<std::string()>& body) {
    constexpr int skip_code = 77;
    const std::string options = "size=" + size;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipe_fds[0]);
        ::alarm(60);  // never outlive the test
        const auto report = [&](int code, const std::string& text) {
            (void)!::write(pipe_fds[1], text.data(), text.size());
            ::_exit(code);
        };
        if (::unshare(CLONE_NEWNS) != 0)
            report(skip_code, std::string("unshare: ") + std::strerror(errno));
        // Keep our mount out of the parent's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            report(skip_code, std::string("making mounts private: ") + std::strerror(errno));
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0)
            report(skip_code, std::string("mount tmpfs: ") + std::strerror(errno));
        std::string failure_text;
        try {
            failure_text = body();
        } catch (const std::exception& e) {
            failure_text = std::string("exception: ") + e.what();
        }
        report(failure_text.empty() ? 0 : 1, failure_text);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == skip_code) GTEST_SKIP() << "no private tmpfs here (" << text << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
}

}  // namespace test_support
