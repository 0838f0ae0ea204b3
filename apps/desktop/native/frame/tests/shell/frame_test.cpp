// The frame without a window: the GLib loop's jobs, its signals and its
// quit; the exit that runs once; managed values; and the door for command
// calls (inline on the loop's thread, the rest off it, unknown names
// refused as plain text).
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <csignal>
#include <future>
#include <thread>
#include <vector>

#include "frame/app.hpp"
#include "platform/event_loop.hpp"

namespace {

using namespace std::chrono_literals;

TEST(EventLoop, JobsRunInOrderOnTheLoopsThreadUntilTheQuit) {
    platform::EventLoop loop;
    std::vector<int> ran;
    std::vector<bool> on_loop;
    std::thread::id loop_thread;
    // Posted from other threads before and while it runs.
    std::thread early([&] {
        for (int i = 0; i < 3; ++i) loop.post([&, i] { ran.push_back(i); });
    });
    // Joining here fixes the order: 0, 1 and 2 are queued ahead of the next job.
    early.join();
    loop.post([&] {
        loop_thread = std::this_thread::get_id();
        on_loop.push_back(loop.on_loop_thread());
        // The loop's thread waits in the join while the other thread posts 3, quits and posts 99.
        // So 3 is still pending when the quit comes and must run, while 99 must not. The join also
        // keeps the two writes to on_loop apart, which have no lock.
        std::thread([&] {
            on_loop.push_back(loop.on_loop_thread());
            loop.post([&] { ran.push_back(3); });
            loop.quit();
            loop.post([&] { ran.push_back(99); });  // after the quit: never runs
        }).join();
    });
    loop.run();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(loop_thread, std::this_thread::get_id());
    EXPECT_EQ(on_loop, (std::vector<bool>{true, false}));
    // The same thread stops counting as the loop's once run has returned.
    EXPECT_FALSE(loop.on_loop_thread());
}

TEST(EventLoop, ASignalRunsItsHandlerOnTheLoopsThread) {
    platform::EventLoop loop;
    // A signal the loop does not take is reported by false.
    EXPECT_FALSE(loop.on_signal(SIGSEGV, [] {}));
    int heard = 0;
    bool on_loop = false;
    // An ASSERT, because raising SIGUSR1 without a handler would by default end the whole test
    // process.
    ASSERT_TRUE(loop.on_signal(SIGUSR1, [&] {
        ++heard;
        on_loop = loop.on_loop_thread();
        loop.quit();
    }));
    // Raised from a job, so the signal arrives while the loop runs; the handler's quit is what
    // lets run return.
    loop.post([] { ::raise(SIGUSR1); });
    loop.run();
    EXPECT_EQ(heard, 1);
    EXPECT_TRUE(on_loop);
}

// Keeps each event as its name, a space and its payload. The vector has no lock, so emit from one
// thread at a time.
class RecordingSink final : public command_bus::EventSink {
  public:
    void emit(std::string_view event, std::string payload) override {
        events.emplace_back(std::string(event) + " " + payload);
    }
    std::vector<std::string> events;
};

TEST(App, TheExitEventRunsOnceThenTheLoopEnds) {
    frame::App app({.version = "1.0.2"});
    std::vector<int> exits;
    app.set_run_event_handler([&](frame::App& running, frame::RunEvent& event) {
        EXPECT_TRUE(running.loop().on_loop_thread());
        if (event.kind == frame::RunEvent::Kind::Exit) exits.push_back(event.exit_code);
    });
    // Both requests are made while the loop's thread is held in the join, so the second comes
    // before the Exit job has run. It must still change nothing: 3 is both the code delivered and
    // the code returned.
    const int code = app.run([](frame::App& running) {
        std::thread([&running] {
            running.request_exit(3);
            running.request_exit(5);
        }).join();
    });
    EXPECT_EQ(code, 3);
    EXPECT_EQ(exits, std::vector<int>{3});
}

TEST(App, ManagedValuesAreRegisteredOncePerType) {
    frame::App app({});
    EXPECT_EQ(app.try_state<int>(), nullptr);
    EXPECT_TRUE(app.manage(std::make_shared<int>(7)));
    // The refused 8 is dropped and the registered 7 stays.
    EXPECT_FALSE(app.manage(std::make_shared<int>(8)));
    EXPECT_EQ(*app.state<int>(), 7);
    EXPECT_TRUE(app.manage(std::make_shared<const std::string>("x")));
    EXPECT_EQ(*app.state<const std::string>(), "x");
    // One value per type, whether it is asked for as const or not.
    EXPECT_EQ(app.try_state<std::string>(), app.try_state<const std::string>());
}

TEST(App, EventsGoToTheTargetInForce) {
    frame::App app({});
    app.events()->emit("download:update", "{}");  // no target: dropped
    auto sink = std::make_shared<RecordingSink>();
    app.events()->set_target(sink);
    app.events()->emit("download:update", "{\"id\":1}");
    app.events()->emit("update:notice", "{\"id\":2}");
    // A null target detaches the sink, so the next event is dropped and only the two in between
    // are recorded.
    app.events()->set_target(nullptr);
    app.events()->emit("download:update", "{}");
    EXPECT_EQ(sink->events,
              (std::vector<std::string>{"download:update {\"id\":1}", "update:notice {\"id\":2}"}));
}

TEST(App, CallsRunInlineOnTheLoopOrAsJobsOffItAndUnknownNamesAreRefused) {
    frame::App app({});
    auto bus = std::make_shared<command_bus::CommandBus>();
    // A promise can be set only once, so the body of task_one must run a single time: the first
    // call to it has to be refused before reaching the body.
    std::promise<bool> task_on_loop;
    bool inline_on_loop = false;
    bus->add_plain("inline_one", [&]() -> command_bus::Result<std::nullptr_t> {
        inline_on_loop = app.loop().on_loop_thread();
        return nullptr;
    });
    bus->add_plain("task_one", [&]() -> command_bus::Result<std::string> {
        task_on_loop.set_value(app.loop().on_loop_thread());
        return std::string("done");
    });
    bus->add_plain("throws", []() -> command_bus::Result<std::nullptr_t> {
        throw std::runtime_error("broken");
    });
    std::vector<std::pair<std::string, std::string>> answers;
    std::mutex mutex;
    auto call = [&](std::string name, std::string args = {}) {
        // The responder holds its own copy of the name, as it may run on a pool thread after this
        // lambda has returned.
        frame::Call c{name, std::move(args), [&, name](command_bus::Answer answer) {
                          std::lock_guard lock(mutex);
                          answers.emplace_back(
                              name, answer ? *answer : command_bus::rejection_json(answer.error()));
                      }};
        frame::handle_call(app, std::move(c));
    };
    app.run([&](frame::App&) {
        // Answered on the spot with a refusal, which makes it answers[0].
        call("task_one");  // before the commands exist
        app.set_commands(bus, {"inline_one"});
        call("inline_one", "{\"ignored\":1}");
        // Answered before handle_call returned: it ran right here.
        EXPECT_EQ(answers.size(), 2u);
        // From here on pool threads may append to answers, so reading it needs the mutex.
        call("task_one");
        // Differs from a registered name only in case, and is refused as unknown.
        call("Task_one");
        call("throws");
        // Waits on a thread of its own so that the loop stays free. Once task_one has reported, it
        // polls at most 500 times 10 ms, about 5 seconds, then exits anyway: a lost answer fails
        // the count below.
        std::thread([&] {
            EXPECT_FALSE(task_on_loop.get_future().get());
            for (int i = 0; i < 500; ++i) {
                {
                    std::lock_guard lock(mutex);
                    if (answers.size() == 5) break;
                }
                std::this_thread::sleep_for(10ms);
            }
            app.request_exit(0);
        }).detach();
    });
    EXPECT_TRUE(inline_on_loop);
    std::lock_guard lock(mutex);
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[0].first, "task_one");
    EXPECT_EQ(answers[0].second,
              "\"the command task_one cannot run before the application has started\"");
    EXPECT_EQ(answers[1], (std::pair<std::string, std::string>{"inline_one", "null"}));
    // The last three answers may come in any order, so they are looked up by name. Skipping the
    // first two keeps the early refusal of task_one from taking the key of its later answer.
    std::map<std::string, std::string> rest(answers.begin() + 2, answers.end());
    EXPECT_EQ(rest["task_one"], "\"done\"");
    EXPECT_EQ(rest["Task_one"], command_bus::rejection_json(command_bus::Refusal{
                                    command_bus::unknown_command_text("Task_one")}));
    EXPECT_EQ(rest["throws"], "\"the command throws ended unexpectedly\"");
}

TEST(App, CallsThatWaitForTheBlockingPoolAreAnsweredHoweverManyComeAtOnce) {
    frame::App app({});
    auto bus = std::make_shared<command_bus::CommandBus>();
    // As a creation or an intake check does: the body waits for a step it
    // hands to the runtime's blocking pool. The wait is bounded so that a
    // starved pool still lets the test end.
    bus->add_plain("nests", [&app]() -> command_bus::Result<std::string> {
        // Shared with the step, which may still run after the body has given up waiting and
        // returned.
        auto step = std::make_shared<std::promise<void>>();
        auto done = step->get_future();
        asio::post(app.runtime().blocking_executor(), [step] { step->set_value(); });
        if (done.wait_for(2s) != std::future_status::ready) return std::string("starved");
        return std::string("done");
    });
    // More at once than the blocking pool has threads.
    constexpr int kCalls = 40;
    std::atomic<int> answered{0};
    std::atomic<int> done{0};
    app.run([&](frame::App&) {
        app.set_commands(bus, {});
        for (int i = 0; i < kCalls; ++i) {
            // done is raised before answered, so once answered reaches 40 the value of done is
            // final.
            frame::handle_call(app, frame::Call{"nests", {}, [&](command_bus::Answer answer) {
                                                    if (answer && *answer == "\"done\"") ++done;
                                                    ++answered;
                                                }});
        }
        std::thread([&] {
            // Allows about 30 seconds. Even if every step starved, 40 calls on 16 threads would
            // take three rounds of 2 seconds, so all could still answer.
            for (int i = 0; i < 3000 && answered.load() < kCalls; ++i)
                std::this_thread::sleep_for(10ms);
            app.request_exit(0);
        }).detach();
    });
    // A starved call counts as answered but not as done, so it shows up here as a shortfall.
    EXPECT_EQ(done.load(), kCalls);
}

}  // namespace
