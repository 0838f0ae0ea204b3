/*
 * Decides what name a downloaded response is given. name_response gathers the candidates: the name
 * sent in the response, the name captured from the browser, and one taken from the final or
 * original URL. choose_file_name ranks them in that order, but an origin check can rule out the
 * first two together. A name that came from the URL may then get its extension corrected by
 * fix_extension, and the result passes through the removal of text-reordering controls last. No
 * state is kept between calls.
 */
#include "download_core/response_name.hpp"

#include <array>
#include <enum_text/enum_text.hpp>
#include <string>

#include "download_core/origin.hpp"
#include "download_core/source_url.hpp"
#include "download_core/text.hpp"

namespace download_core::response_name {
namespace rt = text;

namespace {

constexpr enum_text::Table<NameSource, 3> kSources = {{
    {NameSource::Server, "server"},
    {NameSource::Captured, "captured"},
    {NameSource::Url, "url"},
}};
static_assert(enum_text::is_ordered_and_distinct(kSources));

}  // namespace

std::string_view as_str(NameSource source) { return enum_text::name(kSources, source, "url"); }

// Returns nullopt only when neither of the first two names is usable and url_name is blank after
// trimming. Without a captured name the server name is taken with no origin check.
std::optional<ChosenName> choose_file_name(
    std::optional<std::string_view> server_name, probe::DispositionKind disposition,
    const std::optional<request_credentials::CapturedName>& captured_name,
    std::string_view final_url, std::string_view url_name) {
    bool server_allowed = true;
    bool captured_allowed = false;
    if (captured_name) {
        if (disposition == probe::DispositionKind::Attachment) {
            captured_allowed = true;
        } else {
            // An inline answer from another origin than the one the browser
            // named the file for must not borrow either name.
            const auto origin = request_credentials::normalize_origin(final_url);
            // A final URL whose origin cannot be worked out counts as a different origin, so the
            // choice falls through to the URL name.
            captured_allowed = origin && *origin == captured_name->origin();
        }
        server_allowed = captured_allowed;
    }

    if (server_name && server_allowed) {
        const auto trimmed = rt::trim(*server_name);
        // A server name made only of white space is passed over rather than returned as an empty
        // name.
        if (!trimmed.empty()) return ChosenName{std::string(trimmed), NameSource::Server};
    }
    if (captured_name && captured_allowed) {
        return ChosenName{captured_name->name(), NameSource::Captured};
    }
    const auto trimmed = rt::trim(url_name);
    if (trimmed.empty()) return std::nullopt;
    auto decoded = rt::percent_decode(trimmed);
    // Decoded bytes are kept only if they form UTF-8. "a%20b.pdf" becomes "a b.pdf", while
    // "%E9.pdf" would decode to a lone E9 byte and so stays as written.
    if (rt::is_valid_utf8(decoded)) return ChosenName{std::move(decoded), NameSource::Url};
    return ChosenName{std::string(trimmed), NameSource::Url};
}

ChosenName name_response(const probe::ProbeReport& report, const whatwg::Url& original_url,
                         const std::optional<request_credentials::CapturedName>& captured_name,
                         CaptureBrowser browser) {
    std::string url_name = file_name_from_url(report.final_url);
    // file_name_from_url already falls back to the host when the last path segment is empty, so
    // the original URL is consulted only if the final one has neither.
    if (url_name.empty()) url_name = file_name_from_url(original_url);
    const std::optional<std::string_view> server_name =
        report.disposition_filename ? std::optional<std::string_view>(*report.disposition_filename)
                                    : std::nullopt;
    auto picked = choose_file_name(server_name, report.disposition, captured_name,
                                   report.final_url.href(), url_name);
    // Names from the server or the capture keep their extension; only a URL segment such as
    // "download.php" is open to correction here.
    if (picked && picked->source == NameSource::Url && browser == CaptureBrowser::Other)
        if (auto media = report.page_media_type())
            if (auto fixed = fix_extension(picked->name, *media)) picked->name = std::move(*fixed);
    if (!picked) return ChosenName{rt::drop_reordering_controls(url_name), NameSource::Url};
    // This runs after fix_extension, so the corrected name is filtered as well.
    picked->name = rt::drop_reordering_controls(picked->name);
    return std::move(*picked);
}

// Returns a new name only when a change is needed: "report.php" with "application/pdf" gives
// "report.pdf". An extension that already fits ("Page.HTM" with "text/html") or a media type
// without a mapping gives nullopt.
std::optional<std::string> fix_extension(std::string_view file_name, std::string_view essence) {
    struct Mapping {
        std::string_view essence;
        std::string_view extension;
        std::array<std::string_view, 3> accepted;
    };
    static constexpr std::array<Mapping, 3> kMappings = {{
        {"application/pdf", "pdf", {"pdf", "", ""}},
        {"text/html", "html", {"html", "htm", "shtml"}},
        {"image/png", "png", {"png", "", ""}},
    }};

    const Mapping* mapping = nullptr;
    for (const auto& m : kMappings) {
        if (m.essence == essence) mapping = &m;
    }
    if (!mapping) return std::nullopt;

    std::string_view base = file_name;
    const auto dot = file_name.rfind('.');
    // A leading dot does not start an extension, so ".profile" with "text/html" becomes
    // ".profile.html" and does not lose its whole name.
    if (dot != std::string_view::npos && dot != 0) {
        const auto current = file_name.substr(dot + 1);
        for (const auto accepted : mapping->accepted) {
            // The empty entries only pad the array. Without the empty check, a name ending in a
            // dot, such as "file.", would match the padding and be left alone.
            if (!accepted.empty() && rt::ascii_iequals(current, accepted)) return std::nullopt;
        }
        base = file_name.substr(0, dot);
    }
    std::string fixed(base);
    fixed += '.';
    fixed += mapping->extension;
    return fixed;
}

bool is_safari(std::string_view browser) { return rt::ascii_iequals(browser, "safari"); }

}  // namespace download_core::response_name
