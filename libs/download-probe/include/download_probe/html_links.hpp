// Link extraction from an HTML page: the pure half of the page fetch. The
// candidate links of a document, resolved, de-duplicated and capped.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <whatwg/url.hpp>

namespace download_probe::html_fetch {

// Largest page accepted, by Content-Length and by the bytes received.
inline constexpr std::size_t kMaxPageBytes = 2'097'152;
// Most distinct links kept from one document.
inline constexpr std::size_t kMaxLinks = 2000;
// Most bytes of resolved addresses kept from one document. A short page can
// resolve every link against a base of nearly the longest address accepted;
// without this bound 2000 of them make an answer of hundreds of megabytes.
inline constexpr std::size_t kMaxLinkAddressBytes = 2 * kMaxPageBytes;
// Media types a fetched page may be served as.
inline constexpr std::array<std::string_view, 4> kPageMediaTypes = {
    "text/html", "application/xhtml+xml", "application/xml", "text/xml"};
// Longest label kept, in bytes (cut at a character boundary): a page can
// nest link elements, and each would otherwise carry the whole text below it.
inline constexpr std::size_t kMaxLabelBytes = 4096;

// Memory the parser may hold for one document: 256 bytes for each byte of
// it, and at least 512 MiB. Markup as written takes a few dozen bytes a
// byte (a page of unclosed "<p><b>" about 120); markup that makes the
// parser rebuild formatting elements again and again can ask for
// gigabytes from a few kilobytes.
inline constexpr std::size_t kParseBytesPerByte = 256;
inline constexpr std::size_t kMinParseBudget = std::size_t{512} * 1024 * 1024;
// Processor time the parser may take over one document; past it the parse
// is abandoned (beyond_time). Markup as written parses at some 10 MB/s (a
// page at the size limit in a fifth of a second), but the parser's work per
// element grows with the depth of the open elements: deeply nested lists
// within the page limit would take minutes.
inline constexpr std::chrono::milliseconds kParseTimeLimit{5000};

// Where a link was found, in the order of the selector
// "a[href], img[src], video[src], audio[src], source[src]".
enum class ElementKind : std::uint8_t {
    Link,    // a[href]
    Image,   // img[src]
    Video,   // video[src]
    Audio,   // audio[src]
    Source,  // source[src]
};

// Why a found link is not a usable source address.
struct LinkProblem {
    enum class Kind : std::uint8_t {
        UnsupportedScheme,    // resolved, but not http or https
        RelativeWithoutBase,  // no base, and not an absolute address
        Malformed,            // does not parse even against the base
        MissingHost,          // resolved, but without a host
    };

    Kind kind = Kind::Malformed;
    std::string scheme;  // UnsupportedScheme: the normalised scheme

    friend bool operator==(const LinkProblem&, const LinkProblem&) = default;
};

// "unsupportedScheme", "relativeWithoutBase", "malformed", "missingHost".
std::string_view as_str(LinkProblem::Kind kind);

struct CollectedLink {
    std::string url;                     // resolved href, or the trimmed raw text
    std::string raw;                     // the attribute value, trimmed
    std::optional<whatwg::Url> address;  // present exactly when usable
    std::optional<LinkProblem> problem;  // present exactly when address is not
    std::optional<std::string> label;    // text content, trimmed; absent when empty
    ElementKind element = ElementKind::Link;
};

struct CollectedLinks {
    std::vector<CollectedLink> links;  // document order
    bool truncated = false;            // the document held more than kMaxLinks distinct links, or
                                       // more than kMaxLinkAddressBytes of their addresses
    bool beyond_memory = false;        // parsing needed more than its budget: nothing collected
    bool beyond_time = false;          // parsing took longer than its limit: nothing collected
};

// Parses `html` as the HTML Standard parses a document (broken markup is
// repaired, never refused) and collects its links, resolved against `base`
// when given. Pure; any thread.
CollectedLinks collect_links_from_html(std::string_view html, const whatwg::Url* base);
// The same with another time limit (tests).
CollectedLinks collect_links_from_html(std::string_view html, const whatwg::Url* base,
                                       std::chrono::milliseconds time_limit);

}  // namespace download_probe::html_fetch
