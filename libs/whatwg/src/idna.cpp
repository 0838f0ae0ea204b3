// Domain to ASCII as the URL Standard asks (not strict): UTS #46 ToASCII,
// non-transitional, CheckBidi and CheckJoiners on, UseSTD3ASCIIRules,
// CheckHyphens and VerifyDnsLength off. ICU does the mapping, validation and
// Punycode; we only drop the errors those options turn off.
//
// A domain that is all ASCII never fails here: where ToASCII would refuse
// it (e.g. an "xn--" label that does not decode) the URL Standard keeps the
// lower-cased domain, so ASCII input only needs lower-casing.
#include <unicode/uidna.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "host.hpp"
#include "percent_encode.hpp"

namespace whatwg::detail {
namespace {

constexpr std::uint32_t uts46_options = UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_BIDI |
                                        UIDNA_CHECK_CONTEXTJ;

// What ICU reports for CheckHyphens and VerifyDnsLength. An "xn--" label
// that decodes to nothing or to plain ASCII comes back as
// UIDNA_ERROR_INVALID_ACE_LABEL, so ignoring empty labels here does not
// let it through.
constexpr std::uint32_t ignored_errors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

struct UidnaClose {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// ICU's UTS #46 object is immutable and safe to share between threads.
const UIDNA* uts46() {
    static const std::unique_ptr<UIDNA, UidnaClose> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UIDNA, UidnaClose> opened(uidna_openUTS46(uts46_options, &status));
        if (U_FAILURE(status) || !opened) {
            throw std::runtime_error(std::string("ICU UTS #46 unavailable: ") +
                                     u_errorName(status));
        }
        return opened;
    }();
    return idna.get();
}

constexpr bool is_forbidden_domain_byte(unsigned char c) {
    switch (c) {
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
        case '%':
        case 0x7F:
            return true;
        default:
            return c < 0x20;
    }
}

bool is_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

struct Converted {
    std::string text;
    std::uint32_t errors;
};

// ICU's name or label conversion into a std::string, growing it once when
// ICU asks for more room; nullopt when ICU itself fails (e.g. a label too
// long for its Punycode coder).
template <typename Convert>
std::optional<Converted> run_icu(std::string_view input, Convert convert) {
    if (input.size() > static_cast<std::size_t>(INT32_MAX) / 4) return std::nullopt;
    const auto length = static_cast<std::int32_t>(input.size());
    std::string out(input.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t written = convert(uts46(), input.data(), length, out.data(),
                                             static_cast<std::int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && written > 0) {
            out.assign(static_cast<std::size_t>(written), '\0');
            continue;
        }
        if (U_FAILURE(status) || written < 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(written));
        return Converted{std::move(out), info.errors};
    }
    return std::nullopt;
}

// UTS #46 also refuses an A-label whose decoded form begins "xn--" (it does
// not survive a round trip). ICU before 74 reports that only as a hyphen
// error, which we ignore, so check the A-labels ICU kept.
bool a_labels_round_trip(std::string_view ascii) {
    std::size_t start = 0;
    while (start <= ascii.size()) {
        auto end = ascii.find('.', start);
        if (end == std::string_view::npos) end = ascii.size();
        const auto label = ascii.substr(start, end - start);
        if (label.starts_with("xn--")) {
            const auto decoded = run_icu(label, uidna_labelToUnicodeUTF8);
            if (!decoded || (decoded->errors & ~ignored_errors) != 0 ||
                decoded->text.starts_with("xn--")) {
                return false;
            }
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    std::string result;
    if (is_ascii(domain)) {
        result.assign(domain);
        for (char& c : result) c = ascii_lower(c);
    } else {
        // Bytes that are not UTF-8 reach ICU as U+FFFD, which it disallows.
        auto converted = run_icu(domain, uidna_nameToASCII_UTF8);
        if (!converted || (converted->errors & ~ignored_errors) != 0) return std::nullopt;
        if ((converted->errors & UIDNA_ERROR_HYPHEN_3_4) != 0 &&
            !a_labels_round_trip(converted->text)) {
            return std::nullopt;
        }
        result = std::move(converted->text);
    }
    if (result.empty()) return std::nullopt;
    for (char c : result) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || is_forbidden_domain_byte(byte)) return std::nullopt;
    }
    return result;
}

}  // namespace whatwg::detail
