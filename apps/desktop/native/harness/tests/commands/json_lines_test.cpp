// The JSON-lines loop over the command bus, in process and through the
// tavrine_headless executable on a real database.
#include "harness/json_lines.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "listing/listing.hpp"
#include "persistence/creation.hpp"
#include "test_support/temp_dir.hpp"

namespace harness {
namespace {

using nlohmann::json;

std::vector<json> lines_of(const std::string& text) {
    std::vector<json> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
}

TEST(JsonLinesTest, AnswersRejectionsAndEventsOneLineEach) {
    auto events = std::make_shared<QueuedSink>();
    command_bus::CommandBus bus(events);
    bus.add_request<contract::DownloadIdRequest>(
        "pause_download",
        [&bus](contract::DownloadIdRequest request) -> command_bus::Result<std::nullptr_t> {
            if (request.id != "known") {
                return std::unexpected(
                    commands::CommandError::make("invalid_id", "invalid download id"));
            }
            bus.events().emit("download:update", R"({"id":"known"})");
            return nullptr;
        });
    std::istringstream in(
        "{\"cmd\":\"pause_download\",\"args\":{\"request\":{\"id\":\"known\"}},\"id\":7}\n"
        "\n"
        "{\"cmd\":\"pause_download\",\"args\":{\"request\":{\"id\":\"other\"}}}\n"
        "{\"cmd\":\"Pause_Download\",\"args\":{}}\n"
        "{\"cmd\":\"pause_download\"}\n"
        "not json\n"
        "{\"args\":{}}\n");
    std::ostringstream out;
    run(bus, *events, in, out);
    const auto lines = lines_of(out.str());
    ASSERT_EQ(lines.size(), 7u) << out.str();
    EXPECT_EQ(lines[0], json::parse(R"({"event":"download:update","payload":{"id":"known"}})"));
    EXPECT_EQ(lines[1], json::parse(R"({"id":7,"answer":null})"));
    EXPECT_EQ(
        lines[2],
        json::parse(R"({"rejection":{"code":"invalid_id","message":"invalid download id"}})"));
    EXPECT_TRUE(lines[3].at("rejection").is_string());
    EXPECT_TRUE(lines[4].at("rejection").is_string());
    EXPECT_TRUE(lines[5].at("rejection").is_string());
    EXPECT_TRUE(lines[6].at("rejection").is_string());
}

// A caller matches answers to calls by the id it sent: every number comes
// back as it was written.
TEST(JsonLinesTest, EchoesEveryNumericIdAsSent) {
    auto events = std::make_shared<QueuedSink>();
    command_bus::CommandBus bus(events);
    bus.add_plain("ping", [] { return command_bus::Result<std::nullptr_t>(nullptr); });
    for (const char* id : {"7", "-3", "2.5", "18446744073709551615", "\"a\""}) {
        const auto answer = answer_line(bus, std::string(R"({"cmd":"ping","id":)") + id + "}");
        EXPECT_EQ(json::parse(answer),
                  json::parse(std::string(R"({"answer":null,"id":)") + id + "}"))
            << answer;
    }
}

// Output that notes a flush arriving while an answer is half written: it
// holds every write for a moment so that such a flush can land.
class WatchedOutput final : public std::streambuf {
  public:
    bool flushed_inside_write() {
        std::lock_guard lock(mutex_);
        return flushed_inside_;
    }
    bool writing() {
        std::lock_guard lock(mutex_);
        return writing_;
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

  protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::unique_lock lock(mutex_);
        writing_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::milliseconds(500), [this] { return flushed_inside_; });
        text_.append(s, static_cast<std::size_t>(n));
        writing_ = false;
        return n;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }
    int sync() override {
        std::lock_guard lock(mutex_);
        if (writing_) flushed_inside_ = true;
        changed_.notify_all();
        return 0;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool writing_ = false;
    bool flushed_inside_ = false;
    std::string text_;
};

// Input that hands out one line per read; the second comes only once the
// first line's answer is being written.
class PacedInput final : public std::streambuf {
  public:
    PacedInput(std::vector<std::string> lines, WatchedOutput& out)
        : lines_(std::move(lines)), out_(out) {}

  protected:
    int_type underflow() override {
        if (next_ == lines_.size()) return traits_type::eof();
        if (next_ > 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!out_.writing() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto& line = lines_[next_++];
        setg(line.data(), line.data(), line.data() + line.size());
        return traits_type::to_int_type(line.front());
    }

  private:
    std::vector<std::string> lines_;
    std::size_t next_ = 0;
    WatchedOutput& out_;
};

// Standard input is tied to standard output: reading the next line must
// not flush the output while another thread is writing an answer into it
// (that doubled or dropped lines).
TEST(JsonLinesTest, ReadingTheNextLineDoesNotFlushAHalfWrittenAnswer) {
    auto events = std::make_shared<QueuedSink>();
    command_bus::CommandBus bus(events);
    bus.add_plain("ping", [] { return command_bus::Result<std::nullptr_t>(nullptr); });
    WatchedOutput watched;
    std::ostream out(&watched);
    PacedInput paced({"{\"cmd\":\"ping\",\"id\":1,\"async\":true}\n", "\n"}, watched);
    std::istream in(&paced);
    in.tie(&out);
    run(bus, *events, in, out, true);
    EXPECT_FALSE(watched.flushed_inside_write());
    const auto lines = lines_of(watched.text());
    ASSERT_EQ(lines.size(), 1u) << watched.text();
    EXPECT_EQ(lines[0], json::parse(R"({"id":1,"answer":null})"));
}

// Output that keeps what is written to it, from any thread; `written`
// sees each piece first.
class KeptOutput : public std::streambuf {
  public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

  protected:
    // Called with the output's lock held.
    virtual void written(std::string_view) {}
    // Called before the lock is taken.
    virtual void arriving(std::string_view) {}
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const std::string_view piece(s, static_cast<std::size_t>(n));
        arriving(piece);
        std::lock_guard lock(mutex_);
        written(piece);
        text_.append(piece);
        return n;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }
    std::mutex mutex_;
    std::string text_;
};

// Output that, while the line of answer 1 is written (the output held),
// pushes two events a moment apart: the live writer picks the first up
// and waits for the output meanwhile.
class EventsDuringAnAnswer final : public KeptOutput {
  public:
    explicit EventsDuringAnAnswer(QueuedSink& events) : events_(events) {}

  protected:
    void arriving(std::string_view piece) override {
        if (piece.starts_with("{\"id\":1,")) {
            events_.emit("download:update", R"({"n":1})");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            events_.emit("download:update", R"({"n":2})");
        }
    }

  private:
    QueuedSink& events_;
};

// Events come out in the order they were pushed, whichever thread writes
// them.
TEST(JsonLinesTest, LiveEventsKeepTheirOrderBesideAnswers) {
    int reordered = 0;
    for (int round = 0; round < 20; ++round) {
        auto events = std::make_shared<QueuedSink>();
        command_bus::CommandBus bus(events);
        bus.add_plain("ping", [] { return command_bus::Result<std::nullptr_t>(nullptr); });
        EventsDuringAnAnswer watched(*events);
        std::ostream out(&watched);
        std::istringstream in("{\"cmd\":\"ping\",\"id\":1}\n{\"cmd\":\"ping\",\"id\":2}\n");
        run(bus, *events, in, out, true);
        std::vector<int> order;
        for (const auto& line : lines_of(watched.text()))
            if (line.contains("event")) order.push_back(line["payload"]["n"].get<int>());
        ASSERT_EQ(order.size(), 2u) << watched.text();
        if (order != std::vector<int>{1, 2}) ++reordered;
    }
    EXPECT_EQ(reordered, 0);
}

// Output that keeps its text and counts the writes that carry an event.
class CountingOutput final : public KeptOutput {
  public:
    int event_writes() {
        std::lock_guard lock(mutex_);
        return event_writes_;
    }
    std::size_t events() {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (auto at = text_.find("\"event\""); at != std::string::npos;
             at = text_.find("\"event\"", at + 1))
            ++n;
        return n;
    }

  protected:
    void written(std::string_view piece) override {
        if (piece.find("\"event\"") != std::string_view::npos) ++event_writes_;
    }

  private:
    int event_writes_ = 0;
};

// Input of one line, then held open until `done` says so (or 10 s pass).
class HeldInput final : public std::streambuf {
  public:
    HeldInput(std::string line, std::function<bool()> done)
        : line_(std::move(line)), done_(std::move(done)) {}

  protected:
    int_type underflow() override {
        if (!given_) {
            given_ = true;
            setg(line_.data(), line_.data(), line_.data() + line_.size());
            return traits_type::to_int_type(line_.front());
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done_() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return traits_type::eof();
    }

  private:
    std::string line_;
    std::function<bool()> done_;
    bool given_ = false;
};

// Events that several threads push while no command runs go out in
// bursts, each in one write: every one of them, whole, and each thread's
// in the order it pushed them.
TEST(JsonLinesTest, LiveEventsGoOutInBurstsAllOfThemInOrder) {
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    auto events = std::make_shared<QueuedSink>();
    command_bus::CommandBus bus(events);
    bus.add_plain("ping", [] { return command_bus::Result<std::nullptr_t>(nullptr); });
    CountingOutput watched;
    std::ostream out(&watched);
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
        pushers.emplace_back([&events, t] {
            for (int n = 0; n < kEach; ++n) {
                events->emit("download:update",
                             R"({"t":)" + std::to_string(t) + R"(,"n":)" + std::to_string(n) + "}");
                // Now and then a pause longer than a burst's gathering.
                if (n % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    HeldInput held("{\"cmd\":\"ping\",\"id\":1}\n", [&watched] {
        return watched.events() == static_cast<std::size_t>(kThreads * kEach);
    });
    std::istream in(&held);
    run(bus, *events, in, out, true);
    for (auto& pusher : pushers) pusher.join();
    std::vector<int> next(kThreads, 0);
    int answers = 0;
    for (const auto& line : lines_of(watched.text())) {
        if (!line.contains("event")) {
            EXPECT_EQ(line, json::parse(R"({"id":1,"answer":null})"));
            ++answers;
            continue;
        }
        const int t = line["payload"]["t"].get<int>();
        EXPECT_EQ(line["payload"]["n"].get<int>(), next[t]) << "thread " << t;
        next[t] = line["payload"]["n"].get<int>() + 1;
    }
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
    // One write per burst, not one per event.
    EXPECT_LT(watched.event_writes(), kThreads * kEach / 10);
}

// Before the process ends or is replaced, a flush hands on every event
// pushed before it, without waiting out the burst's gathering.
TEST(JsonLinesTest, AFlushWritesEveryEventPushedBeforeIt) {
    auto events = std::make_shared<QueuedSink>();
    command_bus::CommandBus bus(events);
    bus.add_plain("ping", [] { return command_bus::Result<std::nullptr_t>(nullptr); });
    CountingOutput watched;
    std::ostream out(&watched);
    std::atomic<bool> finished{false};
    HeldInput held("{\"cmd\":\"ping\",\"id\":1}\n", [&finished] { return finished.load(); });
    std::istream in(&held);
    std::thread loop([&] { run(bus, *events, in, out, true); });
    // The loop runs (and its writer with it) once the ping is answered.
    for (int i = 0; i < 10'000 && watched.text().find("answer") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    constexpr std::size_t kPushes = 50;
    std::vector<std::size_t> seen;
    for (std::size_t n = 1; n <= kPushes; ++n) {
        events->emit("download:update", R"({"n":)" + std::to_string(n) + "}");
        events->flush();
        seen.push_back(watched.events());
    }
    finished = true;
    loop.join();
    for (std::size_t n = 1; n <= kPushes; ++n) EXPECT_EQ(seen[n - 1], n) << "after push " << n;
    // Without a live writer a flush does not wait: the next answer writes.
    QueuedSink quiet;
    quiet.emit("download:update", "{}");
    const auto before = std::chrono::steady_clock::now();
    quiet.flush();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
}

// The mappings of exactly a thread stack's default size: the stacks the
// process's threads hold, ended or not, until they are joined or detached.
int stack_mappings() {
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return -1;
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int count = 0;
    while (std::getline(maps, line)) {
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        const auto from = std::stoull(line.substr(0, dash), nullptr, 16);
        const auto to = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
        if (to - from == size) ++count;
    }
    return count;
}

// Every "async" line gets a thread of its own; once it has answered, its
// stack must go back at once, not when the input ends: a long session
// sends thousands of such lines, and each stack held is megabytes.
TEST(JsonLinesTest, AsyncLinesThatHaveAnsweredHoldNoThreadStacks) {
    constexpr int kLines = 200;
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "not live");
        auto events = std::make_shared<QueuedSink>();
        command_bus::CommandBus bus(events);
        std::atomic<int> answered{0};
        bus.add_plain("tick", [&answered] {
            ++answered;
            return command_bus::Result<std::nullptr_t>(nullptr);
        });
        int grown = -1;
        const int before = stack_mappings();
        bus.add_plain("grown", [&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (answered.load() < kLines && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Time for the last threads to end after their answers.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            grown = stack_mappings() - before;
            return command_bus::Result<std::nullptr_t>(nullptr);
        });
        std::string input;
        for (int i = 0; i < kLines; ++i) input += "{\"cmd\":\"tick\",\"async\":true}\n";
        input += "{\"cmd\":\"grown\"}\n";
        std::istringstream in(input);
        std::ostringstream out;
        run(bus, *events, in, out, live);
        EXPECT_EQ(answered.load(), kLines);
        ASSERT_GE(before, 0);
        // The C library keeps a few ended threads' stacks for reuse.
        EXPECT_LT(grown, 20);
    }
}

TEST(HeadlessExecutableTest, ListsASeededDatabase) {
    test_support::TempDir temp;
    const auto db = temp.path() / "downloads.db";
    {
        auto store = persistence::open_database(db);
        ASSERT_TRUE(store.has_value());
        download_core::DownloadRecord record(download_core::DownloadId::generate(),
                                             whatwg::parse("https://example.com/a.mp3").value());
        record.display_name = "a.mp3";
        ASSERT_TRUE(store->run(persistence::insert_download, record).has_value());
    }
    const auto input = temp.path() / "in.jsonl";
    const auto output = temp.path() / "out.jsonl";
    std::ofstream(input)
        << "{\"cmd\":\"list_downloads\",\"args\":{}}\n"
        << "{\"cmd\":\"get_download_details\",\"args\":{\"request\":{\"id\":\"x\"}}}\n"
        << "{\"cmd\":\"LIST_DOWNLOADS\"}\n";
    const std::string command = std::string(TAVRINE_HEADLESS) + " --db '" + db.string() + "' < '" +
                                input.string() + "' > '" + output.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    const auto lines = lines_of(text.str());
    ASSERT_EQ(lines.size(), 3u) << text.str();
    ASSERT_EQ(lines[0].at("answer").size(), 1u);
    EXPECT_EQ(lines[0].at("answer")[0].at("displayName"), "a.mp3");
    EXPECT_EQ(lines[0].at("answer")[0].at("presentationKind"), "audio");
    EXPECT_EQ(lines[1].at("rejection").at("code"), "invalid_id");
    EXPECT_TRUE(lines[2].at("rejection").is_string());
}

}  // namespace
}  // namespace harness
