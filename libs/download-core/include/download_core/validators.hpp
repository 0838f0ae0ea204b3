// Source validators and the strong-ETag rules.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace download_core {

// Why a stored validators text could not be read.
struct ValidatorsJsonError {
    std::string message;
    friend bool operator==(const ValidatorsJsonError&, const ValidatorsJsonError&) = default;
};

// The server's ETag (as sent, quotes included) and Last-Modified value, and
// the content coding of the answer the held bytes came from.
struct SourceValidators {
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    // As content_coding() gives it: none for identity. Bytes of one coding
    // continue only bytes of the same coding. Kept out of the JSON (the
    // store has a column for it).
    std::optional<std::string> content_coding = std::nullopt;

    // Compact JSON object, both keys always, in this order:
    // {"etag":...,"last_modified":...}, null for an absent value.
    std::string to_json() const;

    // Reads the stored object. Missing keys read as absent, unknown keys are
    // ignored; a repeated key, a value that is neither string nor null,
    // non-object JSON or trailing text is an error. No content coding.
    static std::expected<SourceValidators, ValidatorsJsonError> from_json(std::string_view text);

    friend bool operator==(const SourceValidators&, const SourceValidators&) = default;
};

// What a resumed request sends as its range condition (If-Range): the ETag
// unless weak ("W/" after leading white space), else the Last-Modified
// value, else nothing, and then nothing can be resumed safely.
std::optional<std::string> resume_validator(const SourceValidators& validators);

// A Content-Encoding value (several fields joined by commas) as one
// comparable text: each coding trimmed and lower-cased, empty ones dropped,
// joined by ", " in the order sent. None when no coding but "identity" is
// left (a blank value, "identity", "IDENTITY, identity"): the body is then
// the stored bytes themselves. "gzip" and "gzip, br" stay apart.
std::optional<std::string> content_coding(std::string_view value);

// A strong ETag, held verbatim with its quotes.
class StrongEtag {
  public:
    // Same rule as etag::parse_strong_etag.
    static std::optional<StrongEtag> parse(std::string_view text);

    const std::string& as_str() const { return text_; }

    // True when `response_etag` parses as a strong ETag byte-equal to this one.
    bool matches(std::string_view response_etag) const;

    friend bool operator==(const StrongEtag&, const StrongEtag&) = default;

  private:
    explicit StrongEtag(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

namespace etag {

// Trimmed text when it is a strong ETag: at least two characters, a double
// quote first and last and none between, not "W/" / "w/". Else nothing.
std::optional<StrongEtag> parse_strong_etag(std::string_view text);

// Trimmed text of at least two characters starting with "W/" or "w/".
bool is_weak_etag(std::string_view text);

}  // namespace etag
}  // namespace download_core
