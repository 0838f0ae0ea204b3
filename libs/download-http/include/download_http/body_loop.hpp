// The body loop both engines run: read a chunk, wait for a bandwidth grant,
// write the granted bytes at their place in the partial file, report
// progress, again. The single stream writes from its resume offset to the
// end; a lane writes its window [position, last_byte].
//
// No gap, ever: a stop that the loop has seen ends it (the stop model
// latches it, so a later "run" cannot undo it), bytes are counted only once
// written, and nothing is read after a stop, also when a chunk came in the
// same instant as the stop.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "download_core/ids.hpp"
#include "download_http/bandwidth.hpp"
#include "download_http/stream_digest.hpp"
#include "http_client/client.hpp"
#include "platform/files.hpp"
#include "runtime/blocking.hpp"
#include "runtime/stop.hpp"

namespace download_http::body {

// Bytes gathered before they go to the file in one write, while the next
// ones are read (a single stream's; lanes gather less).
inline constexpr std::size_t write_batch_bytes = 1024 * 1024;
inline constexpr std::size_t lane_batch_bytes = 256 * 1024;

struct BodyTarget {
    download_core::DownloadId download;  // for the limiter
    std::uint32_t lane = 0;              // 0 for a single stream
    std::shared_ptr<bandwidth::BandwidthLimiter> limiter;
    // Where the writes run: the blocking pool, or a strand on it that keeps
    // the writes of several loops into one file from contending in the kernel.
    asio::any_io_executor blocking;
    const platform::File* file = nullptr;
    // With no `file`: opens the file the loop then writes, on the blocking
    // pool in its first write's job, before that write (so the caller's
    // last steps before the file need no trip of their own; a small body
    // is then opened, written and finished in one job). A body slow to come
    // has it opened on its own some 50 ms after the loop started, and any
    // end but a failed write opens it before the loop returns (it writes
    // what was granted). An error ends the loop WriteFailed with it, nothing
    // written; `BodyResult::opened` tells whether a file was opened.
    std::function<platform::FileResult<const platform::File*>()> open_file;
    std::int64_t position = 0;                     // where the next byte goes
    std::optional<std::int64_t> last_byte;         // inclusive end of the window
    std::chrono::milliseconds idle_limit{60'000};  // per chunk read
    // The progress function is called at most this often (0: every chunk).
    std::chrono::milliseconds progress_interval{0};
    // Called on the loop's own thread each time the bytes before `written`
    // are on disk (a checkpoint may record no more than that).
    std::function<void(std::int64_t written)> on_written;
    // Called each time the bandwidth limit holds the loop back.
    std::function<void()> on_limit_hold;
    // Bytes gathered before a write; the buffers a batch may hold are
    // bounded by twice this.
    std::size_t batch_bytes = write_batch_bytes;
    // Run on the blocking pool right after the last batch of a body that
    // ended cleanly has been written, in the same job, with the position
    // after the body's last byte: what the caller does next with the file
    // then costs no trip of its own (also when that job only opened the
    // file of an empty body). Not run when that last batch was empty
    // (everything was written before the end came) or its write failed;
    // `BodyResult::finished_after_write` tells. It must not throw.
    std::function<void(std::int64_t end)> after_last_write;
    // Where the bytes granted while the limiter holds the loop are written
    // on the steady clock, one step of the limiter's pause at a time (see
    // bandwidth::paced_pause_ms): the file grows as evenly as when every
    // pause writes its own grant, with a fraction of the wake-ups, since
    // the pool thread that wrote a step is the one that waits for the
    // next. None: those bytes go out whole, like every other batch. For a
    // loop that writes its file alone (not the lanes that share one).
    std::optional<runtime::BlockingExecutor> pacing;
    // Fed every written batch in file order, in the write's own job before
    // `after_last_write` (one loop writing its file from `position` on;
    // never the lanes that share a file).
    StreamDigest* digest = nullptr;
};

enum class BodyEnd : std::uint8_t {
    Finished,     // the body ended cleanly
    Stopped,      // the scope's source stopped
    IdleTimeout,  // no chunk within the idle limit
    ReadFailed,   // the transport failed: `transport`
    WriteFailed,  // the file refused a write: `file_error`
    Overrun,      // the body went past the window's last byte
};

struct BodyResult {
    BodyEnd end = BodyEnd::Finished;
    std::int64_t position = 0;  // every byte before it is written
    http_client::TransportError transport;
    platform::FileError file_error;
    bool finished_after_write = false;  // `after_last_write` ran
    bool opened = false;                // a file was given, or `open_file` opened one
};

// Awaited after a chunk with the position granted (written, being written
// or gathered), at most every `progress_interval`, out of reach of the
// stop (the loop sees a stop at its next wait).
using ProgressFn = std::function<asio::awaitable<void>(std::int64_t position)>;

// Runs the loop to one of its ends. Must run inside `scope` (StopScope::run).
// `response`, `target.file` and the limiter must outlive it.
asio::awaitable<BodyResult> run_body(runtime::StopScope& scope, http_client::Response& response,
                                     const BodyTarget& target, const ProgressFn& progress);

}  // namespace download_http::body
