// Rename masks: a pattern of literals and tokens that names the saved file.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <whatwg/url.hpp>

namespace download_core {

enum class MaskToken : std::uint8_t {
    Name,
    Ext,
    Text,
    Url,
    Domain,
    Subdirs,
    Qstring,
    Num,
    Date,
    Time
};

inline constexpr std::size_t kMaskTokenCount = 10;

// "*name*", "*ext*", ... as written in a mask.
std::string_view as_str(MaskToken token);

// A literal (never empty) or a token.
using MaskSegment = std::variant<std::string, MaskToken>;

struct MaskError {
    enum class Kind : std::uint8_t { Empty, Unclosed, EmptyToken, UnknownToken };

    Kind kind = Kind::Empty;
    std::string name;  // UnknownToken: the text between the stars, as written

    // The user-facing text.
    std::string message() const;

    friend bool operator==(const MaskError&, const MaskError&) = default;
};

// The date and time texts of a stamp in UTC: "YYYY-MM-DD", "HH-MM-SS".
struct StampParts {
    std::string date;
    std::string time;

    friend bool operator==(const StampParts&, const StampParts&) = default;
};

// The token values of one rendering.
struct MaskContext {
    std::string name;
    std::string ext;
    std::string domain;
    std::string subdirs;
    std::string qstring;
    std::string url;
    std::string date;
    std::string time;
    std::optional<std::string> text;
    std::uint32_t num = 0;

    // name/ext split from the file name; domain, subdirs, query and display
    // form taken from the address and cleaned; the rest unchanged.
    static MaskContext create(const whatwg::Url& url, std::string_view file_name,
                              std::optional<std::string> text, std::uint32_t num,
                              const StampParts& stamp);

    friend bool operator==(const MaskContext&, const MaskContext&) = default;
};

class RenameMask {
  public:
    // Fails with the first error met scanning from the left. Token names are
    // case-insensitive; surrounding spaces are kept as literal text.
    static std::expected<RenameMask, MaskError> parse(std::string_view mask);

    const std::vector<MaskSegment>& segments() const { return segments_; }

    // Literals unchanged, tokens replaced by their values; not cleaned again.
    std::string render(const MaskContext& context) const;

    // Distinct "*name*", "*ext*", "*date*", "*time*" used, in first-use order.
    std::vector<std::string> provisional_tokens() const;

    // {"*text*"} when the mask uses *text* and the context has none.
    std::vector<std::string> missing_inputs(const MaskContext& context) const;

    friend bool operator==(const RenameMask&, const RenameMask&) = default;

  private:
    std::vector<MaskSegment> segments_;
};

namespace rename_mask {

// Longest mask a command takes, in bytes: a preview renders it for every
// candidate on the caller's thread, and a file name is far shorter anyway.
inline constexpr std::size_t kMaxMaskBytes = 4096;

// Drops characters invalid in file names, marks each dropped run between
// kept characters with one "-", then trims "-" at both ends.
std::string sanitize_value(std::string_view text);

struct NameExt {
    std::string name;
    std::string ext;

    friend bool operator==(const NameExt&, const NameExt&) = default;
};

// Splits at the last "."; a leading-only dot or no dot gives no extension.
NameExt split_name_ext(std::string_view file_name);

// UTC civil date and time of a stamp in ms since 1970 (floor division, so
// stamps before 1970 work).
StampParts stamp_parts(std::int64_t stamp_ms);

}  // namespace rename_mask
}  // namespace download_core
