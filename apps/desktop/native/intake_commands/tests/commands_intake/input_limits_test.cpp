// Inputs no rule of a command bounded, through the tavrine_headless
// process: an address longer than 64 KiB (it would be stored and sent in
// every listing), a rename mask longer than 4 KiB (the preview renders it on
// the caller's thread), and a scheduled instant past what the interface's
// numbers hold exactly. Each is refused with a command error.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "headless_process.hpp"
#include "test_support/temp_dir.hpp"

namespace intake_test {
namespace {

// Handed to the process as --clock-ms, so its idea of now is this one value and a time in a
// request is judged the same on every run.
constexpr std::int64_t kNow = 1'800'000'000'000;
// The limit is inclusive: 65536 bytes are stored, 65537 are refused.
constexpr std::size_t kLongestAddress = 65'536;
// Inclusive as well: a mask of 4096 bytes is previewed, one of 4097 is refused.
constexpr std::size_t kLongestMask = 4096;

// GoogleTest builds a new fixture for each test, so each one starts with an empty directory, a new
// database and its own process.
class InputLimits : public ::testing::Test {
  protected:
    void SetUp() override {
        process_.emplace(std::vector<std::string>{"--db", (temp_.path() / "downloads.db").string(),
                                                  "--folder", temp_.path().string(), "--clock-ms",
                                                  std::to_string(kNow)});
        // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
        // process_ without checking it again.
        ASSERT_TRUE(process_->started());
    }

    // An address of exactly `size` bytes.
    static std::string address(std::size_t size) {
        // size must be no smaller than the 19-byte prefix, because the subtraction is unsigned and
        // would wrap. For 65536 it appends 65517 letters.
        const std::string prefix = "http://127.0.0.1:9/";
        return prefix + std::string(size - prefix.size(), 'a');
    }

    // Declared before process_ and therefore destroyed after it: the process object is gone before
    // the directory holding its database.
    test_support::TempDir temp_;
    std::optional<HeadlessProcess> process_;
};

TEST_F(InputLimits, AnAddressOver64KiBIsRefusedWhereverItIsGiven) {
    const json too_long = rejection("url_too_long", "the URL is longer than 65536 bytes");
    const std::string longest = address(kLongestAddress);
    const std::string over = address(kLongestAddress + 1);

    EXPECT_EQ(process_->call("create_queued_download", {{"request", {{"url", over}}}})["rejection"],
              too_long);
    // In a batch the long address costs only its own row: the command still answers, with one
    // outcome per candidate in request order.
    auto batch =
        process_->call("create_queued_downloads",
                       {{"request",
                         {{"candidates", {candidate("long", over), candidate("fits", longest)}},
                          {"renameMask", nullptr},
                          {"intent", "addOnly"}}}});
    ASSERT_TRUE(batch.contains("answer")) << batch.dump().substr(0, 300);
    EXPECT_EQ(batch["answer"][0]["outcome"], "rejected");
    EXPECT_EQ(batch["answer"][0]["error"], too_long);
    EXPECT_EQ(batch["answer"][1]["outcome"], "accepted");
    EXPECT_EQ(process_->call("probe_url", {{"request", {{"url", over}}}})["rejection"], too_long);

    // Only the one that fits was stored.
    auto listed = process_->call("list_downloads");
    ASSERT_TRUE(listed.contains("answer")) << listed.dump().substr(0, 300);
    ASSERT_EQ(listed["answer"].size(), 1u);
    // The full length coming back shows that an address at the limit is neither cut when stored
    // nor when listed.
    EXPECT_EQ(listed["answer"][0]["displayUrl"].get<std::string>().size(), kLongestAddress);
}

TEST_F(InputLimits, ARenameMaskOver4KiBIsRefused) {
    const json too_long = rejection("invalid_rename_mask", "the rename mask is too long");
    const std::string longest(kLongestMask, 'n');
    auto fits = process_->call(
        "preview_rename",
        {{"request",
          {{"mask", longest}, {"candidates", {candidate("a", "http://127.0.0.1:9/a.zip")}}}}});
    ASSERT_TRUE(fits.contains("answer")) << fits.dump().substr(0, 300);
    // One byte over pins the boundary, ten million shows that a huge mask gets the same plain
    // refusal. Both are spelled as std::size_t because a braced list must deduce to one type.
    for (const std::size_t size : {kLongestMask + 1, std::size_t{10'000'000}}) {
        SCOPED_TRACE(size);
        const std::string mask(size, 'n');
        EXPECT_EQ(
            process_->call(
                "preview_rename",
                {{"request",
                  {{"mask", mask},
                   {"candidates", {candidate("a", "http://127.0.0.1:9/a.zip")}}}}})["rejection"],
            too_long);
        // The mask belongs to the request as a whole, so here the entire batch is rejected, unlike
        // a long address, which rejects one row.
        EXPECT_EQ(process_->call("create_queued_downloads",
                                 {{"request",
                                   {{"candidates", {candidate("a", "http://127.0.0.1:9/a.zip")}},
                                    {"renameMask", mask},
                                    {"intent", "addOnly"}}}})["rejection"],
                  too_long);
    }
}

TEST_F(InputLimits, AnInstantPastTheInterfacesExactNumbersIsRefused) {
    // A real download is needed first, so that the refusals below can only be about the time and
    // not about an unknown id.
    auto added = process_->call("create_queued_downloads",
                                {{"request",
                                  {{"candidates", {candidate("a", "http://127.0.0.1:9/a.zip")}},
                                   {"renameMask", nullptr},
                                   {"intent", "addOnly"}}}});
    const std::string id = added["answer"][0]["download"]["id"];
    // 2^53 - 1 = 9007199254740991. A double holds every whole number up to here exactly; from 2^53
    // on, neighbours start to share one value.
    const std::int64_t largest_exact = (std::int64_t{1} << 53) - 1;
    const json too_far = rejection("schedule_out_of_range", "that time is too far in the future");
    // The first instant past the bound and the last one the type can hold.
    for (const std::int64_t at : {largest_exact + 1, std::numeric_limits<std::int64_t>::max()}) {
        SCOPED_TRACE(at);
        EXPECT_EQ(process_->call("schedule_download",
                                 {{"request", {{"id", id}, {"at", at}}}})["rejection"],
                  too_far);
        EXPECT_EQ(process_->call("schedule_downloads",
                                 {{"request", {{"ids", {id}}, {"at", at}}}})["rejection"],
                  too_far);
    }
    // The same download then takes the largest allowed instant, so the refusals left it
    // schedulable and the bound itself is included.
    auto accepted =
        process_->call("schedule_download", {{"request", {{"id", id}, {"at", largest_exact}}}});
    ASSERT_TRUE(accepted.contains("answer")) << accepted.dump();
    EXPECT_EQ(accepted["answer"]["scheduledStartAt"], largest_exact);
}

}  // namespace
}  // namespace intake_test
