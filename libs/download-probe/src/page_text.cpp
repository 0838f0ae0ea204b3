// A fetched page's bytes as UTF-8: links with letters beyond ASCII on a page
// in windows-1251 or Shift_JIS would otherwise resolve to other addresses.
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "download_core/text.hpp"
#include "download_probe/html_fetch.hpp"

namespace download_probe::html_fetch {

namespace {

using download_core::text::ascii_lower;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The value after "charset" in `text` (ASCII lower case), from `from` on:
// optional spaces, "=", optional spaces, then a quoted or a bare value.
std::string charset_value(std::string_view text, std::size_t from) {
    std::size_t i = text.find("charset", from);
    while (i != std::string_view::npos) {
        std::size_t j = i + 7;
        while (j < text.size() && is_space(text[j])) ++j;
        if (j < text.size() && text[j] == '=') {
            ++j;
            while (j < text.size() && is_space(text[j])) ++j;
            char quote = 0;
            if (j < text.size() && (text[j] == '"' || text[j] == '\'')) quote = text[j++];
            std::size_t end = j;
            while (end < text.size() && text[end] != quote && text[end] != ';' &&
                   text[end] != '>' && (quote != 0 || (!is_space(text[end]) && text[end] != '/')))
                ++end;
            return std::string(text.substr(j, end - j));
        }
        i = text.find("charset", i + 7);
    }
    return {};
}

// The charset a <meta> names within the first 1024 bytes, as a browser's
// prescan finds it: its charset attribute, or the charset in the content of
// one with http-equiv="content-type". Text in other attributes never counts.
std::string meta_charset(std::string_view bytes) {
    const std::string head = ascii_lower(bytes.substr(0, 1024));
    const std::string_view text = head;
    for (std::size_t at = text.find("<meta"); at != std::string_view::npos;
         at = text.find("<meta", at + 5)) {
        std::size_t i = at + 5;
        if (i < text.size() && !is_space(text[i]) && text[i] != '/') continue;  // <metal>
        std::string charset, http_equiv, content;
        while (i < text.size() && text[i] != '>') {
            while (i < text.size() && (is_space(text[i]) || text[i] == '/')) ++i;
            const std::size_t name_at = i;
            while (i < text.size() && !is_space(text[i]) && text[i] != '=' && text[i] != '>' &&
                   text[i] != '/')
                ++i;
            const std::string_view name = text.substr(name_at, i - name_at);
            if (name.empty()) {
                if (i < text.size() && text[i] != '>') ++i;  // a stray "="
                continue;
            }
            while (i < text.size() && is_space(text[i])) ++i;
            std::string_view value;
            if (i < text.size() && text[i] == '=') {
                ++i;
                while (i < text.size() && is_space(text[i])) ++i;
                if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
                    const char quote = text[i++];
                    const std::size_t end = text.find(quote, i);
                    value =
                        text.substr(i, end == std::string_view::npos ? text.size() - i : end - i);
                    i = end == std::string_view::npos ? text.size() : end + 1;
                } else {
                    const std::size_t value_at = i;
                    while (i < text.size() && !is_space(text[i]) && text[i] != '>') ++i;
                    value = text.substr(value_at, i - value_at);
                }
            }
            if (name == "charset" && charset.empty()) charset = std::string(value);
            if (name == "http-equiv") http_equiv = std::string(value);
            if (name == "content" && content.empty()) content = std::string(value);
        }
        if (!charset.empty()) return charset;
        if (download_core::text::trim_ascii_space(http_equiv) == "content-type") {
            std::string named = charset_value(content, 0);
            if (!named.empty()) return named;
        }
    }
    return {};
}

// The converter name for a charset label; empty for UTF-8 and for labels
// read as UTF-8.
std::string converter_name(std::string label, bool from_meta) {
    label = std::string(download_core::text::trim_ascii_space(label));
    label = ascii_lower(label);
    static constexpr std::array<std::string_view, 3> kUtf8 = {"utf-8", "utf8", "unicode-1-1-utf-8"};
    // Browsers read these as windows-1252, of which Latin-1 is a subset.
    static constexpr std::array<std::string_view, 9> k1252 = {
        "iso-8859-1", "iso8859-1", "latin1",   "l1",        "ascii",
        "us-ascii",   "cp1252",    "x-cp1252", "iso_8859-1"};
    if (label.empty() || std::ranges::find(kUtf8, label) != kUtf8.end()) return {};
    if (std::ranges::find(k1252, label) != k1252.end()) return "windows-1252";
    // A page that says it is UTF-16 in its own bytes can only be ASCII-like.
    if (label == "utf-16be" || label == "unicodefffe") return from_meta ? "" : "UTF-16BE";
    if (label.starts_with("utf-16") || label == "unicode") return from_meta ? "" : "UTF-16LE";
    if (label == "x-user-defined" || label == "replacement") return {};
    return label;
}

// ICU's own substitute for a lone byte of a charset with a one-byte
// substitution character (Shift_JIS, EUC-KR) is U+001A, which a link would
// carry as "%1A": every byte with no character becomes U+FFFD instead.
void replace_by_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                     UConverterCallbackReason reason, UErrorCode* status) {
    if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
    static constexpr UChar kReplacement = 0xFFFD;
    *status = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, status);
}

std::string convert(std::string_view bytes, const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, void (*)(UConverter*)> from(ucnv_open(name.c_str(), &status),
                                                            ucnv_close);
    if (U_FAILURE(status) || !from) return decode_utf8_lossy(bytes);
    ucnv_setToUCallBack(from.get(), replace_by_fffd, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return decode_utf8_lossy(bytes);
    std::unique_ptr<UConverter, void (*)(UConverter*)> to(ucnv_open("UTF-8", &status), ucnv_close);
    if (U_FAILURE(status) || !to) return decode_utf8_lossy(bytes);
    // At most three UTF-8 bytes for each input byte, plus room for one
    // replacement of a sequence cut at the end.
    std::string out(bytes.size() * 3 + 4, '\0');
    char* target = out.data();
    const char* source = bytes.data();
    ucnv_convertEx(to.get(), from.get(), &target, out.data() + out.size(), &source,
                   bytes.data() + bytes.size(), nullptr, nullptr, nullptr, nullptr, true, true,
                   &status);
    if (U_FAILURE(status)) return decode_utf8_lossy(bytes);
    out.resize(static_cast<std::size_t>(target - out.data()));
    return out;
}

}  // namespace

std::string decode_page(std::string_view bytes, std::optional<std::string_view> content_type) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8_lossy(bytes);
    if (bytes.starts_with("\xFF\xFE")) return convert(bytes.substr(2), "UTF-16LE");
    if (bytes.starts_with("\xFE\xFF")) return convert(bytes.substr(2), "UTF-16BE");
    std::string name;
    bool named = false;
    if (content_type) {
        const std::string type = ascii_lower(*content_type);
        const std::size_t semicolon = type.find(';');
        if (semicolon != std::string::npos) {
            const std::string label = charset_value(type, semicolon);
            if (!label.empty()) {
                name = converter_name(label, false);
                named = true;
            }
        }
    }
    if (!named) name = converter_name(meta_charset(bytes), true);
    if (name.empty()) return decode_utf8_lossy(bytes);
    return convert(bytes, name);
}

}  // namespace download_probe::html_fetch
