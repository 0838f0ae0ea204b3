// Manual retry: which failures may be retried, and the fresh start.
#include <fcntl.h>
#include <sys/stat.h>

#include <iterator>

#include "command_fixture.hpp"
#include "persistence/clock.hpp"
#include "persistence/plans.hpp"

namespace control_test {
namespace {

using download_core::DownloadStatus;
using download_core::QueueIntent;

using RetryTest = CommandFixture;

// The assignment of a row's stored validators, for set_row.
std::string validators(std::optional<std::string> etag) {
    const auto json = download_core::SourceValidators{std::move(etag), std::nullopt}.to_json();
    return "source_validators = '" + json + "'";
}

// The entry's last modification, in milliseconds since 1970 (st_mtim's clock).
void set_modified(const fs::path& path, std::int64_t ms) {
    const timespec at{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::string events_of(const std::string& id, const std::string& kind) {
    return "SELECT COUNT(*) FROM download_events WHERE download_id = '" + id + "' AND kind = '" +
           kind + "'";
}

TEST_F(RetryTest, RefusedFailuresChangeNothing) {
    auto id = add();
    struct Case {
        const char* kind;
        std::optional<std::string_view> detail;
        const char* message;
    };
    const Case cases[] = {
        {"failure.http_status", "404", "there is no recovery known for this failure"},
        {"failure.http_status", std::nullopt, "there is no recovery known for this failure"},
        {"failure.response_is_page", std::nullopt,
         "this download needs a fresh attempt from your browser"},
    };
    for (const auto& c : cases) {
        set_row(id, "failed", "last_error = 'gone'");
        failure_event(id, c.kind, c.detail);
        const auto before = row(id);
        EXPECT_EQ(call_id("retry_download", id), rejection("recovery_not_retryable", c.message))
            << c.kind;
        EXPECT_EQ(row(id), before);
        EXPECT_EQ(count(events_of(id, "retry.manual")), 0);
    }
    for (const char* status : {"canceled", "completed", "retry_wait", "queued", "paused"}) {
        set_row(id, status);
        EXPECT_EQ(call_id("retry_download", id),
                  rejection("not_retryable", "this download cannot be retried"))
            << status;
    }
}

TEST_F(RetryTest, ServiceUnavailableStartsOverFromNothing) {
    auto id = add();
    const fs::path destination = folder_ / "image.iso";
    const fs::path partial = folder_ / "image.iso.part";
    write_file(partial, 500);
    set_row(id, "failed",
            "destination = '" + destination.string() +
                "', downloaded_bytes = 500, expected_size = 2000, retry_attempt = 3, "
                "retry_auto = 0, transfer_duration_ms = 10, peak_speed_bps = 9, "
                "last_error = 'busy'");
    failure_event(id, "failure.http_status", "503");
    (void)state_->limits->wake.take_pending();

    auto answer = call_id("retry_download", id);
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    EXPECT_EQ(answer["answer"]["status"], "queued");
    auto stored = row(id);
    EXPECT_EQ(stored.status, DownloadStatus::Queued);
    EXPECT_EQ(stored.queue_intent, QueueIntent::Fresh);
    EXPECT_TRUE(stored.queue_seq.has_value());
    EXPECT_EQ(stored.downloaded_bytes, 0);
    EXPECT_FALSE(stored.expected_size.has_value());
    EXPECT_FALSE(stored.last_error.has_value());
    EXPECT_EQ(stored.retry_attempt, 0u);
    EXPECT_TRUE(stored.retry_auto);
    EXPECT_EQ(stored.destination, std::optional<std::string>(destination.string()));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(count(events_of(id, "retry.manual")), 1);
    EXPECT_TRUE(state_->limits->wake.take_pending());

    EXPECT_EQ(call_id("retry_download", id).at("rejection").at("code"), "not_retryable");
}

// The start-over deletes the download's own partial file, one unchanged
// since the download stopped (within the file system's time step), and
// never a file written there later: another program's (a browser's download
// in progress under the same name) stays byte for byte, and a stored plan
// is not continued into it either. A download that counts no bytes never
// wrote into the file there (it stopped because another file took its
// place): only an empty one is taken for its own.
TEST_F(RetryTest, StartOverDeletesOnlyThePartialFileTheDownloadLeft) {
    struct Case {
        const char* name;
        std::int64_t modified_after_stop_ms;
        bool planned;
        bool kept;
        std::int64_t counted = 400;
        std::size_t length = 400;
    };
    const Case cases[] = {
        {"own partial file", -60'000, false, false},
        {"own partial file, stamped a second late", 1'000, false, false},
        {"written after the download stopped", 60'000, false, true},
        {"written after a planned download stopped", 60'000, true, true},
        {"written before a download that counts no bytes stopped", -60'000, false, true, 0},
        {"an empty one of a download that counts no bytes", -60'000, false, false, 0, 0},
    };
    const std::int64_t stopped_at = persistence::now_ms() - 600'000;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = add();
        auto parsed = *download_core::DownloadId::parse(id);
        const fs::path destination = folder_ / ("stopped" + std::to_string(n++) + ".bin");
        const fs::path partial = destination.string() + ".part";
        const std::string content(c.length, 'f');
        std::ofstream(partial, std::ios::binary) << content;
        set_modified(partial, stopped_at + c.modified_after_stop_ms);
        if (c.planned) {
            const std::vector<download_core::DownloadUnit> units{{0, 0, 500, 400},
                                                                 {1, 500, 1000, 500}};
            ASSERT_TRUE(store_
                            ->run(persistence::save_plan, parsed, std::string_view("\"e\""),
                                  std::int64_t{1000}, units)
                            .has_value());
        }
        set_row(id, "interrupted",
                "destination = '" + destination.string() + "', downloaded_bytes = " +
                    std::to_string(c.counted) + ", expected_size = 1000, " + validators("\"e\"") +
                    ", updated_at = " + std::to_string(stopped_at));
        auto answer = call_id("retry_download", id);
        ASSERT_TRUE(answer.contains("answer")) << answer.dump();
        const auto stored = row(id);
        EXPECT_EQ(stored.queue_intent, QueueIntent::Fresh);
        EXPECT_EQ(stored.downloaded_bytes, 0);
        EXPECT_FALSE(store_->run(persistence::load_plan, parsed).value().has_value());
        EXPECT_EQ(fs::exists(partial), c.kept);
        if (c.kept) {
            std::ifstream in(partial, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
        }
    }
}

TEST_F(RetryTest, StartOverIsAllOrNothing) {
    auto id = add();
    set_row(id, "failed", "downloaded_bytes = 7, retry_attempt = 2");
    failure_event(id, "failure.network", std::nullopt);
    // The queueing step fails after the reset: nothing of the start-over may
    // stay, or the row would wait "queued" with no intent forever.
    sql("CREATE TRIGGER refuse_fresh BEFORE UPDATE OF queue_intent ON downloads "
        "WHEN NEW.queue_intent = 'fresh' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(call_id("retry_download", id),
              rejection("storage_error", "a storage error occurred"));
    auto stored = row(id);
    EXPECT_EQ(stored.status, DownloadStatus::Failed);
    EXPECT_EQ(stored.downloaded_bytes, 7);
    EXPECT_EQ(stored.retry_attempt, 2u);
    EXPECT_EQ(count(events_of(id, "retry.manual")), 1);
}

TEST_F(RetryTest, PartialThatIsAFolderIsLeftAlone) {
    auto id = add();
    const fs::path destination = folder_ / "data.bin";
    fs::create_directory(folder_ / "data.bin.part");
    write_file(folder_ / "data.bin.part" / "keep", 1);
    set_row(id, "interrupted", "destination = '" + destination.string() + "'");
    auto answer = call_id("retry_download", id);
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    EXPECT_TRUE(fs::exists(folder_ / "data.bin.part" / "keep"));
}

TEST_F(RetryTest, NetworkFailureWithoutDestinationAndSegmentedPlans) {
    auto id = add();
    set_row(id, "failed");
    failure_event(id, "failure.network", std::nullopt);
    auto answer = call_id("retry_download", id);
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    EXPECT_EQ(row(id).queue_intent, QueueIntent::Fresh);

    auto planned = add();
    auto parsed = *download_core::DownloadId::parse(planned);
    const std::vector<download_core::DownloadUnit> units{{0, 0, 1000, 400}};
    ASSERT_TRUE(store_
                    ->run(persistence::save_plan, parsed, std::string_view("\"e\""),
                          std::int64_t{1000}, units)
                    .has_value());
    set_row(planned, "interrupted", "downloaded_bytes = 400, " + validators("\"e\""));
    // The plan's bytes are on disk, so the retry can go on from it.
    write_file(*row(planned).destination + ".part", 400);
    answer = call_id("retry_download", planned);
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    EXPECT_EQ(row(planned).queue_intent, QueueIntent::Resume);
    EXPECT_EQ(row(planned).downloaded_bytes, 400);

    // Marked segmented but without a plan (start-up tells the user to
    // retry such a download): it starts over without the mark.
    auto missing = add();
    set_row(missing, "interrupted", "transfer_mode = 'segmented', downloaded_bytes = 400");
    write_file(*row(missing).destination + ".part", 400);
    answer = call_id("retry_download", missing);
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    EXPECT_EQ(row(missing).queue_intent, QueueIntent::Fresh);
    EXPECT_EQ(row(missing).downloaded_bytes, 0);
    EXPECT_FALSE(fs::exists(*row(missing).destination + ".part"));
    EXPECT_FALSE(
        store_->run(persistence::is_segmented, *download_core::DownloadId::parse(missing)).value());
    EXPECT_EQ(count(events_of(missing, "retry.manual")), 1);
}

// A stored plan is continued only where a resume can go on from it: after a
// source change, without a validator to send, without its bytes on disk, or
// with another file at the destination (the finished file could never be
// moved there), the resume would stop at the same refusal after every retry,
// so the download starts over instead.
TEST_F(RetryTest, APlanThatCannotContinueStartsOver) {
    struct Case {
        const char* name;
        const char* status;
        std::optional<std::size_t> partial_bytes;
        QueueIntent want;
        bool occupied = false;
        const char* etag = "\"e\"";
    };
    const Case cases[] = {
        {"continues", "interrupted", 400, QueueIntent::Resume},
        {"no validator stored", "interrupted", 400, QueueIntent::Fresh, false, nullptr},
        {"only a weak validator", "interrupted", 400, QueueIntent::Fresh, false, "W/\"e\""},
        {"source changed", "source_changed", 400, QueueIntent::Fresh},
        {"partial missing", "interrupted", std::nullopt, QueueIntent::Fresh},
        {"partial short", "interrupted", 100, QueueIntent::Fresh},
        {"partial longer than the file", "interrupted", 1001, QueueIntent::Fresh},
        {"another file at the destination", "interrupted", 400, QueueIntent::Fresh, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = add();
        auto parsed = *download_core::DownloadId::parse(id);
        const fs::path destination = folder_ / ("planned" + std::to_string(n++) + ".bin");
        const fs::path partial = destination.string() + ".part";
        if (c.partial_bytes) write_file(partial, *c.partial_bytes);
        if (c.occupied) write_file(destination, 7);
        const std::vector<download_core::DownloadUnit> units{{0, 0, 500, 400}, {1, 500, 1000, 500}};
        ASSERT_TRUE(store_
                        ->run(persistence::save_plan, parsed, std::string_view("\"e\""),
                              std::int64_t{1000}, units)
                        .has_value());
        set_row(id, c.status,
                "destination = '" + destination.string() +
                    "', downloaded_bytes = 400, expected_size = 1000, " +
                    validators(c.etag ? std::optional<std::string>(c.etag) : std::nullopt));
        auto answer = call_id("retry_download", id);
        ASSERT_TRUE(answer.contains("answer")) << answer.dump();
        const auto stored = row(id);
        EXPECT_EQ(stored.queue_intent, c.want);
        const bool resumed = c.want == QueueIntent::Resume;
        EXPECT_EQ(store_->run(persistence::load_plan, parsed).value().has_value(), resumed);
        EXPECT_EQ(store_->run(persistence::is_segmented, parsed).value(), resumed);
        EXPECT_EQ(stored.downloaded_bytes, resumed ? 400 : 0);
        EXPECT_EQ(fs::exists(partial), resumed);
        // Someone else's file is never touched.
        if (c.occupied) EXPECT_EQ(fs::file_size(destination), 7u);
    }
}

// A stored plan whose units no longer tile the file is refused by every
// resume ("the download could not be resumed"), so a retry that continued
// it would meet that refusal after every retry: it starts over instead.
TEST_F(RetryTest, APlanThatNoLongerTilesTheFileStartsOver) {
    using Units = std::vector<download_core::DownloadUnit>;
    struct Case {
        const char* name;
        Units units;
    };
    const Case cases[] = {
        {"overlapping units", {{0, 0, 600, 400}, {1, 500, 1000, 500}}},
        {"a gap between units", {{0, 0, 400, 400}, {1, 500, 1000, 500}}},
        {"units past the total", {{0, 0, 500, 400}, {1, 500, 1200, 500}}},
        {"no unit at the start", {{0, 100, 500, 400}, {1, 500, 1000, 500}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = add();
        auto parsed = *download_core::DownloadId::parse(id);
        const fs::path destination = folder_ / ("tiles" + std::to_string(n++) + ".bin");
        const fs::path partial = destination.string() + ".part";
        write_file(partial, 400);
        ASSERT_TRUE(store_
                        ->run(persistence::save_plan, parsed, std::string_view("\"e\""),
                              std::int64_t{1000}, c.units)
                        .has_value());
        set_row(id, "interrupted",
                "destination = '" + destination.string() +
                    "', downloaded_bytes = 400, expected_size = 1000");
        auto answer = call_id("retry_download", id);
        ASSERT_TRUE(answer.contains("answer")) << answer.dump();
        EXPECT_EQ(row(id).queue_intent, QueueIntent::Fresh);
        EXPECT_FALSE(store_->run(persistence::load_plan, parsed).value().has_value());
        EXPECT_EQ(row(id).downloaded_bytes, 0);
    }
}

}  // namespace
}  // namespace control_test
