// Nothing moves into place before its bytes are on the disk: every fsync
// this test program makes is recorded (by the file it synced) through an
// fsync of the program's own that forwards to the system call.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <utility>

#include "downloader_env.hpp"

namespace {

std::mutex synced_mutex;
std::set<std::pair<dev_t, ino_t>> synced_files;

std::pair<dev_t, ino_t> identity_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
}

// Files of earlier tests are gone and their inode numbers may come back.
void forget_synced() {
    std::lock_guard lock(synced_mutex);
    synced_files.clear();
}

bool was_synced(std::pair<dev_t, ino_t> file) {
    std::lock_guard lock(synced_mutex);
    return synced_files.contains(file);
}

}  // namespace

extern "C" int fsync(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        std::lock_guard lock(synced_mutex);
        synced_files.insert({st.st_dev, st.st_ino});
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace single_stream_test {
namespace {

// A 416 proving the partial file complete moves it into place: the file an
// earlier attempt left (here written without any sync) is synced first.
TEST(SingleStreamSync, PartialFileProvedCompleteIsSyncedBeforeTheMove) {
    TempDir dir;
    Env env(dir.path());
    const auto body = Body::generated(1000, 31);
    Resource resource;
    resource.body = body;
    env.server().set("/done", resource);

    const auto dest = dir.path() / "done.bin";
    const auto partial = dir.path() / "done.bin.part";
    const auto id = env.new_download(env.server().url("/done"), dest);
    forget_synced();
    write_file(partial, body.all());
    const auto file = identity_of(partial);
    ASSERT_FALSE(was_synced(file));

    Handles h;
    const auto out = env.run(env.request(id,
                                         {.url = env.server().url("/done"),
                                          .destination = dest,
                                          .resume_offset = 1000,
                                          .expected_size = 1000},
                                         h),
                             h);
    ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
    EXPECT_EQ(identity_of(dest), file);
    EXPECT_TRUE(was_synced(file));
}

// The same for a transfer that reaches the end of its body.
TEST(SingleStreamSync, TransferredFileIsSyncedBeforeTheMove) {
    TempDir dir;
    Env env(dir.path());
    const auto body = Body::generated(300 * 1024, 32);
    Resource resource;
    resource.body = body;
    env.server().set("/whole", resource);

    const auto dest = dir.path() / "whole.bin";
    const auto id = env.new_download(env.server().url("/whole"), dest);
    Handles h;
    const auto out = env.run(env.request(id, {env.server().url("/whole"), dest}, h), h);
    ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
    EXPECT_EQ(read_file(dest), body.all());
    EXPECT_TRUE(was_synced(identity_of(dest)));
}

}  // namespace
}  // namespace single_stream_test
