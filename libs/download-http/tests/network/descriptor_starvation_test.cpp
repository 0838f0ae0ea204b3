// A request that cannot get a socket (the process is at its descriptor
// limit) fails at once with a transport error, on the engine's own clients
// as the application runs them (the runtime's threads, a request walker),
// and the next request on the same client works once descriptors are
// free again. Runs in a forked child, so that the limit stays its own; the
// server stays in the parent, whose descriptors are not touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "download_http/clients.hpp"
#include "download_http/request_walker.hpp"
#include "download_request_arbiter/arbiter.hpp"
#include "runtime/runtime.hpp"
#include "test_support/forked_report.hpp"
#include "test_support/http_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace walker = download_http::walker;

asio::awaitable<std::string> fetch(
    proxy::RoutedClient client, std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter,
    whatwg::Url address) {
    walker::RequestBuilder build = [](const whatwg::Url& at) {
        http_client::Request request;
        request.url = at.href();
        return request;
    };
    walker::WalkPolicy policy;
    policy.follow_redirects = false;
    policy.head_limit = 20s;
    auto walked = co_await walker::walk(client, arbiter, std::move(address), std::move(build),
                                        policy, nullptr);
    if (!walked) co_return "transport error";
    for (;;) {
        auto chunk = co_await walked->response.next_chunk();
        if (!chunk) co_return "transport error in the body";
        if (!*chunk) co_return "ok";
    }
}

// Returns once `executor`'s thread has run what it was running: a spawned
// task's end (the release of its promise) runs there after the waiting
// thread got its answer. The signal is a plain mutex and condition, so that
// it leaves no end of its own behind.
void settle(const asio::any_io_executor& executor) {
    std::mutex mutex;
    std::condition_variable cv;
    bool ran = false;
    asio::post(executor, [&] {
        const std::lock_guard lock(mutex);
        ran = true;
        cv.notify_one();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return ran; });
}

// "" when everything held.
std::string starve_then_recover(const std::string& url) {
    runtime::Runtime rt(runtime::Runtime::Options{2, 2, 1});
    auto arbiter = download_request_arbiter::new_state();
    auto client = download_http::build_client(rt.shard_executor(1), proxy::ProxySetup::direct(),
                                              download_http::downloader_client_settings());
    if (!client) return "no client";
    const auto address = whatwg::parse(url).value();
    auto once = [&](std::chrono::milliseconds bound) -> std::string {
        auto future =
            runtime::spawn(client->executor(), fetch(*client, arbiter, address), asio::use_future);
        if (future.wait_for(bound) != std::future_status::ready) return "no answer in time";
        // Under the sanitizers the first check of a type opens a pipe, which
        // fails as an invalid vptr while descriptors are out: the request
        // must be over on the client's thread before they run out.
        settle(client->executor());
        return future.get();
    };
    if (const auto warm = once(10s); warm != "ok") return "first request: " + warm;

    test_support::DescriptorsTaken taken;
    if (!taken.limited()) return "setrlimit failed";
    const auto started = std::chrono::steady_clock::now();
    const std::string starved = once(5s);
    const auto took = std::chrono::steady_clock::now() - started;
    taken.release();

    std::string report;
    if (starved != "transport error") report += "starved request: " + starved + "; ";
    if (took > 2s) report += "the starved request took more than 2 s; ";
    if (const auto after = once(10s); after != "ok") report += "the next request: " + after;
    return report;
}

TEST(DescriptorStarvation, AStarvedRequestFailsAtOnceAndTheNextOneWorks) {
    // The child is forked before this process starts any thread (the
    // server's): a lock some thread held at the fork would stay held in the
    // child for good. It learns the server's address through a pipe.
    int address_fds[2];
    int report_fds[2];
    ASSERT_EQ(::pipe2(address_fds, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report_fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::close(address_fds[1]);
        ::close(report_fds[0]);
        ::alarm(60);
        std::string url;
        char c;
        while (::read(address_fds[0], &c, 1) == 1 && c != '\n') url += c;
        test_support::exit_with_report(report_fds[1],
                                       url.empty() ? "no address" : starve_then_recover(url));
    }
    ::close(address_fds[0]);
    ::close(report_fds[1]);

    test_support::HttpServer server;
    test_support::Resource r;
    r.body = test_support::Body::generated(200'000, 5);
    r.close_after = true;  // every request needs a connection of its own
    server.set("/f", r);
    const std::string line = server.url("/f") + "\n";
    ASSERT_EQ(::write(address_fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(address_fds[1]);

    const std::string report = test_support::read_until_closed(report_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(report, "");
}

}  // namespace
