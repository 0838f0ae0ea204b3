// What a single-stream transfer test needs: a runtime, the test server on
// 127.0.0.1, a real store in a temporary folder, the downloader, and
// helpers to build one attempt and run it with a bound.
//
// Plain (no gtest assertions) so a forked child can use it too.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "download_core/record.hpp"
#include "download_core/source_url.hpp"
#include "download_http/http_downloader.hpp"
#include "persistence/creation.hpp"
#include "persistence/listing.hpp"
#include "persistence/store.hpp"
#include "runtime/runtime.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace single_stream_test {

namespace hd = download_http::http_downloader;
using namespace std::chrono_literals;
using download_http::DownloadError;
using Kind = download_http::DownloadError::Kind;
using test_support::Body;
using test_support::Resource;

using test_support::TempDir;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike here; tests that care also ask `std::filesystem::exists`.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever the file held. The stream closes on return, so a partial file or an occupied
// destination is in place before the transfer that has to meet it starts.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// SHA-256 of a file in lower-case hex, streamed through libsodium.
inline std::string file_sha256(const std::filesystem::path& path) {
    // `sodium_init` returns 1 when the library is already initialised, so only a negative result
    // is a failure and repeated calls are fine.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 16);
    // The last read comes up short and ends the loop, but its bytes still count, hence `gcount()`
    // and not the buffer size: 100000 bytes are hashed as 65536 and then 34464. A file that cannot
    // be opened skips the loop and gives the digest of empty input.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                  static_cast<unsigned long long>(in.gcount()));
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    // Two digits per byte plus the terminating NUL that `sodium_bin2hex` writes: 32 * 2 + 1 = 65.
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// Every report the sink received; `hook` runs on each (on a runtime thread).
struct Reports {
    std::mutex mutex;
    std::vector<hd::TransferProgress> list;
    // Read without the mutex, so set it before the transfer starts.
    std::function<void(const hd::TransferProgress&)> hook;

    // Returns a copy taken under the lock, so a test can walk it while a transfer is still adding
    // reports.
    std::vector<hd::TransferProgress> all() {
        std::lock_guard lock(mutex);
        return list;
    }
};

// The body of the sink that `Env::request` builds. `reports` and `report` are taken by value so
// that they live in the coroutine's frame; `context` is a reference and must outlive the call.
inline asio::awaitable<void> record_progress(std::shared_ptr<Reports> reports,
                                             hd::SingleStreamContext& context,
                                             hd::TransferProgress report) {
    if (report.speed_bps) context.raise_peak_speed(*report.speed_bps);
    {
        std::lock_guard lock(reports->mutex);
        reports->list.push_back(report);
    }
    // Called after the lock is released, so a hook may call `all()` without deadlocking, and finds
    // its own report already in the list.
    if (reports->hook) reports->hook(report);
    co_return;
}

// The caller's ends of one attempt: the control sender, the context, the
// clock and the reports.
struct Handles {
    // Empty until `Env::request` fills it. `Env::run` dereferences it on a timeout, so both calls
    // must be given the same `Handles`.
    std::optional<runtime::ControlSender> control;
    std::shared_ptr<hd::SingleStreamContext> context;
    // Made once per `Handles`, while `Env::request` replaces the control and the context. A second
    // request on the same `Handles` would therefore go on with the first one's clock and reports.
    std::shared_ptr<hd::TransferClock> clock = std::make_shared<hd::TransferClock>();
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
};

// The defaults describe a fresh download from byte 0 with nothing known about the source. Tests
// fill it with designated initializers, which must name the fields in this order.
struct AttemptSpec {
    std::string url;
    std::filesystem::path destination;
    std::int64_t resume_offset = 0;
    std::optional<std::int64_t> expected_size = std::nullopt;
    std::optional<std::string> if_range = std::nullopt;
    std::optional<hd::StoredBaseline> baseline = std::nullopt;
    std::optional<download_core::CaptureCredentials> credentials = std::nullopt;
    std::int64_t earlier_transfer_ms = 0;
};

class Env {
  public:
    // The default limiter is created anew for each call, so two environments share one only when
    // the test passes it in. `root` must already exist, since the database file is opened inside
    // it.
    explicit Env(const std::filesystem::path& root,
                 std::shared_ptr<download_http::bandwidth::BandwidthLimiter> limiter =
                     download_http::bandwidth::new_limiter())
        : rt_(runtime::Runtime::Options{2, 4}),
          store_(open_store(root / "downloads.db")),
          limiter_(std::move(limiter)),
          arbiter_(download_request_arbiter::new_state()),
          downloader_(build(rt_, limiter_, arbiter_)) {
        // Short enough that stall tests end quickly.
        downloader_.body_idle_limit = 1s;
        downloader_.response_head_limit = 1s;
    }

    test_support::HttpServer& server() { return server_; }
    const persistence::Store& store() const { return store_; }
    hd::HttpDownloader& downloader() { return downloader_; }
    const std::shared_ptr<download_http::bandwidth::BandwidthLimiter>& limiter() const {
        return limiter_;
    }
    runtime::Runtime& runtime() { return rt_; }

    // A download row for `url` claiming `destination`.
    download_core::DownloadId new_download(const std::string& url,
                                           const std::filesystem::path& destination) {
        download_core::NewDownload request{download_core::parse_source_url(url).value(),
                                           std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        // The test's path is the sole candidate, so there is no alternative name to pick from.
        std::vector<std::string> candidates{destination.string()};
        auto record = store_.run(persistence::create_download, request, candidates);
        if (!record)
            throw std::runtime_error("create_download failed: " + record.error().message());
        return record->id;
    }

    // `body` served at "/<name>" with the ETag "<name>", and a download row
    // of it claiming `folder`/<name>.bin.
    struct Served {
        std::string url;
        std::filesystem::path dest;
        download_core::DownloadId id;
    };
    Served serve(const std::string& name, const Body& body, const std::filesystem::path& folder,
                 bool chunked = false) {
        Resource resource;
        resource.body = body;
        resource.chunked = chunked;
        // The quotes are part of the tag's value: for the name `a` the ETag is `"a"`, three
        // characters long.
        resource.etag = "\"" + name + "\"";
        server_.set("/" + name, resource);
        auto url = server_.url("/" + name);
        auto dest = folder / (name + ".bin");
        // Must come before the return below, which moves `url` and `dest` away.
        const auto id = new_download(url, dest);
        return Served{std::move(url), std::move(dest), id};
    }

    // One attempt's request; the caller keeps `handles` for its duration.
    hd::SingleStreamRequest request(const download_core::DownloadId& id, const AttemptSpec& spec,
                                    Handles& handles) {
        // Each request gets its own channel: the sender stays with the caller, the receiver
        // travels in the request.
        auto [sender, receiver] = runtime::control_channel();
        handles.control.emplace(std::move(sender));
        handles.context = std::make_shared<hd::SingleStreamContext>(spec.baseline);
        auto reports = handles.reports;
        // Captures the shared `reports` and not `handles`, so the list lives as long as the sink
        // does.
        hd::ProgressSink sink = [reports](hd::SingleStreamContext& context,
                                          hd::TransferProgress report) {
            return record_progress(reports, context, report);
        };
        // `+=` appends to the file name without a separator: `big.bin` becomes `big.bin.part`,
        // where `/=` would name an entry inside a folder `big.bin`.
        std::filesystem::path partial = spec.destination;
        partial += ".part";
        // The values are positional and must keep the order of the request's fields.
        // `resume_offset` is not compared with the partial file, so a test that resumes has to put
        // those bytes there itself. `final_progress` and `completed` are not set here; a caller
        // that wants them assigns them on the returned request.
        return hd::SingleStreamRequest{
            id,
            download_core::parse_source_url(spec.url).value(),
            partial,
            spec.destination,
            spec.resume_offset,
            spec.expected_size,
            spec.if_range,
            spec.credentials,
            spec.earlier_transfer_ms,
            store_,
            handles.clock,
            std::move(receiver),
            handles.context,
            std::move(sink),
        };
    }

    // Resumes `id` from `offset` as a later attempt does: the stored size
    // and validators as its baseline, the stored ETag as If-Range.
    hd::SingleStreamOutcome resume(const download_core::DownloadId& id, const std::string& url,
                                   const std::filesystem::path& destination, std::int64_t offset) {
        const auto stored = store_.run(persistence::get_download, id).value();
        Handles again;
        // For a row with size 4000 and ETag `"z1"`, those two values become both the expectations
        // and the baseline. Credentials and earlier transfer time keep their defaults, so the
        // attempt starts with 0 ms behind it.
        AttemptSpec spec{
            .url = url,
            .destination = destination,
            .resume_offset = offset,
            .expected_size = stored.expected_size,
            .if_range = stored.source_validators.etag,
            .baseline = hd::StoredBaseline{stored.expected_size, stored.source_validators}};
        return run(request(id, spec, again), again);
    }

    // Runs one transfer to its end; gives up (cancelling, then aborting the
    // process) when it takes longer than `limit`.
    hd::SingleStreamOutcome run(hd::SingleStreamRequest request, Handles& handles,
                                std::chrono::milliseconds limit = 30s) {
        // The transfer runs on the runtime's threads while the calling thread blocks on the
        // future. An exception thrown inside the transfer is rethrown by `future.get()`, which is
        // how a throwing completion reaches the test.
        auto future = runtime::spawn(rt_.executor(), hd::download(downloader_, std::move(request)),
                                     asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) {
            handles.control->send(runtime::control_cancel);
            // Throwing here would unwind and could destroy the environment under a transfer that
            // is still running, so the process ends instead. With the default limit that is after
            // 30 + 5 seconds.
            if (future.wait_for(5s) != std::future_status::ready) std::abort();
            throw std::runtime_error("the transfer did not end in time");
        }
        return future.get();
    }

  private:
    // Static, as is `build`, because both run in the constructor's initializer list, before all
    // the members exist.
    static persistence::Store open_store(const std::filesystem::path& path) {
        auto store = persistence::open_database(path);
        if (!store) throw std::runtime_error("open_database failed: " + store.error().message());
        return std::move(*store);
    }

    static hd::HttpDownloader build(
        runtime::Runtime& rt, std::shared_ptr<download_http::bandwidth::BandwidthLimiter> limiter,
        std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter) {
        auto built = hd::build_downloader(rt.executor(), rt.blocking_executor(), std::move(limiter),
                                          std::move(arbiter), proxy::ProxySetup::direct());
        if (!built) throw std::runtime_error("build_downloader failed");
        return std::move(*built);
    }

    // Declared first: destroyed last, after the client that runs on it.
    runtime::Runtime rt_;
    test_support::HttpServer server_;
    persistence::Store store_;
    std::shared_ptr<download_http::bandwidth::BandwidthLimiter> limiter_;
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter_;
    // Declared last: its initializer uses `rt_`, `limiter_` and `arbiter_`, which must be built by
    // then, and it is destroyed before the server and the runtime.
    hd::HttpDownloader downloader_;
};

// A downloader and its test server in a fresh temp folder per test.
class EnvTest : public ::testing::Test {
  protected:
    void SetUp() override { env_.emplace(dir_.path()); }
    // Ends the environment, and with it the open store, while the temporary folder still exists.
    void TearDown() override { env_.reset(); }

    Env& env() { return *env_; }
    test_support::HttpServer& server() { return env_->server(); }
    std::filesystem::path path(const std::string& name) const { return dir_.path() / name; }
    // Takes the path by value, so the caller's is unchanged. The suffix must match the one
    // `Env::request` appends, or the tests would look at the wrong file.
    static std::filesystem::path part(std::filesystem::path p) { return p += ".part"; }

    TempDir dir_;
    std::optional<Env> env_;
};

// Null when the outcome holds another alternative. The pointer leads into `outcome`, so keep that
// in a variable while using it.
template <class T>
const T* as(const hd::SingleStreamOutcome& outcome) {
    return std::get_if<T>(&outcome);
}

inline std::string describe(const hd::SingleStreamOutcome& outcome) {
    if (auto c = as<hd::Completed>(outcome)) return "Completed(" + std::to_string(c->bytes) + ")";
    if (auto p = as<hd::Paused>(outcome)) return "Paused(" + std::to_string(p->bytes) + ")";
    if (as<hd::Canceled>(outcome)) return "Canceled";
    if (as<hd::Withheld>(outcome)) return "Withheld";
    // Reached once the four others are ruled out; a further alternative would make `std::get`
    // throw, so give it its own line above.
    return "Failed(" + std::get<hd::Failed>(outcome).error.debug() + ")";
}

// Returns a copy of the error, empty for every outcome but `Failed`. Comparing the result with an
// expected `DownloadError` therefore also fails when the transfer completed. `durable_bytes` is
// not carried over; read it from `Failed` itself.
inline std::optional<download_http::DownloadError> failure(const hd::SingleStreamOutcome& outcome) {
    if (auto f = as<hd::Failed>(outcome)) return f->error;
    return std::nullopt;
}

}  // namespace single_stream_test
