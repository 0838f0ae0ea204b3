// Starting the new program in this process: what the new program inherits.
#include "platform/program_image.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "test_support/child_process.hpp"
#include "test_support/temp_dir.hpp"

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

// A program whose file is replaced while it runs (a reinstall): the
// kernel then names the file "<path> (deleted)", which is no program an
// update could replace.
TEST(ProgramImage, AProgramFileRemovedWhileItRunsIsNotTheRunningProgram) {
    namespace fs = std::filesystem;
    test_support::TempDir dir("tavrine-program");
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "in place");
        const auto copy = dir.path() / (removed ? "removed" : "kept");
        fs::copy_file(TAVRINE_PROGRAM_PROBE, copy);
        const auto expected = removed ? std::string("none") : fs::canonical(copy).string();
        test_support::ChildProcess probe({copy.string()});
        if (removed) fs::remove(copy);
        ASSERT_TRUE(probe.write_line("go"));
        const auto line =
            probe.wait_line([](std::string_view) { return true; }, std::chrono::seconds(10));
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, expected);
    }
}

}  // namespace
