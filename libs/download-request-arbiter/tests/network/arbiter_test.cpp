/*
 * Checks limits, queue order and cancellation by starting acquisitions as tasks on one io_context
 * and settling it between steps. A granted permit lives in its task's value, so resetting that
 * value releases it and lets the arbiter pick the next waiter. The tests rely on acquisitions
 * joining the queue in the order they are started.
 */
#include "download_request_arbiter/arbiter.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <string_view>
#include <vector>

#include "download_core/source_url.hpp"
#include "runtime/control.hpp"
#include "runtime_test/drive.hpp"

namespace {

namespace arb = download_request_arbiter;
using download_core::AuthorityKey;
using drive::settle;
using drive::start;

// The parse result is dereferenced unchecked, so pass only URLs that parse.
AuthorityKey key(std::string_view url) {
    return download_core::authority_key(*download_core::parse_source_url(url));
}

struct Arbiter : ::testing::Test {
    asio::io_context io;

    auto acquire(const std::shared_ptr<arb::RequestArbiter>& arbiter, std::string_view url) {
        return start(io, arb::acquire(arbiter, key(url)));
    }
    // Three layers: the task has ended, it produced a result, and that result contains a permit.
    // Without limits the first two hold and the last does not.
    static bool holds(const auto& task) {
        return task->done && task->value && task->value->has_value();
    }
};

TEST_F(Arbiter, WithoutLimitsEveryAcquisitionCompletesAtOnceWithoutAPermit) {
    auto arbiter = arb::new_state();
    std::vector<std::shared_ptr<drive::TaskState<std::optional<arb::RequestPermit>>>> tasks;
    for (int i = 0; i < 20; ++i) tasks.push_back(acquire(arbiter, "https://one.example/file"));
    settle(io);
    for (auto& t : tasks) {
        // The outer value must be set while the inner one is empty, which tells completion without
        // a permit from a failure.
        ASSERT_TRUE(t->done && t->value);
        EXPECT_FALSE(t->value->has_value());
    }
    EXPECT_EQ(arb::waiting(*arbiter), 0u);
}

TEST_F(Arbiter, ASecondRequestToOneServerWaitsUntilTheFirstPermitIsDropped) {
    // No global limit, one request per authority. Host, port and scheme each make a separate
    // authority, so four of the six acquisitions are granted at once.
    auto arbiter = arb::new_state_with_limits(0, 1);
    auto first = acquire(arbiter, "https://one.example/a");
    auto second = acquire(arbiter, "https://one.example/b");
    auto other_host = acquire(arbiter, "https://two.example/a");
    auto other_port = acquire(arbiter, "https://one.example:8443/a");
    auto other_scheme = acquire(arbiter, "http://one.example/a");
    auto default_port = acquire(arbiter, "https://one.example:443/c");
    settle(io);
    EXPECT_TRUE(holds(first));
    EXPECT_FALSE(second->done);
    EXPECT_TRUE(holds(other_host));
    EXPECT_TRUE(holds(other_port));
    EXPECT_TRUE(holds(other_scheme));
    EXPECT_FALSE(default_port->done);  // port 443 is the same authority

    // The count for this authority goes from 1 to 0 and back to 1 within the release: second is
    // older than default_port and takes the slot.
    first->value.reset();  // drop the first permit
    settle(io);
    EXPECT_TRUE(holds(second));
    EXPECT_FALSE(default_port->done);
    second->value.reset();
    settle(io);
    EXPECT_TRUE(holds(default_port));
    // The permit was acquired for port 443 and path /c, yet its authority equals that of the bare
    // URL.
    EXPECT_EQ((*default_port->value)->authority(), key("https://one.example/"));
}

TEST_F(Arbiter, UnderAGlobalLimitTheOldestWaiterIsGrantedWhateverItsHost) {
    auto arbiter = arb::new_state_with_limits(1, 0);
    auto first = acquire(arbiter, "https://one.example/");
    auto second = acquire(arbiter, "https://two.example/");
    auto third = acquire(arbiter, "https://one.example/");
    settle(io);
    EXPECT_TRUE(holds(first));
    EXPECT_EQ(arb::waiting(*arbiter), 2u);
    // Third asks for the same host as the released permit, but second arrived earlier and takes
    // the only slot.
    first->value.reset();
    settle(io);
    EXPECT_TRUE(holds(second));
    EXPECT_FALSE(third->done);
    EXPECT_EQ(arb::in_flight(*arbiter), 1u);
}

TEST_F(Arbiter, AWaiterHeldBackByItsOwnServerDoesNotBlockOthers) {
    auto arbiter = arb::new_state_with_limits(2, 1);
    auto a = acquire(arbiter, "https://one.example/");
    auto b = acquire(arbiter, "https://one.example/");    // held by its server
    auto c = acquire(arbiter, "https://two.example/");    // passes b
    auto d = acquire(arbiter, "https://three.example/");  // global limit reached
    // a and c bring the global count to 2. b is skipped because its authority is at 1 of 1, and d
    // stops at the global test.
    settle(io);
    EXPECT_TRUE(holds(a));
    EXPECT_FALSE(b->done);
    EXPECT_TRUE(holds(c));
    EXPECT_FALSE(d->done);
    c->value.reset();  // b still cannot go: d is the oldest that can
    settle(io);
    EXPECT_FALSE(b->done);
    EXPECT_TRUE(holds(d));
    // Lowers the count of b's authority to 0 and the global count from 2 to 1, so b now passes
    // both tests.
    a->value.reset();
    settle(io);
    EXPECT_TRUE(holds(b));
}

TEST_F(Arbiter, AbandonedWaitersLeaveAndReturnAGrantThatRacedTheirCancellation) {
    auto arbiter = arb::new_state_with_limits(1, 0);
    auto first = acquire(arbiter, "https://one.example/");
    auto second = acquire(arbiter, "https://one.example/");
    auto third = acquire(arbiter, "https://one.example/");
    auto fourth = acquire(arbiter, "https://one.example/");
    settle(io);

    fourth->abandon();  // still queued: simply withdrawn
    settle(io);
    EXPECT_TRUE(drive::is_aborted(fourth->error));
    EXPECT_EQ(arb::waiting(*arbiter), 2u);

    // No settle comes between these two steps. The reset has already taken second out of the queue
    // and reserved its slot, so abandoning it finds no waiter to remove; the undelivered permit
    // has to be released for third to get the slot.
    first->value.reset();  // granted to `second`...
    second->abandon();     // ...which is abandoned before it runs
    settle(io);
    EXPECT_TRUE(drive::is_aborted(second->error));
    EXPECT_TRUE(holds(third));
    EXPECT_EQ(arb::in_flight(*arbiter), 1u);
    // Release lowers the count during the reset itself, so the checks below need no settle.
    third->value.reset();
    EXPECT_EQ(arb::in_flight(*arbiter), 0u);
    EXPECT_EQ(arb::waiting(*arbiter), 0u);
}

TEST_F(Arbiter, APauseDuringTheWaitWithdrawsTheRequest) {
    auto arbiter = arb::new_state_with_limits(0, 1);
    auto [control, receiver] = runtime::control_channel();
    auto first = acquire(arbiter, "https://one.example/");
    auto raced = start(
        io, runtime::race_control(receiver, arb::acquire(arbiter, key("https://one.example/"))));
    settle(io);
    EXPECT_EQ(arb::waiting(*arbiter), 1u);
    control.send(runtime::control_pause);
    settle(io);
    ASSERT_TRUE(raced->done && raced->value);
    // Index 1 shows that the pause ended the race, not the acquisition.
    EXPECT_EQ(raced->value->index(), 1u);
    EXPECT_EQ(arb::waiting(*arbiter), 0u);
    // With the first permit gone, a slot still reserved for the paused request would keep the
    // authority at 1 of 1 and leave later waiting.
    first->value.reset();
    auto later = acquire(arbiter, "https://one.example/");
    settle(io);
    EXPECT_TRUE(holds(later));  // nothing was left reserved by the paused request
}

}  // namespace
