// A transfer onto a full volume: a 256 KiB tmpfs mounted in a private mount
// namespace of a child process, so nothing outside the test sees it. The
// child builds everything itself (runtime, server, store) after the fork.
#include <gtest/gtest.h>

#include "downloader_env.hpp"
#include "test_support/private_tmpfs.hpp"

namespace single_stream_test {
namespace {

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
    // The bytes reported for the record are the file's, so a resume once
    // space is freed finds the file and the recorded progress in step.
    const auto* failed = std::get_if<hd::Failed>(&out);
    if (!failed || !failed->durable_bytes) return "no durable bytes reported";
    if (*failed->durable_bytes != static_cast<std::int64_t>(partial.size()))
        return "durable bytes " + std::to_string(*failed->durable_bytes) + ", partial file " +
               std::to_string(partial.size());
    if (std::filesystem::exists(dest)) return "the destination appeared";
    return {};
}

TEST(SingleStreamDiskFull, FullVolumeEndsInDiskFullWithThePartialFileKept) {
    TempDir dir;
    const auto mnt = dir.path() / "volume";
    std::filesystem::create_directory(mnt);
    test_support::run_on_private_tmpfs(mnt, "256k",
                                       [&] { return download_onto_full_volume(dir.path(), mnt); });
}

}  // namespace
}  // namespace single_stream_test
