#include "download_core/response_headers.hpp"

#include <cstdint>
#include <enum_text/enum_text.hpp>
#include <string>
#include <string_view>

#include "download_core/text.hpp"

namespace download_core::probe {
namespace rt = text;

namespace {

constexpr enum_text::Table<DispositionKind, 3> kDispositions = {{
    {DispositionKind::Attachment, "attachment"},
    {DispositionKind::Inline, "inline"},
    {DispositionKind::Absent, "absent"},
}};
static_assert(enum_text::is_ordered_and_distinct(kDispositions));

constexpr enum_text::Table<RangeSupport, 3> kRangeSupports = {{
    {RangeSupport::Supported, "supported"},
    {RangeSupport::Unsupported, "unsupported"},
    {RangeSupport::Unknown, "unknown"},
}};
static_assert(enum_text::is_ordered_and_distinct(kRangeSupports));

}  // namespace

std::string_view as_str(DispositionKind kind) {
    return enum_text::name(kDispositions, kind, "absent");
}

std::string_view as_str(RangeSupport support) {
    return enum_text::name(kRangeSupports, support, "unknown");
}

std::optional<std::string> media_essence(std::string_view media_type) {
    const auto semicolon = media_type.find(';');
    const auto essence = rt::trim(media_type.substr(0, semicolon));
    if (essence.empty()) return std::nullopt;
    return rt::ascii_lower(essence);
}

DispositionKind disposition_kind(std::optional<std::string_view> header) {
    if (!header) return DispositionKind::Absent;
    const auto type = rt::trim(header->substr(0, header->find(';')));
    if (type.empty() || type.find('=') != std::string_view::npos) return DispositionKind::Absent;
    if (rt::ascii_iequals(type, "attachment")) return DispositionKind::Attachment;
    return DispositionKind::Inline;
}

std::optional<std::string> disposition_filename(std::string_view header) {
    std::optional<std::string_view> plain;
    std::optional<std::string_view> extended;
    std::size_t start = 0;
    while (start <= header.size()) {
        const auto end = header.find(';', start);
        const auto piece =
            header.substr(start, end == std::string_view::npos ? header.npos : end - start);
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos) {
            const auto key = rt::ascii_lower(rt::trim(piece.substr(0, eq)));
            const auto value = rt::trim(piece.substr(eq + 1));
            if (key == "filename") {
                plain = value;
            } else if (key == "filename*") {
                extended = value;
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }

    if (extended) {
        // charset'language'value-chars: the charset is not trusted, the
        // bytes are read as UTF-8 whatever it claims.
        auto encoded = *extended;
        if (const auto quote = encoded.rfind('\''); quote != std::string_view::npos) {
            encoded.remove_prefix(quote + 1);
        }
        return sanitize_file_name(rt::utf8_lossy(rt::percent_decode(encoded)));
    }
    if (plain) {
        auto name = *plain;
        while (!name.empty() && name.front() == '"') name.remove_prefix(1);
        while (!name.empty() && name.back() == '"') name.remove_suffix(1);
        return sanitize_file_name(name);
    }
    return std::nullopt;
}

std::optional<std::string> sanitize_file_name(std::string_view name) {
    if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    // Controls go before the trim and the dot check: ".\t." must not
    // survive as "..".
    const std::string text = rt::utf8_lossy(name);
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) continue;
        // U+0080-U+009F are C2 80 - C2 9F in UTF-8 (the text is valid now).
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        kept.push_back(text[i]);
    }
    const auto trimmed = rt::trim(kept);
    if (trimmed.empty() || trimmed == "." || trimmed == "..") return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::uint64_t> content_range_total(std::string_view header) {
    if (const auto slash = header.rfind('/'); slash != std::string_view::npos) {
        header.remove_prefix(slash + 1);
    }
    const auto total = rt::parse_i64(rt::trim(header));
    if (!total || *total < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*total);
}

RangeSupport range_support(std::optional<std::string_view> header) {
    if (!header) return RangeSupport::Unknown;
    const std::string lower = rt::ascii_lower(*header);
    const std::string_view text = lower;
    bool none = false;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(',', start);
        const auto token = rt::trim(text.substr(start, end == text.npos ? text.npos : end - start));
        if (token == "bytes") return RangeSupport::Supported;
        if (token == "none") none = true;
        if (end == text.npos) break;
        start = end + 1;
    }
    return none ? RangeSupport::Unsupported : RangeSupport::Unknown;
}

}  // namespace download_core::probe
