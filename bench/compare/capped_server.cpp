// tavrine_capped_server: the project's test server on 127.0.0.1 serving one
// generated file under a cap on its TOTAL rate, shared by every connection
// (more connections must not mean more speed), for the segmented
// side-by-side benchmark (bench/compare/segmented):
//
//     tavrine_capped_server --size BYTES --rate BYTES_PER_SECOND
//                           [--each-rate BYTES_PER_SECOND] [--seed N]
//
// It serves /file.bin (ranges, a strong ETag) and prints one line,
// "URL SHA256", once it listens; it runs until SIGINT, SIGTERM or SIGHUP.
// With --each-rate it also serves the same file as /each.bin, capped on
// each answer instead (paced from the answer's first byte, no allowance
// up front).
#include <pthread.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "test_support/content.hpp"
#include "test_support/http_server.hpp"

namespace {

std::optional<std::uint64_t> parse_count(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> rate;
    std::optional<std::uint64_t> each_rate;
    std::uint64_t seed = 7;
    bool valid = true;
    for (int i = 1; i + 1 < argc && valid; i += 2) {
        const std::string_view name = argv[i];
        const auto value = parse_count(argv[i + 1]);
        if (!value) valid = false;
        if (name == "--size") {
            size = value;
        } else if (name == "--rate") {
            rate = value;
        } else if (name == "--each-rate" && value && *value > 0) {
            each_rate = value;
        } else if (name == "--seed" && value) {
            seed = *value;
        } else {
            valid = false;
        }
    }
    if (!valid || argc % 2 == 0 || !size || !rate || *rate == 0) {
        std::fprintf(stderr,
                     "usage: %s --size BYTES --rate BYTES_PER_SECOND [--each-rate "
                     "BYTES_PER_SECOND] [--seed N]\n",
                     argv[0]);
        return 2;
    }
    // Blocked before the server's thread starts, so only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    test_support::Resource file;
    file.body = test_support::Body::generated(*size, seed);
    file.etag = "\"capped-1\"";
    file.shared_rate = std::make_shared<test_support::SharedRate>(*rate);
    const auto digest = file.body.sha256();
    test_support::HttpServer server;
    server.set("/file.bin", file);
    if (each_rate) {
        auto each = file;
        each.shared_rate.reset();
        each.rate_limit = *each_rate;
        server.set("/each.bin", each);
    }
    std::printf("%s %s\n", server.url("/file.bin").c_str(), digest.c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
