// A transfer onto a full volume: a 256 KiB tmpfs mounted in a private mount
// namespace of a child process, so nothing outside the test sees it. The
// child builds everything itself (runtime, server, store) after the fork.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "downloader_env.hpp"

namespace single_stream_test {
namespace {

constexpr int skip_code = 77;

// Runs in the child: "" when everything held, else what did not.
std::string download_onto_full_volume(const std::filesystem::path& root,
                                      const std::filesystem::path& mnt) {
    Env env(root);
    const auto body = test_support::Body::generated(1024 * 1024, 21);
    test_support::Resource resource;
    resource.body = body;
    env.server().set("/big", resource);
    const auto dest = mnt / "big.bin";
    const auto id = env.new_download(env.server().url("/big"), dest);

    Handles h;
    const auto out = env.run(env.request(id, {env.server().url("/big"), dest}, h), h);
    const auto error = failure(out);
    if (!error || error->kind != download_http::DownloadError::Kind::DiskFull)
        return "outcome: " + describe(out);
    // The partial file stays, holding a correct prefix of the body.
    const auto partial = read_file(mnt / "big.bin.part");
    if (partial.empty()) return "the partial file is empty or gone";
    if (partial.size() >= body.size()) return "the partial file is complete";
    if (partial != body.slice(0, partial.size())) return "the partial file's bytes are wrong";
    if (std::filesystem::exists(dest)) return "the destination appeared";
    return {};
}

TEST(SingleStreamDiskFull, FullVolumeEndsInDiskFullWithThePartialFileKept) {
    TempDir dir;
    const auto mnt = dir.path() / "volume";
    std::filesystem::create_directory(mnt);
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
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            report(skip_code, std::string("making mounts private: ") + std::strerror(errno));
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
            report(skip_code, std::string("mount tmpfs: ") + std::strerror(errno));
        std::string failure_text;
        try {
            failure_text = download_onto_full_volume(dir.path(), mnt);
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

}  // namespace
}  // namespace single_stream_test
