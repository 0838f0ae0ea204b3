// Starting the new program in this process: what the new program inherits.
#include "platform/program_image.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Runs restart_program in a child whose descriptors `fd` (opened without
// close-on-exec, as some libraries open theirs) and 0 to 2 are open; the
// new program, a shell, exits 0 only when it holds 0 to 2 and not `fd`.
int restart_with_open_descriptor() {
    const pid_t child = ::fork();
    if (child == 0) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ::_exit(126);
        const std::string fd = std::to_string(pair[1]);
        const std::string check =
            "test -e /proc/self/fd/0 && test -e /proc/self/fd/1 && "
            "test -e /proc/self/fd/2 && test ! -e /proc/self/fd/" +
            fd + " && test ! -e /proc/self/fd/" + std::to_string(pair[0]);
        (void)platform::restart_program("/bin/sh", {"sh", "-c", check});
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProgramImage, TheNewProgramInheritsOnlyStandardInputOutputAndError) {
    EXPECT_EQ(restart_with_open_descriptor(), 0);
}

}  // namespace
