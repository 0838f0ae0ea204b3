/*
 * Stores, reads and applies the validators that tell whether a remote file is still the same.
 * SourceValidators goes to JSON and back, with ValidatorsReader checking the stored form event by
 * event and stopping at the first fault. The ETag functions separate strong tags from weak ones,
 * and resume_validator picks the value to resume with. content_coding stands apart and reduces a
 * list of codings to those that matter.
 */
#include "download_core/validators.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "download_core/text.hpp"

namespace download_core {
namespace {

using json = nlohmann::json;

// Reads the stored object with the SAX interface so that a repeated key is
// seen (the DOM parser silently keeps the last one).
class ValidatorsReader : public nlohmann::json_sax<json> {
  public:
    SourceValidators result;
    std::string error;

    bool null() override { return scalar(std::nullopt, true); }
    bool boolean(bool) override { return scalar(std::nullopt, false); }
    bool number_integer(number_integer_t) override { return scalar(std::nullopt, false); }
    bool number_unsigned(number_unsigned_t) override { return scalar(std::nullopt, false); }
    bool number_float(number_float_t, const string_t&) override {
        return scalar(std::nullopt, false);
    }
    bool string(string_t& value) override { return scalar(value, true); }
    bool binary(binary_t&) override { return scalar(std::nullopt, false); }

    bool start_object(std::size_t) override {
        // This must run before depth_ changes, since it needs the depth of the container's parent.
        // At depth 0 it passes, which lets the document's own object open.
        if (!nested_value_allowed()) return false;
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        // An object is the only valid top level, so an array there is refused at once; scalar does
        // the same for a bare value.
        if (depth_ == 0) return fail("not a JSON object");
        if (!nested_value_allowed()) return false;
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }

    bool key(string_t& name) override {
        // Keys inside nested objects are neither checked for repeats nor allowed to change slot_.
        // Thus {"x":{"etag":1}} is accepted and sets nothing.
        if (depth_ != 1) return true;
        if (!seen_.insert(name).second) return fail("the key \"" + name + "\" is given twice");
        if (name == "etag") {
            slot_ = Slot::Etag;
        } else if (name == "last_modified") {
            slot_ = Slot::LastModified;
        } else {
            slot_ = Slot::Other;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        // Keeps a message already set by fail, which is more specific than the parser's own.
        if (error.empty()) error = ex.what();
        return false;
    }

  private:
    enum class Slot { Other, Etag, LastModified };

    bool fail(std::string message) {
        error = "source validators: " + std::move(message);
        return false;
    }

    // Below the document's object, only the two known keys refuse a container.
    bool nested_value_allowed() {
        if (depth_ == 1 && slot_ != Slot::Other) return fail(wrong_type());
        return true;
    }

    bool scalar(const std::optional<std::string>& text, bool accepted) {
        if (depth_ == 0) return fail("not a JSON object");
        // Unknown keys may hold a value of any type, which is ignored, so extra fields do not make
        // a stored object unreadable.
        if (depth_ > 1 || slot_ == Slot::Other) return true;
        if (!accepted) return fail(wrong_type());
        auto& field = slot_ == Slot::Etag ? result.etag : result.last_modified;
        // A JSON null arrives as nullopt and clears the field, so null and a missing key read the
        // same.
        field = text;
        return true;
    }

    std::string wrong_type() const {
        return std::string("the value of \"") + (slot_ == Slot::Etag ? "etag" : "last_modified") +
               "\" must be a string or null";
    }

    // Number of containers open at the moment; 1 means directly inside the document's object, the
    // only level where slot_ has meaning.
    int depth_ = 0;
    Slot slot_ = Slot::Other;
    std::set<std::string> seen_;
};

}  // namespace

std::string SourceValidators::to_json() const {
    // The ordered type keeps the keys in insertion order, and both are written even when absent:
    // {"etag":null,"last_modified":null}.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["etag"] = etag ? nlohmann::ordered_json(*etag) : nlohmann::ordered_json(nullptr);
    object["last_modified"] =
        last_modified ? nlohmann::ordered_json(*last_modified) : nlohmann::ordered_json(nullptr);
    // Header values may carry bytes that are not UTF-8; replacing them keeps
    // the stored text valid JSON, so the row stays readable.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<SourceValidators, ValidatorsJsonError> SourceValidators::from_json(
    std::string_view text) {
    // The JSON reader would skip a byte-order mark; the stored form has none.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(
            ValidatorsJsonError{"source validators: unexpected byte-order mark"});
    }
    ValidatorsReader reader;
    // The `true` asks for strict parsing, so anything but white space after the object is an
    // error; the `false` means that comments are not skipped.
    const bool ok = json::sax_parse(text.begin(), text.end(), &reader,
                                    nlohmann::detail::input_format_t::json, true, false);
    if (!ok) {
        return std::unexpected(ValidatorsJsonError{
            reader.error.empty() ? std::string("source validators: unreadable JSON")
                                 : reader.error});
    }
    return reader.result;
}

// Returns the codings in lowercase, joined by ", ", or nullopt if nothing but "identity" is
// listed. " GZIP ,, br" gives "gzip, br": empty items are skipped.
std::optional<std::string> content_coding(std::string_view value) {
    std::string out;
    bool coded = false;
    while (true) {
        const std::size_t comma = value.find(',');
        const auto coding = text::trim_ascii_space(value.substr(0, comma));
        if (!coding.empty()) {
            if (!out.empty()) out += ", ";
            out += text::ascii_lower(coding);
            // Identity alone leaves the body unchanged, so it does not count as a coding, yet it
            // stays in the list beside a real one.
            if (!text::ascii_iequals(coding, "identity")) coded = true;
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    if (!coded) return std::nullopt;
    return out;
}

// Accepts only a quoted tag without the weak prefix. The quotes stay part of the stored text, and
// "" between quotes, an empty tag, is valid.
std::optional<StrongEtag> StrongEtag::parse(std::string_view text) {
    const std::string_view t = text::trim(text);
    if (t.size() < 2) return std::nullopt;
    if (t.starts_with("W/") || t.starts_with("w/")) return std::nullopt;
    if (t.front() != '"' || t.back() != '"') return std::nullopt;
    // An inner quote would mean several tags or a damaged one, as in "a", "b", which also begins
    // and ends with a quote.
    if (t.substr(1, t.size() - 2).find('"') != std::string_view::npos) return std::nullopt;
    return StrongEtag(std::string(t));
}

// The response's tag goes through the same parse, so a weak or malformed one never matches, even
// if its quoted part is equal.
bool StrongEtag::matches(std::string_view response_etag) const {
    const auto other = parse(response_etag);
    return other && other->text_ == text_;
}

// Prefers the ETag, but one that starts with "W/" gives way to the modification date, since a weak
// tag does not promise identical bytes and joining ranges needs that. A weak tag with no date
// gives nullopt.
std::optional<std::string> resume_validator(const SourceValidators& validators) {
    if (validators.etag) {
        const auto& etag = *validators.etag;
        const auto start = etag.find_first_not_of(" \t\r\n");
        if (start == std::string::npos || etag.compare(start, 2, "W/") != 0) return etag;
    }
    if (validators.last_modified) return validators.last_modified;
    return std::nullopt;
}

namespace etag {

std::optional<StrongEtag> parse_strong_etag(std::string_view text) {
    return StrongEtag::parse(text);
}

// Tests the prefix alone, so the rest need not be a well-formed tag. A false result does not mean
// strong: unquoted text is neither weak nor accepted by parse_strong_etag.
bool is_weak_etag(std::string_view text) {
    const std::string_view t = text::trim(text);
    return t.size() >= 2 && (t.starts_with("W/") || t.starts_with("w/"));
}

}  // namespace etag
}  // namespace download_core
