#include "harness/json_lines.hpp"

#include <atomic>
#include <condition_variable>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "contract/json_value.hpp"
#include "contract/json_writer.hpp"

namespace harness {

namespace {

std::string rejection_line(const std::string* id, const command_bus::Rejection& rejection) {
    std::string line = "{";
    if (id) line += "\"id\":" + *id + ",";
    return line + "\"rejection\":" + command_bus::rejection_json(rejection) + "}";
}

// The queued lines in one write: a burst reaches the reader in one piece.
// Answers how many lines were pushed up to them, for `written` once the
// output is flushed.
std::uint64_t write_events(QueuedSink& events, std::ostream& out) {
    std::uint64_t through = 0;
    const auto lines = events.take_counted(through);
    if (lines.empty()) return through;
    std::size_t size = 0;
    for (const auto& line : lines) size += line.size() + 1;
    std::string text;
    text.reserve(size);
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return through;
}

// A line with "async": true is answered from its own thread, so the next
// lines run while it is still working (as the interface's calls overlap).
struct Overlapping {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;  // under mutex
};

bool runs_alone(std::string_view line) {
    auto call = contract::parse_json(line);
    if (!call || !call->is_object()) return false;
    const auto* flag = call->find("async");
    return flag && flag->kind == contract::Value::Kind::Boolean && flag->boolean;
}

}  // namespace

void QueuedSink::emit(std::string_view event, std::string payload_json) {
    std::string line =
        "{\"event\":" + contract::quoted(event) + ",\"payload\":" + payload_json + "}";
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        ++pushed_count_;
        wake = waiting_ > 0;
    }
    // Only a waiter for a first line is woken: a writer gathering a burst
    // takes this one with the rest.
    if (wake) pushed_.notify_all();
}

bool QueuedSink::wait_burst(std::chrono::milliseconds window) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    pushed_.wait(lock, [this] { return !lines_.empty() || stopped_; });
    --waiting_;
    if (lines_.empty()) return false;
    // The lines pushed meanwhile wake nobody; only a stop or a flush ends
    // this early.
    pushed_.wait_for(lock, window, [this] { return stopped_ || flushing_ > 0; });
    return true;
}

void QueuedSink::flush() {
    std::unique_lock lock(mutex_);
    if (!live_writer_ || written_count_ >= pushed_count_) return;
    const auto target = pushed_count_;
    ++flushing_;
    pushed_.notify_all();
    drained_.wait_for(lock, std::chrono::seconds(1),
                      [&] { return written_count_ >= target || !live_writer_; });
    --flushing_;
}

std::deque<std::string> QueuedSink::take_counted(std::uint64_t& through) {
    std::lock_guard lock(mutex_);
    through = pushed_count_;
    return std::exchange(lines_, {});
}

void QueuedSink::written(std::uint64_t through) {
    {
        std::lock_guard lock(mutex_);
        if (through <= written_count_) return;
        written_count_ = through;
    }
    drained_.notify_all();
}

void QueuedSink::set_live_writer(bool running) {
    {
        std::lock_guard lock(mutex_);
        live_writer_ = running;
    }
    drained_.notify_all();
}

void QueuedSink::stop_waiting() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    pushed_.notify_all();
}

std::deque<std::string> QueuedSink::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
}

std::string answer_line(const command_bus::CommandBus& bus, std::string_view line) {
    auto call = contract::parse_json(line);
    if (!call || !call->is_object()) {
        return rejection_line(nullptr, command_bus::Refusal{"a line must be a JSON object"});
    }
    // The echoed id, rewritten compactly from what was sent.
    std::string id_text;
    const std::string* id = nullptr;
    if (const auto* sent = call->find("id")) {
        contract::JsonWriter w;
        if (sent->is_string()) {
            w.string(sent->text);
        } else if (sent->kind == contract::Value::Kind::Unsigned) {
            w.unsigned_integer(sent->unsigned_value);
        } else if (sent->kind == contract::Value::Kind::Signed) {
            w.integer(sent->signed_value);
        } else {
            w.null();
        }
        // A fraction or an exponent goes back as written: the parser took it
        // as a JSON number.
        id_text = sent->kind == contract::Value::Kind::Number ? sent->text : w.take();
        id = &id_text;
    }
    const auto* cmd = call->find("cmd");
    if (!cmd || !cmd->is_string()) {
        return rejection_line(id, command_bus::Refusal{"a line needs \"cmd\" as a string"});
    }
    const auto answer = bus.invoke(cmd->text, call->find("args"));
    if (!answer) return rejection_line(id, answer.error());
    std::string out = "{";
    if (id) out += "\"id\":" + *id + ",";
    return out + "\"answer\":" + *answer + "}";
}

void run(const command_bus::CommandBus& bus, QueuedSink& events, std::istream& in,
         std::ostream& out, bool live) {
    // Standard input flushes standard output before each read: that flush
    // would run outside `output`, beside a thread writing its line.
    in.tie(nullptr);
    // Shared with the command threads, which may outlive this call.
    auto output_lock = std::make_shared<std::mutex>();
    std::mutex& output = *output_lock;
    std::atomic<bool> done{false};
    std::thread writer;
    if (live) {
        events.set_live_writer(true);
        writer = std::thread([&] {
            while (!done.load()) {
                // No timed look at `done`: an idle process must not wake.
                // A burst of events (a download's steps, many downloads
                // ending together) goes out in one write and one wake-up.
                if (!events.wait_burst(kEventBurst)) continue;
                // Taken under the output: lines taken before it would be
                // written after the ones an answer took and wrote meanwhile.
                std::lock_guard lock(output);
                const auto through = write_events(events, out);
                out.flush();
                events.written(through);
            }
        });
    }
    // The threads of "async" lines are detached, so that one that has
    // answered gives its stack back at once (a session sends thousands);
    // the count is what the end of a run that is not live waits for.
    auto overlapping = std::make_shared<Overlapping>();
    std::string line;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (runs_alone(line)) {
            {
                std::lock_guard lock(overlapping->mutex);
                ++overlapping->running;
            }
            std::thread([&bus, &events, &out, output_lock, overlapping, line] {
                {
                    const auto answer = answer_line(bus, line);
                    std::lock_guard lock(*output_lock);
                    const auto through = write_events(events, out);
                    out << answer << '\n';
                    out.flush();
                    events.written(through);
                }
                // Nothing of the caller's is touched after this.
                {
                    std::lock_guard lock(overlapping->mutex);
                    --overlapping->running;
                }
                overlapping->ended.notify_all();
            }).detach();
            continue;
        }
        const auto answer = answer_line(bus, line);
        std::lock_guard lock(output);
        const auto through = write_events(events, out);
        out << answer << '\n';
        out.flush();
        events.written(through);
    }
    // Live, the end of the input ends the process as a crash would: a
    // command still waiting on a slow server must not hold it up.
    if (!live) {
        std::unique_lock lock(overlapping->mutex);
        overlapping->ended.wait(lock, [&] { return overlapping->running == 0; });
    }
    done.store(true);
    events.stop_waiting();
    if (writer.joinable()) writer.join();
    std::lock_guard lock(output);
    const auto through = write_events(events, out);
    out.flush();
    events.written(through);
    events.set_live_writer(false);
}

}  // namespace harness
