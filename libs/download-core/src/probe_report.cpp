/*
 * Answers questions about a probed HTTP response: whether it succeeded, whether its size is known,
 * whether it can be resumed or split, and whether it is a page to show. The report's predicates
 * build on one another, from the status up to segmentation, so a change to a lower one reaches
 * those above it. The names of the probe method and HTTP version come from small tables.
 */
#include "download_core/probe_report.hpp"

#include <array>
#include <enum_text/enum_text.hpp>
#include <string>
#include <string_view>

#include "download_core/text.hpp"

namespace download_core::probe {
namespace {

// Media types a browser shows in place rather than saves.
constexpr std::array<std::string_view, 11> kPageTypes = {
    "text/html",
    "text/plain",
    "text/css",
    "text/xml",
    "text/javascript",
    "application/xml",
    "application/pdf",
    "application/json",
    "application/xhtml+xml",
    "application/javascript",
    "application/ecmascript",
};
// Compared with the start of the essence, so the slash keeps a type such as "imagery/x" from
// matching.
constexpr std::array<std::string_view, 4> kPagePrefixes = {"image/", "video/", "audio/", "font/"};

constexpr enum_text::Table<ProbeMethod, 2> kMethods = {{
    {ProbeMethod::Head, "head"},
    {ProbeMethod::RangeGet, "range_get"},
}};
static_assert(enum_text::is_ordered_and_distinct(kMethods));

using V = HttpVersion::Kind;
// Other keeps the text it was read from.
constexpr enum_text::Table<HttpVersion::Kind, 5> kVersions = {{
    {V::Http09, "HTTP/0.9"},
    {V::Http10, "HTTP/1.0"},
    {V::Http11, "HTTP/1.1"},
    {V::Http2, "HTTP/2"},
    {V::Http3, "HTTP/3"},
}};
static_assert(enum_text::is_ordered_and_distinct(kVersions));

}  // namespace

std::string_view as_str(ProbeMethod method) { return enum_text::name(kMethods, method, "head"); }

// The match is against the table's names; a text found there keeps only its kind, and other text
// is stored whole so that text() can give it back.
HttpVersion HttpVersion::parse(std::string_view text) {
    if (const auto kind = enum_text::parse(kVersions, text)) return *kind;
    return other(std::string(text));
}

std::string HttpVersion::text() const {
    const std::string_view known = enum_text::name(kVersions, kind_);
    // An empty name means the kind has no row, which is the case for Other.
    return known.empty() ? other_ : std::string(known);
}

bool ProbeReport::is_success() const { return status >= 200 && status <= 299; }

bool ProbeReport::is_success_with_content() const {
    // 204 and 205 are successes that by definition carry no body.
    return is_success() && status != 204 && status != 205;
}

bool ProbeReport::is_chunked() const {
    return transfer_encoding &&
           text::ascii_lower(*transfer_encoding).find("chunked") != std::string::npos;
}

// With chunked transfer the body's length is set by its chunks, so a Content-Length beside it is
// not relied on.
bool ProbeReport::has_known_size() const { return content_length.has_value() && !is_chunked(); }

bool ProbeReport::resume_possible() const {
    return is_success() && range_support == RangeSupport::Supported;
}

bool ProbeReport::segmentation_possible() const {
    // Two bytes are the least that can be divided into two non-empty segments.
    return resume_possible() && has_known_size() && *content_length >= 2;
}

std::optional<std::string> ProbeReport::page_media_type() const {
    // The qualifier is needed: inside the member, the plain name would find the member itself.
    return probe::page_media_type(
        status, content_type ? std::optional<std::string_view>(*content_type) : std::nullopt,
        disposition);
}

std::optional<std::string> page_media_type(std::uint16_t status,
                                           std::optional<std::string_view> content_type,
                                           DispositionKind disposition) {
    if (status < 200 || status > 299 || disposition == DispositionKind::Attachment ||
        !content_type) {
        return std::nullopt;
    }
    // The essence is what gets returned, so "Text/HTML; charset=utf-8" comes back as "text/html".
    auto essence = media_essence(*content_type);
    if (!essence) return std::nullopt;
    for (const auto type : kPageTypes) {
        if (*essence == type) return essence;
    }
    for (const auto prefix : kPagePrefixes) {
        if (essence->starts_with(prefix)) return essence;
    }
    return std::nullopt;
}

}  // namespace download_core::probe
