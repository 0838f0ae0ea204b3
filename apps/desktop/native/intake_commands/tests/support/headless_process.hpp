// tavrine_headless as a child process spoken to over its standard input and
// output, one JSON line each way: lines go in as they are sent, answers and
// events are read back as they come, every wait bounded.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace intake_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Every line read from the child lands in lines_ and stays there until a wait claims it, so waits
// need not follow the order of arrival. There is no lock: one thread sends and waits.
class HeadlessProcess {
  public:
    explicit HeadlessProcess(const std::vector<std::string>& args) {
        // Named from the child's side: it reads from in[0] and writes to out[1], while the parent
        // keeps in[1] and out[0].
        int in[2];
        int out[2];
        // Returning here leaves pid_ at -1, which is also what a failed fork gives, so started()
        // is false in both cases.
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        // The child closes all four original ends once they are duplicated. Were it to keep in[1],
        // its own input would never reach end of file and finish() would have to kill it.
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv;
            std::string program = TAVRINE_HEADLESS;
            argv.push_back(program.data());
            // The argument array holds bare pointers into these strings, so they must live until
            // execv. Copies are needed because execv takes non-const pointers; the closing null
            // marks the end of the array.
            std::vector<std::string> copies = args;
            for (auto& a : copies) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            // Reached only when execv failed. Unlike exit, _Exit does not run the exit handlers or
            // flush the stream buffers inherited from the parent, which would print test output
            // twice.
            std::_Exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
    }

    ~HeadlessProcess() { finish(); }
    // The object owns a process and two descriptors; a copy would close and reap them a second
    // time.
    HeadlessProcess(const HeadlessProcess&) = delete;
    HeadlessProcess& operator=(const HeadlessProcess&) = delete;

    // Tells only that the pipes and the fork succeeded, not that execv found the program.
    bool started() const { return pid_ > 0; }

    // Sends one call; its answer carries `id`.
    void send(const std::string& cmd, const json& args, int id, bool async = false) {
        json line{{"cmd", cmd}, {"args", args}, {"id", id}};
        if (async) line["async"] = true;
        // Line breaks inside strings are escaped by dump, so the added one is the only one and
        // marks the end of the call.
        const std::string text = line.dump() + "\n";
        std::size_t done = 0;
        // A pipe may accept only part of a long line, so writing goes on from where the last write
        // stopped.
        while (done < text.size()) {
            const auto n = ::write(to_child_, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    // The answer line of call `id` ({"answer":...} or {"rejection":...});
    // events met on the way are kept. Null when none came within `limit`.
    json wait_answer(int id, std::chrono::milliseconds limit = 30s) {
        // The deadline is fixed once, so a stream of unrelated lines cannot stretch the wait.
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The kept lines are searched before reading, since an earlier wait may already have
            // taken this one in.
            for (std::size_t i = 0; i < lines_.size(); ++i) {
                if (lines_[i].contains("id") && lines_[i]["id"] == id) {
                    json found = lines_[i];
                    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
                    return found;
                }
            }
            if (!read_more(until)) return nullptr;
        }
    }

    json call(const std::string& cmd, const json& args = json::object()) {
        const int id = ++next_id_;
        send(cmd, args, id);
        return wait_answer(id);
    }

    // Waits for an event line that satisfies `match`; its arrival time.
    template <class Match>
    std::optional<json> wait_event(Match match, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (std::size_t i = 0; i < lines_.size(); ++i) {
                if (lines_[i].contains("event") && match(lines_[i])) {
                    json found = lines_[i];
                    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
                    return found;
                }
            }
            if (!read_more(until)) return std::nullopt;
        }
    }

    // Shares its counter with call(), so ids taken here for a separate send() do not collide with
    // those of calls.
    int next_id() { return ++next_id_; }

    // Closes its input and waits (bounded) for it to end.
    void finish() {
        // End of input is the child's signal to stop, so this has to happen before the wait.
        if (to_child_ >= 0) ::close(to_child_);
        to_child_ = -1;
        if (pid_ > 0) {
            int status = 0;
            // One hundred rounds of 50 ms give the child about five seconds to end by itself;
            // after that it is killed and reaped.
            for (int i = 0; i < 100; ++i) {
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(50ms);
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
            }
        }
        // Closed only after the child has ended, so it can still write while shutting down without
        // hitting a broken pipe.
        if (from_child_ >= 0) ::close(from_child_);
        from_child_ = -1;
    }

  private:
    // Reads what is there, splitting whole lines; false when nothing more
    // came before `until`.
    bool read_more(std::chrono::steady_clock::time_point until) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || from_child_ < 0) return false;
            pollfd fd{from_child_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[65536];
            const auto n = ::read(from_child_, chunk, sizeof chunk);
            if (n <= 0) return false;
            pending_.append(chunk, static_cast<std::size_t>(n));
            bool got = false;
            // A chunk can end in the middle of a line. Given one whole line and half of the next,
            // the first is queued and the half waits in pending_ for the next read.
            for (auto end = pending_.find('\n'); end != std::string::npos;
                 end = pending_.find('\n')) {
                auto line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                // With exceptions off, a line that is not JSON becomes a discarded value. It
                // contains no "id" or "event", so neither wait ever returns it.
                lines_.push_back(json::parse(line, nullptr, false));
                got = true;
            }
            // Without a complete line the loop polls again, with only the time that is left.
            if (got) return true;
        }
    }

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    int next_id_ = 0;
    std::string pending_;
    std::vector<json> lines_;
};

inline json candidate(std::string id, std::string url, const json& text = nullptr) {
    return {{"id", std::move(id)}, {"url", std::move(url)}, {"text", text}};
}

inline json rejection(std::string_view code, std::string_view message) {
    return json{{"code", code}, {"message", message}};
}

}  // namespace intake_test
