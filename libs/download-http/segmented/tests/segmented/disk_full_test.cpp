// A segmented attempt onto a full volume: a small tmpfs mounted in a
// private mount namespace of a child process, which builds everything
// itself (runtime, server, store) after the fork. The lanes' failure reads
// as the single stream's does: the volume is full, not "could not be
// written".
#include <gtest/gtest.h>

#include <asio/use_future.hpp>
#include <fstream>
#include <future>

#include "download_core/source_url.hpp"
#include "persistence/creation.hpp"
#include "persistence/plans.hpp"
#include "runtime/runtime.hpp"
#include "segmented/executor.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"
#include "test_support/private_tmpfs.hpp"
#include "test_support/temp_dir.hpp"

namespace segmented {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kMiB = 1024 * 1024;

// A file that cannot be opened reads as empty, so a missing partial file shows up below as a
// checkpoint past the file.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs in the child: "" when everything held, else what did not.
std::string fetch_onto_full_volume(const std::filesystem::path& root,
                                   const std::filesystem::path& mnt) {
    runtime::Runtime rt(runtime::Runtime::Options{2, 4});
    test_support::HttpServer server;
    // The database lies outside the small volume, so running out of room there hits the partial
    // file while checkpoints can still be stored.
    auto store = persistence::open_database(root / "downloads.db").value();
    // Three times the 8 MiB of the volume, so the download cannot fit; the 5 extra bytes keep the
    // size off a MiB boundary.
    const std::int64_t size = 24 * kMiB + 5;
    test_support::Resource resource;
    resource.body = test_support::Body::generated(static_cast<std::uint64_t>(size), 7);
    resource.etag = "\"v1\"";
    server.set("/big", resource);
    const auto url = server.url("/big");
    download_core::NewDownload request{download_core::parse_source_url(url).value(), std::nullopt,
                                       std::nullopt, std::nullopt, std::nullopt};
    // The destination is on the small volume, like the partial file set below.
    std::vector<std::string> candidates{(mnt / "big.bin").string()};
    const auto id = store.run(persistence::create_download, request, candidates).value().id;

    EngineContext context{
        store,
        rt.blocking_executor(),
        download_http::bandwidth::new_limiter(),
        download_http::build_segment_clients(rt.executor(), download_request_arbiter::new_state(),
                                             proxy::ProxySetup::direct())
            .value(),
        download_http::new_stop_signal(),
        [](const SegmentedProgress&) {}};
    // Short limits, well under the 50 s wait below, for a response head or a body chunk that does
    // not come.
    context.limits.response_head = 5s;
    context.limits.body_chunk = 5s;
    AttemptInputs in;
    in.source = download_core::parse_source_url(url).value();
    in.partial_path = mnt / "big.bin.part";
    in.expected_size = size;
    // The channel holds 3 from the start and is sent no other value. The sender stays in scope
    // until the function returns, so it outlives the attempt.
    auto [tx, rx] = runtime::watch_channel<std::uint64_t>(3);
    auto config = attempt_config_defaults(id, std::move(in), false);
    // A hook is allowed here because the config was built without an adaptive policy; a policy
    // beside a hook is a broken invariant and throws.
    config.resize = std::make_shared<ResizeHook>(ResizeHook{std::move(rx)});
    auto future =
        runtime::spawn(rt.executor(), executor::run_attempt(std::move(context), std::move(config)),
                       asio::use_future);
    // Bounds the wait, so a stuck attempt is reported as text and does not hang the child.
    if (future.wait_for(50s) != std::future_status::ready) return "the attempt did not end";
    auto outcome = future.get();
    // The debug text travels back as the result, so the parent's failure says how the attempt
    // ended.
    if (outcome.kind() != SegmentedAttemptOutcome::Kind::LocalFailure)
        return "outcome: " + outcome.debug();
    // Planning turns the raw outcome into what is reported; both its flag and its text must name
    // the full volume.
    const auto planned = plan_outcome(std::move(outcome), std::nullopt);
    if (!planned.volume_full) return "the planned outcome does not say the volume is full";
    if (planned.text != "the destination volume is full")
        return "planned text: " + std::string(planned.text);

    // Every checkpointed byte is on the volume and is the server's.
    auto plan = store.read(persistence::load_plan, id).value();
    if (!plan) return "no plan kept";
    const std::string disk = read_file(mnt / "big.bin.part");
    const std::string all = resource.body.all();
    for (const auto& u : plan->units) {
        // Offsets count from the start of the file, so the difference is the number of bytes the
        // unit claims: start 100 and next 140 mean 40 bytes, compared at position 100 on both
        // sides.
        const auto n = static_cast<std::size_t>(u.next_offset - u.start_offset);
        // A unit that claims nothing may start past the end of the short file, where
        // string::compare would throw out_of_range.
        if (n == 0) continue;
        // Checked before the comparison, so that a claim beyond the file gets its own message and
        // compare is not given a position past the end.
        if (u.next_offset > static_cast<std::int64_t>(disk.size()))
            return "a checkpoint past the file";
        if (disk.compare(u.start_offset, n, all, u.start_offset, n) != 0)
            return "wrong bytes under a checkpoint";
    }
    return {};
}

TEST(SegmentedDiskFull, AFullVolumeIsReportedAsAFullVolume) {
    test_support::TempDir dir;
    const auto mnt = dir.path() / "volume";
    std::filesystem::create_directory(mnt);
    // The directory made above is only the mount point. The function passed here runs in the
    // child, where the volume is mounted, so its checks come back as text and not as gtest
    // assertions.
    test_support::run_on_private_tmpfs(mnt, "8m",
                                       [&] { return fetch_onto_full_volume(dir.path(), mnt); });
}

TEST(SegmentedDiskFull, PlanningKeepsTheFullVolumeApartFromOtherWriteFailures) {
    auto full = AttemptFailure::local(LocalFailureCode::PartialWrite, "VolumeFull");
    // Set on the failure itself before plan_outcome takes it by move; the failure code is the same
    // PartialWrite as in the second case.
    std::get<LocalFailure>(full.value).volume_full = true;
    const auto planned_full = plan_outcome(std::move(full), std::nullopt);
    // Both failures plan to code 4, so the code alone cannot tell them apart; the flag and the
    // text do.
    EXPECT_EQ(planned_full.code, 4u);
    EXPECT_TRUE(planned_full.volume_full);
    EXPECT_EQ(planned_full.text, "the destination volume is full");

    const auto other =
        plan_outcome(AttemptFailure::local(LocalFailureCode::PartialWrite, "Failed"), std::nullopt);
    EXPECT_EQ(other.code, 4u);
    EXPECT_FALSE(other.volume_full);
    EXPECT_EQ(other.text, "the file could not be written to disk");

    // A request's own DiskFull (the lanes' write path reports it so too).
    const auto from_request = attempt_failure(SegmentFailure::transfer(
        download_http::DownloadError::of(download_http::DownloadError::Kind::DiskFull)));
    // Has to be fatal, because std::get on any other alternative would throw.
    ASSERT_EQ(from_request.kind(), SegmentedAttemptOutcome::Kind::LocalFailure);
    EXPECT_TRUE(std::get<LocalFailure>(from_request.value).volume_full);
}

}  // namespace
}  // namespace segmented
