#pragma once
// A program run as a child process with its standard input and output on
// pipes: the test writes lines to it and waits (bounded) for lines it
// printed; standard error stays the test's own. Header-only and free of
// gtest, like temp_dir.hpp.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& argv) {
        // A write to a child that has died must fail, not end the test.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int failed = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (failed != 0) {
            ::close(in[1]);
            ::close(out[0]);
            throw std::runtime_error("could not start " + argv.front());
        }
        stdin_ = in[1];
        stdout_ = out[0];
        reader_ = std::thread([this] { read_lines(); });
    }

    ~ChildProcess() {
        kill(SIGKILL);
        wait();
        close_stdin();
        if (reader_.joinable()) reader_.join();
        ::close(stdout_);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool write_line(std::string_view line) {
        std::string text(line);
        text += '\n';
        std::size_t done = 0;
        while (done < text.size()) {
            const auto n = ::write(stdin_, text.data() + done, text.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    void kill(int signal) {
        if (!exited_) ::kill(pid_, signal);
    }

    // The exit status as waitpid gives it.
    int wait() {
        if (!exited_) {
            ::waitpid(pid_, &status_, 0);
            exited_ = true;
        }
        return status_;
    }

    // Whether the output ended (the process and everything sharing its
    // output are gone) within `limit`.
    bool wait_output_end(std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ended_; });
    }

    // Every complete line printed so far, oldest first.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // Waits up to `limit` for `predicate` over the lines printed so far
    // (also answered once the output has ended).
    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& predicate,
                    std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return predicate(lines_) || ended_; }) &&
               predicate(lines_);
    }

    // The first line from position `from` on that `match` accepts, waiting
    // up to `limit`.
    std::optional<std::string> wait_line(const std::function<bool(std::string_view)>& match,
                                         std::chrono::milliseconds limit,
                                         std::size_t from = 0) const {
        std::optional<std::string> found;
        wait_until(
            [&](const std::vector<std::string>& all) {
                for (std::size_t i = from; i < all.size(); ++i) {
                    if (match(all[i])) {
                        found = all[i];
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }

  private:
    void read_lines() {
        std::string pending;
        char buffer[65536];
        for (;;) {
            const auto n = ::read(stdout_, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::vector<std::string> complete;
            std::size_t start = 0;
            for (auto end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n', start)) {
                complete.push_back(pending.substr(start, end - start));
                start = end + 1;
            }
            pending.erase(0, start);
            if (!complete.empty()) {
                std::lock_guard lock(mutex_);
                for (auto& line : complete) lines_.push_back(std::move(line));
            }
            changed_.notify_all();
        }
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool exited_ = false;
    int status_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    std::thread reader_;
};

}  // namespace test_support
