// Drives the command bus over JSON lines, as the interface drives the
// commands: each input line {"cmd":"<name>","args":{...}} (an "id" member
// is echoed back) gets one output line, {"answer":<result>} or
// {"rejection":<CommandError object, or the refusal text as a string>};
// events pushed meanwhile come out as {"event":"<name>","payload":{...}}.
// A line with "async": true is answered when it ends, without holding up
// the lines after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

#include "command_bus/command_bus.hpp"

namespace harness {

// Keeps pushed events until the loop writes them; pushing never waits on
// the output.
class QueuedSink final : public command_bus::EventSink {
  public:
    void emit(std::string_view event, std::string payload_json) override;
    // The event lines queued so far, oldest first.
    std::deque<std::string> take();
    // Waits, with no time limit, for a first line or for `stop_waiting`,
    // then up to `window` more while later lines join it (they wake no
    // one); whether there is a line.
    bool wait_burst(std::chrono::milliseconds window);
    // Ends every wait now and later.
    void stop_waiting();

    // Waits (up to a second) until every line pushed before the call has
    // been written, where a live writer runs: ends a burst's gathering at
    // once. Without one it returns at once (the next answer writes them).
    void flush() override;
    // For whoever writes what it took: the lines queued so far and the
    // count pushed up to them, then, once those are written and flushed,
    // `written(count)`.
    std::deque<std::string> take_counted(std::uint64_t& through);
    void written(std::uint64_t through);
    // Whether a live writer is running (it then answers `flush`).
    void set_live_writer(bool running);

  private:
    std::mutex mutex_;
    std::condition_variable pushed_;
    std::condition_variable drained_;
    std::deque<std::string> lines_;
    std::uint64_t pushed_count_ = 0;
    std::uint64_t written_count_ = 0;
    bool stopped_ = false;
    bool live_writer_ = false;
    int flushing_ = 0;  // flush calls waiting
    int waiting_ = 0;   // threads waiting for a first line
};

// How long the live writer lets a burst of events gather after its first
// line: well under a frame, and one write and one wake-up per burst
// instead of per event.
inline constexpr std::chrono::milliseconds kEventBurst{2};

// The output line of one input line.
std::string answer_line(const command_bus::CommandBus& bus, std::string_view line);

// Reads lines until the end of `in`; after each answer, and before it,
// writes the events queued in `events`. Blank lines are skipped. With
// `live`, events that background tasks push between commands are written
// as they come (a burst together, within kEventBurst of its first line),
// never inside another line, and the end of `in` returns
// at once: commands still working are left running (the caller ends the
// process), so `bus`, `events` and `out` must outlive the process.
void run(const command_bus::CommandBus& bus, QueuedSink& events, std::istream& in,
         std::ostream& out, bool live = false);

}  // namespace harness
