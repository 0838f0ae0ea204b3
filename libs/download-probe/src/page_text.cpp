// A fetched page's bytes as UTF-8: links with letters beyond ASCII on a page
// in windows-1251 or Shift_JIS would otherwise resolve to other addresses.
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
        // A meta inside a comment is no meta.
        const std::size_t comment = text.rfind("<!--", at);
        if (comment != std::string_view::npos) {
            const std::size_t closed = text.find("-->", comment + 4);
            if (closed == std::string_view::npos || closed > at) {
                if (closed == std::string_view::npos) break;
                at = closed - 2;  // the next look starts right after "-->"
                continue;
            }
        }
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

struct Encoding {
    std::string_view converter;  // ICU's name; empty: read as UTF-8
    std::vector<std::string_view> labels;
};

// The labels browsers know and the encodings they stand for (the WHATWG
// Encoding Standard's table, with ICU's converter for each). Labels read as
// UTF-8 here: UTF-8's own, x-user-defined, and those browsers refuse to
// decode (ISO-2022-KR and -CN, HZ), whose ASCII links still read.
const std::vector<Encoding>& encodings() {
    static const std::vector<Encoding> table = {
        {"",
         {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8",
          "x-user-defined", "csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext",
          "iso-2022-kr", "replacement"}},
        {"ibm-866", {"866", "cp866", "csibm866", "ibm866"}},
        {"iso-8859-2",
         {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
          "iso_8859-2:1987", "l2", "latin2"}},
        {"iso-8859-3",
         {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
          "iso_8859-3:1988", "l3", "latin3"}},
        {"iso-8859-4",
         {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
          "iso_8859-4:1988", "l4", "latin4"}},
        {"iso-8859-5",
         {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
          "iso_8859-5", "iso_8859-5:1988"}},
        {"iso-8859-6",
         {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
          "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
          "iso_8859-6", "iso_8859-6:1987"}},
        {"iso-8859-7",
         {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
          "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
        {"iso-8859-8",
         {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
          "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual", "csiso88598i",
          "iso-8859-8-i", "logical"}},
        {"iso-8859-10",
         {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
        {"iso-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
        {"iso-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
        {"iso-8859-15",
         {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
        {"iso-8859-16", {"iso-8859-16"}},
        {"koi8-r", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
        {"koi8-u", {"koi8-ru", "koi8-u"}},
        {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
        {"windows-874",
         {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
        {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
        {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
        {"windows-1252",
         {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
          "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
          "us-ascii", "windows-1252", "x-cp1252"}},
        {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
        {"windows-1254",
         {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599",
          "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
        {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
        {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
        {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
        {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
        {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
        {"GBK",
         {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
          "iso-ir-58", "x-gbk"}},
        {"gb18030", {"gb18030"}},
        {"Big5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
        {"euc-jp", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
        {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
        {"Shift_JIS",
         {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
          "x-sjis"}},
        {"windows-949",
         {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
          "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
        {"UTF-16BE", {"unicodefffe", "utf-16be"}},
        {"UTF-16LE",
         {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    };
    return table;
}

// The converter for a charset label: none for a label browsers do not know,
// empty for UTF-8.
std::optional<std::string> converter_name(std::string_view label, bool from_meta) {
    const std::string key = ascii_lower(download_core::text::trim_ascii_space(label));
    for (const auto& encoding : encodings()) {
        if (std::ranges::find(encoding.labels, key) == encoding.labels.end()) continue;
        // A page that says it is UTF-16 in its own bytes can only be ASCII-like.
        if (from_meta && encoding.converter.starts_with("UTF-16")) return std::string();
        // In a meta, x-user-defined stands for windows-1252.
        if (from_meta && key == "x-user-defined") return std::string("windows-1252");
        return std::string(encoding.converter);
    }
    return std::nullopt;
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
    // A label browsers do not know counts as none: the page's own is read.
    std::optional<std::string> name;
    if (content_type) {
        const std::string type = ascii_lower(*content_type);
        const std::size_t semicolon = type.find(';');
        if (semicolon != std::string::npos)
            name = converter_name(charset_value(type, semicolon), false);
    }
    if (!name) name = converter_name(meta_charset(bytes), true);
    if (!name || name->empty()) return decode_utf8_lossy(bytes);
    return convert(bytes, *name);
}

}  // namespace download_probe::html_fetch
