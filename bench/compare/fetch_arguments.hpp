// The command line both fetch tools take:
//   [--limit BYTES_PER_SECOND] URL DESTINATION
#pragma once

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench_compare {

// Turns the command line into a URL, an absolute destination and an optional byte rate, or into
// nothing when the arguments do not fit. Whether the address and the rate are acceptable is left
// to the callers.
struct FetchOptions {
    std::string url;
    std::filesystem::path destination;
    std::optional<std::uint64_t> limit;  // bytes per second
};

inline std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops without an error at the first non-digit, so "10M" gives 10 and only the end
    // check refuses it; empty, negative or overflowing text sets the error.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

inline std::optional<FetchOptions> parse_arguments(int argc, char** argv) {
    FetchOptions options;
    std::vector<std::string_view> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--limit" && i + 1 < argc) {
            options.limit = parse_count(argv[++i]);
            if (!options.limit) return std::nullopt;
        } else {
            positional.push_back(arg);
        }
    }
    // Unknown flags land here too: "--x URL DESTINATION" counts three and is refused.
    if (positional.size() != 2) return std::nullopt;
    options.url = positional[0];
    options.destination = std::filesystem::absolute(positional[1]);
    return options;
}

}  // namespace bench_compare
