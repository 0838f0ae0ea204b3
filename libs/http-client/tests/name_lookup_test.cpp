// A request whose host name is still being looked up when it gives up.
// The lookup is held by a FIFO bound over /etc/hosts in a forked child's
// private mount namespace: the system resolver blocks opening it until the
// test lets it through. A name server file naming only 127.0.0.1 is bound
// over /etc/resolv.conf beside it, so a lookup that goes on past the hosts
// file asks nobody beyond the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "http_client/client.hpp"
#include "test_support/content.hpp"
#include "test_support/forked_report.hpp"
#include "test_support/http_server.hpp"
#include "test_support/run_async.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr int skip_code = 77;
constexpr char held_name[] = "held-name.test";

// Lets every lookup waiting on the FIFO read the one line that names the
// held host, until `until`.
void serve_hosts_line(const std::string& fifo, std::chrono::steady_clock::time_point until) {
    const std::string line = std::string("127.0.0.1 ") + held_name + "\n";
    while (std::chrono::steady_clock::now() < until) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {  // no reader yet
            std::this_thread::sleep_for(10ms);
            continue;
        }
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

// Whether host names are looked up in /etc/hosts before anything else, as
// the FIFO needs.
bool hosts_file_comes_first() {
    std::ifstream conf("/etc/nsswitch.conf");
    for (std::string line; std::getline(conf, line);) {
        std::istringstream words(line);
        std::string key;
        std::string first;
        if (words >> key >> first && key == "hosts:") return first == "files";
    }
    return true;  // glibc's default without the file
}

enum class GiveUp { ConnectTimeout, Dropped };

// In the child: what went wrong, "" when nothing did.
std::string give_up_while_the_name_is_held(GiveUp how, const std::string& fifo) {
    test_support::HttpServer server;
    test_support::Resource r;
    r.body = test_support::Body::text("here");
    server.set("/f", r);
    asio::io_context io;
    http_client::ClientOptions options;
    options.connect_timeout = 1s;
    auto client = http_client::Client::create(io.get_executor(), options);
    if (!client) return "client: " + client.error().detail;

    // The name stays held for far longer than the request may wait, or
    // until both requests have ended.
    std::atomic<bool> released{false};
    std::atomic<bool> done{false};
    std::thread releaser([&] {
        const auto until = std::chrono::steady_clock::now() + 15s;
        while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        released = true;
        serve_hosts_line(fifo, std::chrono::steady_clock::now() + 1s);
    });

    struct Seen {
        std::string failure;
        bool gave_up_while_held = false;
        bool next_answered_while_held = false;
    };
    auto seen = test_support::run_async(
        io,
        [&]() -> asio::awaitable<Seen> {
            Seen out;
            http_client::Request held;
            held.url =
                "http://" + std::string(held_name) + ":" + std::to_string(server.port()) + "/f";
            if (how == GiveUp::ConnectTimeout) {
                auto sent = co_await client->send(held);
                if (sent)
                    out.failure = "the held name was answered";
                else if (sent.error().kind != http_client::TransportErrorKind::Timeout)
                    out.failure = "not a time-out: " + sent.error().message();
            } else {
                asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
                auto raced = co_await (client->send(held) || timer.async_wait(asio::use_awaitable));
                if (raced.index() != 1)
                    out.failure = "the held request ended before it was dropped";
            }
            out.gave_up_while_held = !released;
            http_client::Request next;
            next.url = server.url("/f");
            auto answered = co_await client->send(next);
            if (!answered) out.failure += " next: " + answered.error().message();
            out.next_answered_while_held = !released;
            done = true;
            co_return out;
        }(),
        40s);
    done = true;
    releaser.join();
    if (!seen) return "the requests did not end";
    std::string report = seen->failure;
    if (!seen->gave_up_while_held)
        report += " the request gave up only once the name lookup had ended;";
    if (!seen->next_answered_while_held) report += " the next request waited for the held lookup;";
    return report;
}

TEST(NameLookupTest, GivingUpOnANameStillBeingLookedUpWaitsForNoResolver) {
    for (const GiveUp how : {GiveUp::ConnectTimeout, GiveUp::Dropped}) {
        SCOPED_TRACE(how == GiveUp::ConnectTimeout ? "connect time-out" : "dropped");
        test_support::TempDir dir;
        const std::string fifo = (dir.path() / "hosts").string();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        const auto end = test_support::run_in_child([&](int report_fd) {
            // A lookup may close the FIFO between our open and our write.
            ::signal(SIGPIPE, SIG_IGN);
            const auto skip = [&](const std::string& why) {
                (void)!::write(report_fd, why.data(), why.size());
                ::_exit(skip_code);
            };
            const auto failed = [](const char* what) {
                return std::string(what) + ": " + std::strerror(errno);
            };
            if (!hosts_file_comes_first()) skip("/etc/hosts is not the first source of host names");
            if (::unshare(CLONE_NEWNS) != 0) skip(failed("unshare"));
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                skip(failed("making mounts private"));
            if (::mount(fifo.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
                skip(failed("binding the FIFO over /etc/hosts"));
            // Without the file at all the resolver asks 127.0.0.1 already.
            if (::access("/etc/resolv.conf", F_OK) == 0) {
                const std::string servers = (dir.path() / "resolv.conf").string();
                std::ofstream(servers) << "nameserver 127.0.0.1\n";
                if (::mount(servers.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
                    skip(failed("binding a name server file over /etc/resolv.conf"));
            }
            return give_up_while_the_name_is_held(how, fifo);
        });
        ASSERT_TRUE(end.waited);
        ASSERT_TRUE(WIFEXITED(end.status)) << "child ended by signal " << WTERMSIG(end.status);
        if (WEXITSTATUS(end.status) == skip_code) GTEST_SKIP() << end.report;
        EXPECT_EQ(WEXITSTATUS(end.status), 0);
        EXPECT_EQ(end.report, "");
    }
}

}  // namespace
