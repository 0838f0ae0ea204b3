// Decoding a fetched page's bytes as UTF-8 whatever charset it declares.
#include <string>
#include <string_view>

#include "download_probe/html_fetch.hpp"

namespace download_probe::html_fetch {

std::string decode_utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Continuation bytes needed and the allowed range of the first one
        // (which rules out overlong forms, surrogates and values above
        // U+10FFFF).
        std::size_t need = 0;
        unsigned char lower = 0x80, upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead == 0xE0) {
            need = 2, lower = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            need = 2;
        } else if (lead == 0xED) {
            need = 2, upper = 0x9F;
        } else if (lead == 0xF0) {
            need = 3, lower = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            need = 3;
        } else if (lead == 0xF4) {
            need = 3, upper = 0x8F;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool complete = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            if (j >= n) {
                complete = false;
                break;
            }
            const auto c = static_cast<unsigned char>(bytes[j]);
            if (c < lower || c > upper) {
                complete = false;
                break;
            }
            lower = 0x80, upper = 0xBF;
        }
        if (complete) {
            out.append(bytes.substr(i, j - i));
        } else {
            // One replacement for the longest valid prefix; the byte that
            // broke it starts the next sequence.
            out += replacement;
        }
        i = j;
    }
    return out;
}

}  // namespace download_probe::html_fetch
