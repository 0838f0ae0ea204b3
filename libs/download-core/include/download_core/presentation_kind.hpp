// The kind of file a download or a collected link is, from its media type
// and its name, for grouping and decoration in the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace download_core::presentation_kind {

enum class PresentationKind : std::uint8_t {
    Image,
    Video,
    Audio,
    Document,
    Archive,
    Program,
    Unknown,
};

// "image", "video", "audio", "document", "archive", "program", "unknown".
std::string_view as_str(PresentationKind kind);

// A specific media type decides alone (even when it answers unknown); a
// generic or missing one leaves the decision to the name's extension.
PresentationKind classify(std::optional<std::string_view> media_type,
                          std::optional<std::string_view> file_name);

// By the essence: an exact type of the table, else a prefix ("audio/",
// "video/", "image/", OpenXML and OpenDocument types), else unknown.
PresentationKind kind_by_media_type(std::string_view media_type);

PresentationKind kind_by_extension(std::string_view file_name);

// The last path segment's extension, cut at "?" or "#", lower-cased; 1 to
// 16 ASCII characters after a "." that is not the segment's first.
std::optional<std::string> extension_of(std::string_view file_name);

// "application/octet-stream" or "binary/octet-stream", by essence.
bool is_generic_media_type(std::string_view media_type);

}  // namespace download_core::presentation_kind

namespace download_core {
using presentation_kind::PresentationKind;
}  // namespace download_core
