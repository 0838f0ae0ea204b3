// RFC 3492 Punycode. libidn2 does not export its coder, and the IDNA code
// needs one to check A-labels and to splice labels libidn2 refuses only
// over hyphen placement.
#include "host.hpp"

#include <limits>

namespace whatwg::detail {
namespace {

constexpr std::uint32_t base = 36;
constexpr std::uint32_t tmin = 1;
constexpr std::uint32_t tmax = 26;
constexpr std::uint32_t skew = 38;
constexpr std::uint32_t damp = 700;
constexpr std::uint32_t initial_bias = 72;
constexpr std::uint32_t initial_n = 128;
constexpr std::uint32_t max_int = std::numeric_limits<std::uint32_t>::max();

std::uint32_t adapt(std::uint32_t delta, std::uint32_t num_points, bool first_time) {
    delta = first_time ? delta / damp : delta / 2;
    delta += delta / num_points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
        delta /= base - tmin;
        k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    if (k <= bias) return tmin;
    if (k >= bias + tmax) return tmax;
    return k - bias;
}

char encode_digit(std::uint32_t d) {
    return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

std::optional<std::uint32_t> decode_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 26);
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
    return std::nullopt;
}

}  // namespace

std::optional<std::u32string> punycode_decode(std::string_view input) {
    std::u32string output;
    const auto delimiter = input.rfind('-');
    std::size_t in = 0;
    if (delimiter != std::string_view::npos) {
        for (std::size_t j = 0; j < delimiter; ++j) {
            const auto c = static_cast<unsigned char>(input[j]);
            if (c >= 0x80) return std::nullopt;
            output += static_cast<char32_t>(c);
        }
        in = delimiter + 1;
    }
    std::uint32_t n = initial_n;
    std::uint32_t i = 0;
    std::uint32_t bias = initial_bias;
    while (in < input.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = base;; k += base) {
            if (in >= input.size()) return std::nullopt;
            const auto digit = decode_digit(input[in++]);
            if (!digit) return std::nullopt;
            if (*digit > (max_int - i) / w) return std::nullopt;
            i += *digit * w;
            const std::uint32_t t = threshold(k, bias);
            if (*digit < t) break;
            if (w > max_int / (base - t)) return std::nullopt;
            w *= base - t;
        }
        const auto count = static_cast<std::uint32_t>(output.size() + 1);
        bias = adapt(i - old_i, count, old_i == 0);
        if (i / count > max_int - n) return std::nullopt;
        n += i / count;
        i %= count;
        if (n < 0x80 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        output.insert(output.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return output;
}

std::optional<std::string> punycode_encode(std::u32string_view input) {
    std::string output;
    for (char32_t c : input) {
        if (c < 0x80) output += static_cast<char>(c);
    }
    const auto b = static_cast<std::uint32_t>(output.size());
    std::uint32_t h = b;
    if (b > 0) output += '-';
    std::uint32_t n = initial_n;
    std::uint32_t delta = 0;
    std::uint32_t bias = initial_bias;
    while (h < input.size()) {
        std::uint32_t m = max_int;
        for (char32_t c : input) {
            if (c >= n && c < m) m = c;
        }
        if ((m - n) > (max_int - delta) / (h + 1)) return std::nullopt;
        delta += (m - n) * (h + 1);
        n = m;
        for (char32_t c : input) {
            if (c < n && ++delta == 0) return std::nullopt;
            if (c == n) {
                std::uint32_t q = delta;
                for (std::uint32_t k = base;; k += base) {
                    const std::uint32_t t = threshold(k, bias);
                    if (q < t) break;
                    output += encode_digit(t + (q - t) % (base - t));
                    q = (q - t) / (base - t);
                }
                output += encode_digit(q);
                bias = adapt(delta, h + 1, h == b);
                delta = 0;
                ++h;
            }
        }
        ++delta;
        ++n;
    }
    return output;
}

}  // namespace whatwg::detail
