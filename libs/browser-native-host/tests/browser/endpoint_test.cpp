// The endpoint's name and the listener on a real socket in a temporary
// runtime folder: folder checks, the socket's mode, a stale socket
// replaced only after a refused connect, and the connection limit.
#include "browser_native_host/endpoint.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include "test_support/forked_report.hpp"
#include "test_support/run_async.hpp"
#include "test_support/temp_dir.hpp"

namespace browser_native_host::ipc {
namespace {

namespace fs = std::filesystem;

// A raw local socket of the test: connected to `path`, or bound there.
int raw_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }
sockaddr_un address_of(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return address;
}
int connect_to(const fs::path& path) {
    const int fd = raw_socket();
    auto address = address_of(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
int bind_at(const fs::path& path, bool listen) {
    const int fd = raw_socket();
    auto address = address_of(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    if (listen) ::listen(fd, 4);
    return fd;
}

TEST(EndpointName, ReducesTheAccountNameInsideTheRuntimeFolder) {
    auto name = endpoint_name_for("/run/user/1000", "build.user 2");
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, fs::path("/run/user/1000/TavrineDownload.builduser2.browser"));

    const std::pair<std::optional<std::string_view>, std::optional<std::string_view>> refused[] = {
        {"/run/user/1000", "..."},
        {"/run/user/1000", ""},
        {"/run/user/1000", "\xc3\xa9\xc3\xa8"},  // letters, none of them ASCII
        {"/run/user/1000", std::nullopt},
        {std::nullopt, "alice"},
        {"", "alice"},
        {"run/user/1000", "alice"},
    };
    for (const auto& [folder, account] : refused) {
        auto none = endpoint_name_for(folder, account);
        ASSERT_FALSE(none.has_value());
        EXPECT_EQ(none.error().text, "no per-user runtime directory is available");
    }
}

class ListenerTest : public ::testing::Test {
  protected:
    fs::path name() const { return runtime_.path() / "TavrineDownload.me.browser"; }
    std::expected<PipeListener, EndpointError> bind() {
        return PipeListener::bind(io_.get_executor(), name());
    }

    test_support::TempDir runtime_{"tavrine-runtime"};  // 0700, ours
    asio::io_context io_;
};

TEST_F(ListenerTest, BindsAPrivateSocketAndRemovesItWhenDropped) {
    {
        auto listener = bind();
        ASSERT_TRUE(listener.has_value()) << listener.error().text;
        struct stat info {};
        ASSERT_EQ(::lstat(name().c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_uid, ::geteuid());
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(name())));
}

TEST_F(ListenerTest, RefusesARuntimeFolderThatIsNotPrivate) {
    for (auto mode : {0755, 0770, 0701, 0500, 01700}) {
        fs::permissions(runtime_.path(), static_cast<fs::perms>(mode));
        auto listener = bind();
        ASSERT_FALSE(listener.has_value()) << std::oct << mode;
        EXPECT_NE(listener.error().text.find("mode"), std::string::npos) << listener.error().text;
        EXPECT_FALSE(fs::exists(fs::symlink_status(name())));
    }
    fs::permissions(runtime_.path(), fs::perms::owner_all);

    // A link to a private folder is not the folder.
    test_support::TempDir elsewhere{"tavrine-runtime-target"};
    const fs::path link = runtime_.path() / "link";
    fs::create_directory_symlink(elsewhere.path(), link);
    auto through_link = PipeListener::bind(io_.get_executor(), link / "TavrineDownload.me.browser");
    ASSERT_FALSE(through_link.has_value());
    EXPECT_FALSE(fs::exists(elsewhere.path() / "TavrineDownload.me.browser"));

    auto missing = PipeListener::bind(io_.get_executor(), runtime_.path() / "gone" / "x");
    EXPECT_FALSE(missing.has_value());
}

TEST_F(ListenerTest, RefusesARuntimeFolderOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    ASSERT_EQ(::chown(runtime_.path().c_str(), 65534, 65534), 0);
    auto listener = bind();
    ASSERT_FALSE(listener.has_value());
    EXPECT_EQ(listener.error().text, "the runtime folder belongs to another user");
    ASSERT_EQ(::chown(runtime_.path().c_str(), 0, 0), 0);
}

TEST_F(ListenerTest, ReplacesAStaleSocketOnlyAfterItRefusesAConnect) {
    // Left behind: bound, never listening, closed without removing it.
    const int stale = bind_at(name(), false);
    ASSERT_GE(stale, 0);
    ::close(stale);
    auto listener = bind();
    ASSERT_TRUE(listener.has_value()) << listener.error().text;
    const int client = connect_to(name());
    EXPECT_GE(client, 0) << "the new socket accepts connections";
    ::close(client);
}

TEST_F(ListenerTest, NeverTakesOverALiveSocketOrAnotherEntry) {
    const int live = bind_at(name(), true);
    ASSERT_GE(live, 0);
    auto listener = bind();
    ASSERT_FALSE(listener.has_value());
    EXPECT_EQ(listener.error().text, "another process serves the endpoint");
    const int client = connect_to(name());
    EXPECT_GE(client, 0) << "the live socket is still there";
    ::close(client);
    ::close(live);
    fs::remove(name());

    std::ofstream(name()) << "not a socket";
    auto over_file = bind();
    ASSERT_FALSE(over_file.has_value());
    EXPECT_EQ(fs::file_size(name()), 12u);
}

TEST_F(ListenerTest, ServesAtMostItsLimitAndTakesClientsAgainWhenOneEnds) {
    auto listener = bind();
    ASSERT_TRUE(listener.has_value()) << listener.error().text;
    std::vector<int> clients;
    std::vector<Connection> served;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        clients.push_back(connect_to(name()));
        auto accepted = test_support::run_async(io_, listener->accept());
        ASSERT_TRUE(accepted && accepted->has_value());
        served.push_back(std::move(**accepted));
    }
    EXPECT_EQ(listener->connections_in_use(), kMaxConnections);

    // One more is closed unanswered while the accept goes on waiting.
    const int refused = connect_to(name());
    auto waiting = test_support::run_async(io_, listener->accept(), std::chrono::milliseconds(300));
    EXPECT_FALSE(waiting.has_value());
    listener->cancel();  // ends the abandoned accept
    io_.restart();
    io_.poll();
    char byte;
    EXPECT_EQ(::read(refused, &byte, 1), 0) << "closed without a byte";
    ::close(refused);

    served.pop_back();
    EXPECT_EQ(listener->connections_in_use(), kMaxConnections - 1);
    const int next = connect_to(name());
    auto accepted = test_support::run_async(io_, listener->accept());
    ASSERT_TRUE(accepted && accepted->has_value());
    for (int fd : clients) ::close(fd);
    ::close(next);
}

using Accepted = std::optional<std::expected<Connection, std::error_code>>;

// The listener's next accept, its result left in `out`.
void start_accept(asio::io_context& io, PipeListener& listener, Accepted& out) {
    asio::co_spawn(
        io,
        [](PipeListener& l, Accepted& result) -> asio::awaitable<void> {
            result.emplace(co_await l.accept());
        }(listener, out),
        asio::detached);
}

// A process out of descriptors cannot accept, though its socket is sound:
// the client must be served once descriptors come back, not the listener
// end for good. Each case first serves one client in full, so that the
// starved part meets no code for the first time (the undefined-behaviour
// checker needs a descriptor of its own for that).
TEST_F(ListenerTest, AShortageOfDescriptorsDelaysTheNextClientOrItsCancel) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled while short" : "served once descriptors are back");
        auto listener = bind();
        ASSERT_TRUE(listener.has_value()) << listener.error().text;
        for (int round = 0; round < 2; ++round) {
            const int client = connect_to(name());
            ASSERT_GE(client, 0);
            Accepted first;
            start_accept(io_, *listener, first);
            io_.restart();
            while (!first) io_.run_one_for(std::chrono::seconds(5));
            ASSERT_TRUE(first->has_value());
            first.reset();
            ::close(client);
        }

        // The same for the error codes the starved accept compares.
        const asio::error_code shortage(EMFILE, asio::system_category());
        ASSERT_NE(shortage, asio::error::would_block);
        ASSERT_NE(shortage, make_error_code(std::errc::too_many_files_open));
        ASSERT_NE(shortage.category(), std::system_category());
        ASSERT_FALSE(shortage.message().empty());

        // The client's socket first, so that only the accept lacks one.
        const int client = raw_socket();
        ASSERT_GE(client, 0);
        test_support::DescriptorsTaken starved;
        ASSERT_TRUE(starved.full());
        auto address = address_of(name());
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        Accepted accepted;
        start_accept(io_, *listener, accepted);
        io_.restart();
        io_.run_for(std::chrono::milliseconds(350));
        EXPECT_FALSE(accepted.has_value()) << "the accept gave up while descriptors were short";
        if (cancel) {
            listener->cancel();
            io_.run_for(std::chrono::milliseconds(150));
            starved.release();
            ASSERT_TRUE(accepted.has_value()) << "the cancel did not end the accept";
            ASSERT_FALSE(accepted->has_value());
            EXPECT_EQ(accepted->error(), asio::error::operation_aborted);
        } else {
            starved.release();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!accepted && std::chrono::steady_clock::now() < deadline)
                io_.run_one_until(deadline);
            ASSERT_TRUE(accepted.has_value()) << "the client was never accepted";
            EXPECT_TRUE(accepted->has_value()) << accepted->error().message();
        }
        accepted.reset();
        ::close(client);
    }
}

}  // namespace
}  // namespace browser_native_host::ipc
