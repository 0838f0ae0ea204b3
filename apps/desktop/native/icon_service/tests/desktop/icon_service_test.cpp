// The icon command through the command bus, on the desktop's icon theme:
// real PNG files a real decoder reads, the size refusals, the cache, one
// extraction per key however many ask at once, and at most four at a time.
#include "icon_service/icon_service.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "command_bus/command_bus.hpp"
#include "file_icons/provider.hpp"
#include "platform_test/png_decode.hpp"
#include "runtime/runtime.hpp"
#include "test_support/forked_report.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The desktop's provider, watched: how often it is asked, how many at once,
// and when its answers came. It can be slowed down or made to fail.
class WatchedProvider final : public file_icons::IconProvider {
  public:
    // Neither field is atomic, so a test may change them only while no extraction is running.
    std::chrono::milliseconds delay{0};
    bool throws = false;

    // Each call is counted and recorded before it can throw, so requests() includes the
    // extractions that failed. The sleep between the two records widens the window in which calls
    // overlap.
    std::optional<std::vector<std::uint8_t>> icon_png(
        const file_icons::IconRequest& request) const override {
        const int now = ++running_;
        int seen = most_.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
        // this count is stored or another thread has stored one as high: with now at 3, seen at 2
        // and a rival storing 4, the reload gives 4 and the loop stops.
        while (now > seen && !most_.compare_exchange_weak(seen, now)) {
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request.extension + "@" + std::to_string(request.size));
        }
        std::this_thread::sleep_for(delay);
        // The count falls before the real icon is read, so the overlap measured is that of the
        // delay alone.
        --running_;
        {
            // Stamped before the icon is read or the error thrown, so the real end is later still.
            // A request made before this time was surely made during the extraction.
            std::lock_guard lock(mutex_);
            last_end_ = Clock::now();
        }
        if (throws) throw std::runtime_error("the theme broke");
        return real_.icon_png(request);
    }

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int most_at_once() const { return most_.load(); }
    Clock::time_point last_end() const {
        std::lock_guard lock(mutex_);
        return last_end_;
    }

  private:
    file_icons::ThemeIconProvider real_;
    // icon_png is const in the interface, so all it records must be mutable. The provider is
    // called from several threads, hence atomics for the counts and a mutex for the rest.
    mutable std::atomic<int> running_{0};
    mutable std::atomic<int> most_{0};
    mutable std::mutex mutex_;
    mutable std::vector<std::string> requests_;
    mutable Clock::time_point last_end_;
};

// Decoded bytes never outnumber the characters, so the text's size is room enough. No characters
// are ignored, so a line break fails like any other stray character, and a failure gives an empty
// vector.
std::vector<std::uint8_t> from_base64(const std::string& text) {
    std::vector<std::uint8_t> out(text.size());
    std::size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    out.resize(length);
    return out;
}

// The test framework builds a fresh fixture for each test, so each starts with an empty cache and
// a provider that has not been asked yet.
class IconServiceTest : public ::testing::Test {
  protected:
    IconServiceTest() {
        icon_service::register_commands(
            bus_, icon_service::new_icon_service(provider_, 256, rt_.executor()));
    }

    // Goes through JSON both ways, as a caller of the bus would. A refusal is wrapped under
    // "rejection", so a test can compare either outcome as one value.
    json icon(const std::string& filename, std::int64_t size) {
        const json args = {{"request", {{"filename", filename}, {"logicalSize", size}}}};
        auto answer = bus_.invoke("get_file_type_icon", args.dump());
        if (!answer)
            return {{"rejection", json::parse(command_bus::rejection_json(answer.error()))}};
        return json::parse(*answer);
    }

    // Declared first and so destroyed last: the bus, with the service its handler holds, goes
    // while the runtime still exists.
    runtime::Runtime rt_;
    std::shared_ptr<WatchedProvider> provider_ = std::make_shared<WatchedProvider>();
    command_bus::CommandBus bus_;
};

TEST_F(IconServiceTest, APdfAtSixteenIsAPngThatDecodes) {
    const auto answer = icon("Report.PDF", 16);
    ASSERT_TRUE(answer.is_object() && !answer.contains("rejection")) << answer.dump();
    // The key carries the extension in lower case, though the name has it in upper case.
    EXPECT_EQ(answer["key"], "pdf|16|windows");
    EXPECT_EQ(answer["format"], "png");
    EXPECT_EQ(answer["native"], true);
    const auto png = from_base64(answer["data"].get<std::string>());
    ASSERT_FALSE(png.empty());
    std::string error;
    const auto image = platform_test::decode_png(png, &error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->width, 16);
    EXPECT_EQ(image->height, 16);
}

TEST_F(IconServiceTest, SizesOtherThanTheFourAreRefusedBeforeTheNameIsRead) {
    const json refused = {{"code", "invalid_icon_size"}, {"message", "unsupported icon size"}};
    // The two large values are 2^32 + 16 and 2^32, whose low 32 bits are 16 and 0: a cut to 32
    // bits would let the first one pass as 16.
    for (std::int64_t size : {28LL, 0LL, -16LL, 64LL, 4'294'967'312LL, 4'294'967'296LL, 17LL})
        EXPECT_EQ(icon("a.pdf", size), json({{"rejection", refused}})) << size;
    // The refusal comes before the lookup, so the provider is not reached.
    EXPECT_TRUE(provider_->requests().empty());
    // A size that is no whole number never reaches the command.
    auto fraction =
        bus_.invoke("get_file_type_icon", R"({"request":{"filename":"a.pdf","logicalSize":16.0}})");
    ASSERT_FALSE(fraction);
    EXPECT_TRUE(std::holds_alternative<command_bus::Refusal>(fraction.error()));
}

TEST_F(IconServiceTest, EachKeyIsExtractedOnceAndCached) {
    const auto first = icon("a.pdf", 16);
    EXPECT_EQ(icon("B.Pdf", 16), first) << "one key, one answer";
    EXPECT_EQ(icon("c:\\x\\y.pdf?v=2", 16), first);
    EXPECT_EQ(icon("a.pdf", 20)["key"], "pdf|20|windows");
    EXPECT_EQ(icon("a.pdf", 24)["key"], "pdf|24|windows");
    EXPECT_EQ(icon("a.pdf", 32)["key"], "pdf|32|windows");
    // Six requests, four keys: the first three names share pdf at 16. The requests run one after
    // another, so the order of the list is fixed too.
    EXPECT_EQ(provider_->requests(),
              (std::vector<std::string>{"pdf@16", "pdf@20", "pdf@24", "pdf@32"}));
}

// An icon from the cache ends its lookup before any wait, the case in
// which asio's own use_future hands the end to its system executor, which
// starts two idle threads per processor for good. Waiting for it adds no
// thread. In a child, as that executor is one per process.
TEST(IconServiceThreads, AnIconFromTheCacheStartsNoThreads) {
    const auto end = test_support::run_in_child([](int) -> std::string {
        runtime::Runtime rt;
        command_bus::CommandBus bus;
        icon_service::register_commands(
            bus, icon_service::new_icon_service(std::make_shared<WatchedProvider>(), 256,
                                                rt.executor()));
        const std::string args = R"({"request":{"filename":"a.pdf","logicalSize":16}})";
        std::string report;
        if (!bus.invoke("get_file_type_icon", args)) report += "first refused; ";
        // Counted after the first request, which goes through the extraction, so the threads that
        // needs are in both counts and only the cached answer can make a difference.
        const auto before = test_support::threads_of_this_process();
        if (!bus.invoke("get_file_type_icon", args)) report += "second refused; ";
        const auto after = test_support::threads_of_this_process();
        if (after != before)
            report +=
                std::to_string(before) + " threads before, " + std::to_string(after) + " after";
        return report;
    });
    ASSERT_TRUE(end.waited);
    // An empty report alone proves little, as a child that crashed might leave one too, so the
    // exit status is checked as well.
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.status;
    EXPECT_EQ(end.report, "");
}

TEST_F(IconServiceTest, NoExtensionIsTheNoIconAnswerAndIsCachedToo) {
    // A leading dot, no dot at all, a dot with nothing after it, and a query that contains a
    // slash: each is expected to give an empty extension.
    for (const char* name : {".gitignore", "README", "file.", "dl/file.zip?path=a/b"}) {
        EXPECT_EQ(
            icon(name, 16),
            json({{"key", "|16|windows"}, {"format", "png"}, {"data", ""}, {"native", false}}))
            << name;
    }
    // The provider is asked even for an empty extension, but once: the other three names find the
    // answer under the same key.
    EXPECT_EQ(provider_->requests(), (std::vector<std::string>{"@16"}));
}

TEST_F(IconServiceTest, AFailedExtractionIsTheNoIconAnswer) {
    provider_->throws = true;
    EXPECT_EQ(
        icon("x.zip", 24),
        json({{"key", "zip|24|windows"}, {"format", "png"}, {"data", ""}, {"native", false}}));
    provider_->throws = false;
    // The provider would no longer throw, yet the first answer stands: a failure stays in the
    // cache under its key until it is evicted.
    EXPECT_EQ(icon("x.zip", 24)["native"], false) << "cached like an icon";
    EXPECT_EQ(provider_->requests().size(), 1u);
}

TEST_F(IconServiceTest, TenConcurrentRequestsForOneKeyAskTheProviderOnce) {
    // Long enough for all ten threads to ask before the extraction ends, which the time check
    // below confirms.
    provider_->delay = 400ms;
    constexpr int kRequests = 10;
    // Holds the threads back until all ten have started, so they ask at nearly the same moment.
    std::barrier start(kRequests);
    std::vector<json> answers(kRequests);
    std::vector<Clock::time_point> asked(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            asked[i] = Clock::now();
            // The names differ but the extension does not, so all ten share one key. Each thread
            // writes only its own element, and the vectors are read after the joins, so they need
            // no lock.
            answers[i] = icon("same" + std::to_string(i) + ".pdf", 16);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(provider_->requests(), (std::vector<std::string>{"pdf@16"}));
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_EQ(answers[i], answers[0]) << i;
        // Every request was made while the one extraction still ran, so none
        // of them could have found it cached.
        EXPECT_LT(asked[i], provider_->last_end()) << i;
    }
    EXPECT_EQ(answers[0]["native"], true);
}

// Ten different extensions give ten keys, so no request can share another's cell and only the
// permits hold them back.
TEST_F(IconServiceTest, AtMostFourExtractionsAtOnce) {
    provider_->delay = 150ms;
    const std::vector<std::string> types = {"pdf", "txt", "zip", "png", "mp3",
                                            "mp4", "iso", "exe", "gz",  "doc"};
    std::vector<std::thread> threads;
    for (const auto& type : types) threads.emplace_back([&, type] { icon("f." + type, 32); });
    for (auto& t : threads) t.join();
    // Extractions beyond the fourth wait their turn and are not dropped.
    EXPECT_EQ(provider_->requests().size(), types.size());
    // Equality rather than an upper bound: the test also fails if the extractions run one by one.
    EXPECT_EQ(provider_->most_at_once(), 4);
}

}  // namespace
