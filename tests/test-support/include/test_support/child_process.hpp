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
    struct Options {
        // The child's whole environment as NAME=value entries; none: the
        // test's own.
        std::optional<std::vector<std::string>> environment;
        // Collect standard error as lines too (error_lines()) instead of
        // leaving it the test's own.
        bool capture_stderr = false;
        // Run it in a process group of its own, which the end kills whole:
        // for a child that starts programs of its own (a driver and the
        // browser it launches), so that none outlives the test.
        bool own_process_group = false;
    };

    explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}

    ChildProcess(const std::vector<std::string>& argv, const Options& options) {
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
        int err[2] = {-1, -1};
        if (options.capture_stderr && ::pipe2(err, O_CLOEXEC) != 0) {
            for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (options.capture_stderr) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        if (options.environment) {
            for (const auto& e : *options.environment) env.push_back(const_cast<char*>(e.c_str()));
            env.push_back(nullptr);
        }
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (options.own_process_group) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        const int failed = ::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(),
                                         options.environment ? env.data() : environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (err[1] >= 0) ::close(err[1]);
        if (failed != 0) {
            ::close(in[1]);
            ::close(out[0]);
            if (err[0] >= 0) ::close(err[0]);
            throw std::runtime_error("could not start " + argv.front());
        }
        own_group_ = options.own_process_group;
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
        reader_ = std::thread([this] { read_lines(stdout_, lines_, ended_); });
        if (stderr_ >= 0)
            error_reader_ =
                std::thread([this] { read_lines(stderr_, error_lines_, error_ended_); });
    }

    ~ChildProcess() {
        // The group's other members may hold the output open after the
        // child itself has gone.
        if (own_group_) ::kill(-pid_, SIGKILL);
        kill(SIGKILL);
        wait();
        close_stdin();
        if (reader_.joinable()) reader_.join();
        if (error_reader_.joinable()) error_reader_.join();
        ::close(stdout_);
        if (stderr_ >= 0) ::close(stderr_);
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

    // With capture_stderr: the lines written to standard error so far, and
    // whether it has ended (waiting up to `limit`).
    std::vector<std::string> error_lines() const {
        std::lock_guard lock(mutex_);
        return error_lines_;
    }
    bool wait_error_end(std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return error_ended_ || stderr_ < 0; });
    }

    // Whether the process has ended within `limit` (its status is then
    // what wait() answers at once).
    bool wait_exit(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!exited_) {
            const pid_t got = ::waitpid(pid_, &status_, WNOHANG);
            if (got == pid_) {
                exited_ = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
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
    void read_lines(int fd, std::vector<std::string>& into, bool& ended) {
        std::string pending;
        char buffer[65536];
        for (;;) {
            const auto n = ::read(fd, buffer, sizeof buffer);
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
                for (auto& line : complete) into.push_back(std::move(line));
            }
            changed_.notify_all();
        }
        {
            std::lock_guard lock(mutex_);
            ended = true;
        }
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    bool own_group_ = false;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    bool exited_ = false;
    int status_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<std::string> error_lines_;
    bool ended_ = false;
    bool error_ended_ = false;
    std::thread reader_;
    std::thread error_reader_;
};

}  // namespace test_support
