/*
 * Sorts a download into a broad kind such as video or archive, from its media type or its file
 * name. A specific media type decides alone; the extension is read only when the type is absent,
 * blank or a generic byte stream. Both lookups scan one shared table of rows, and the media type
 * lookup then falls back to a short list of prefixes. Extensions and essences are lower-cased
 * before the comparison, so the table entries must be lower case.
 */
#include "download_core/presentation_kind.hpp"

#include <array>
#include <enum_text/enum_text.hpp>
#include <string_view>
#include <vector>

#include "download_core/response_headers.hpp"
#include "download_core/text.hpp"

namespace download_core::presentation_kind {
namespace {

using K = PresentationKind;

// One row can hold several spellings of a kind. An empty media_types list means the row is reached
// by extension only.
struct Row {
    std::vector<std::string_view> extensions;
    std::vector<std::string_view> media_types;
    PresentationKind kind;
};

// No extension and no media type occurs in two rows.
const std::array<Row, 22>& kind_table() {
    // Built on the first call and kept for the life of the program, since its vectors allocate and
    // cannot be constexpr.
    static const std::array<Row, 22> table = {{
        {{"zip"}, {"application/zip"}, K::Archive},
        {{"7z"}, {"application/x-7z-compressed"}, K::Archive},
        {{"rar"}, {"application/x-rar-compressed", "application/vnd.rar"}, K::Archive},
        {{"gz"}, {"application/gzip"}, K::Archive},
        {{"tar"}, {"application/x-tar"}, K::Archive},
        {{"bz2"}, {"application/x-bzip2"}, K::Archive},
        {{"xz"}, {"application/x-xz"}, K::Archive},
        {{"iso"}, {"application/x-iso9660-image"}, K::Archive},
        {{"zst", "tgz", "cab", "arj", "lz", "lzma"}, {}, K::Archive},
        {{"pdf"}, {"application/pdf"}, K::Document},
        {{"txt"}, {"text/plain"}, K::Document},
        {{"csv"}, {"text/csv"}, K::Document},
        {{"epub"}, {"application/epub+zip"}, K::Document},
        {{"docx"},
         {"application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
         K::Document},
        {{"xlsx"},
         {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
         K::Document},
        {{"pptx"},
         {"application/vnd.openxmlformats-officedocument.presentationml.presentation"},
         K::Document},
        {{"doc", "xls", "ppt"}, {}, K::Document},
        {{"rtf", "odt", "ods", "odp", "mobi", "md", "json", "xml", "html", "htm"}, {}, K::Document},
        {{"mp3", "flac", "wav", "aac", "ogg", "opus", "m4a", "wma", "aiff", "aif", "alac", "ape",
          "mid", "midi"},
         {},
         K::Audio},
        {{"mp4", "mkv", "avi", "mov", "webm", "flv", "wmv", "m4v", "mpg", "mpeg", "ts", "m2ts",
          "3gp", "ogv", "vob", "rmvb"},
         {},
         K::Video},
        {{"jpg", "jpeg", "png", "gif", "webp", "bmp", "svg", "tif", "tiff", "ico", "heic", "heif",
          "avif", "psd"},
         {},
         K::Image},
        {{"exe", "msi", "msix", "deb", "rpm", "appimage", "apk", "dmg", "pkg", "snap", "flatpak",
          "run", "jar", "bat", "sh"},
         {},
         K::Program},
    }};
    return table;
}

constexpr enum_text::Table<PresentationKind, 7> kNames = {{
    {K::Image, "image"},
    {K::Video, "video"},
    {K::Audio, "audio"},
    {K::Document, "document"},
    {K::Archive, "archive"},
    {K::Program, "program"},
    {K::Unknown, "unknown"},
}};
static_assert(enum_text::is_ordered_and_distinct(kNames));

struct Prefix {
    std::string_view prefix;
    PresentationKind kind;
};

// Tried after the exact rows. "image/png" has no row of its own and gets Image from here.
constexpr std::array<Prefix, 5> kPrefixes = {{
    {"audio/", K::Audio},
    {"video/", K::Video},
    {"image/", K::Image},
    {"application/vnd.openxmlformats", K::Document},
    {"application/vnd.oasis", K::Document},
}};

// These two types say only that the body is bytes, so classify lets the file name decide instead.
// Expects a lower-case essence without parameters.
bool is_generic_essence(std::string_view essence) {
    return essence == "application/octet-stream" || essence == "binary/octet-stream";
}

}  // namespace

std::string_view as_str(PresentationKind kind) { return enum_text::name(kNames, kind, "unknown"); }

// "application/octet-stream" with "a.mkv" gives Video through the extension. "application/zip"
// with "a.mkv" gives Archive, because a specific type wins.
PresentationKind classify(std::optional<std::string_view> media_type,
                          std::optional<std::string_view> file_name) {
    if (media_type) {
        if (const auto essence = probe::media_essence(*media_type)) {
            // A specific type that matches nothing returns Unknown here; the file name is not
            // consulted as a second chance.
            if (!is_generic_essence(*essence)) return kind_by_media_type(*media_type);
        }
    }
    return file_name ? kind_by_extension(*file_name) : K::Unknown;
}

PresentationKind kind_by_media_type(std::string_view media_type) {
    const auto essence = probe::media_essence(media_type);
    if (!essence) return K::Unknown;
    for (const auto& row : kind_table()) {
        for (const auto type : row.media_types) {
            if (*essence == type) return row.kind;
        }
    }
    // Order among the prefixes does not matter, as none of them is the start of another.
    for (const auto& [prefix, kind] : kPrefixes) {
        if (essence->starts_with(prefix)) return kind;
    }
    return K::Unknown;
}

PresentationKind kind_by_extension(std::string_view file_name) {
    const auto extension = extension_of(file_name);
    if (!extension) return K::Unknown;
    for (const auto& row : kind_table()) {
        for (const auto candidate : row.extensions) {
            if (*extension == candidate) return row.kind;
        }
    }
    return K::Unknown;
}

// Accepts a path or URL tail as well as a bare name: "dir/Movie.MKV?x=1" gives "mkv", and
// "a.tar.gz" gives only "gz".
std::optional<std::string> extension_of(std::string_view file_name) {
    if (const auto slash = file_name.find_last_of("/\\"); slash != std::string_view::npos) {
        file_name.remove_prefix(slash + 1);
    }
    // With neither mark present, find_first_of returns npos and substr keeps the whole name.
    file_name = file_name.substr(0, file_name.find_first_of("?#"));
    const auto dot = file_name.rfind('.');
    // A dot in first place marks a hidden file such as ".profile", not an extension.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const auto extension = file_name.substr(dot + 1);
    // Covers a trailing dot, as in "name.", and a tail too long to be taken for an extension.
    if (extension.empty() || extension.size() > 16) return std::nullopt;
    for (const char c : extension) {
        // The cast matters where char is signed: a byte above 0x7F would be negative and pass the
        // comparison.
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    return text::ascii_lower(extension);
}

bool is_generic_media_type(std::string_view media_type) {
    const auto essence = probe::media_essence(media_type);
    return essence && is_generic_essence(*essence);
}

}  // namespace download_core::presentation_kind
