/*
 * Reads JSON arguments into typed request records, or gives a reason for refusing them. Record
 * types list their fields in a table, and read_with passes it to read_record, which takes an
 * object by key or an array by position. Both ways go through read_field, whose function pointer
 * converts one value and stores it. The first failure ends the read, and each enclosing field puts
 * its name in front of the reason. argument_value finds a command argument by key, and
 * argument_refusal words a refusal for it.
 */
#include "contract/requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "enum_text/enum_text.hpp"

namespace contract {

namespace {

using Reason = std::string;
// Every reader below returns this: the value, or a reason that its caller passes on or extends.
template <class T>
using Read = std::expected<T, Reason>;

// -- enumeration tables -------------------------------------------------------

constexpr enum_text::Table<AdmissionIntent, 2> kAdmissionIntents = {{
    {AdmissionIntent::DownloadNow, "downloadNow"},
    {AdmissionIntent::AddOnly, "addOnly"},
}};
constexpr enum_text::Table<ExternalPage, 3> kExternalPages = {{
    {ExternalPage::Website, "website"},
    {ExternalPage::Privacy, "privacy"},
    {ExternalPage::Terms, "terms"},
}};
constexpr enum_text::Table<DownloadNotificationKind, 2> kNotificationKinds = {{
    {DownloadNotificationKind::Completed, "completed"},
    {DownloadNotificationKind::Failed, "failed"},
}};
constexpr enum_text::Table<DownloadWindowMode, 2> kWindowModes = {{
    {DownloadWindowMode::Off, "off"},
    {DownloadWindowMode::Window, "window"},
}};
constexpr enum_text::Table<ProxyMode, 3> kProxyModes = {{
    {ProxyMode::Direct, "direct"},
    {ProxyMode::Manual, "manual"},
    {ProxyMode::System, "system"},
}};
// Both directions use these tables, as_str for writing and the enumeration readers for parsing, so
// a bad row stops the build here.
static_assert(enum_text::is_ordered_and_distinct(kAdmissionIntents));
static_assert(enum_text::is_ordered_and_distinct(kExternalPages));
static_assert(enum_text::is_ordered_and_distinct(kNotificationKinds));
static_assert(enum_text::is_ordered_and_distinct(kWindowModes));
static_assert(enum_text::is_ordered_and_distinct(kProxyModes));

// -- value kinds --------------------------------------------------------------

Reason invalid_type(const Value& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// Accepts strings only, with no conversion from numbers or booleans. An empty string passes.
Read<std::string> read_text(const Value& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.text;
}

// Only true and false pass; 0, 1 and the string "true" are refused.
Read<bool> read_bool(const Value& value) {
    if (value.kind != Value::Kind::Boolean)
        return std::unexpected(invalid_type(value, "a boolean"));
    return value.boolean;
}

// The parser stores non-negative integers as Unsigned, so both kinds must be handled.
// 9223372036854775807 passes the range test and 9223372036854775808 is refused; without the test
// the cast would turn it negative.
Read<std::int64_t> read_i64(const Value& value) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    switch (value.kind) {
        case Value::Kind::Signed:
            return value.signed_value;
        case Value::Kind::Unsigned:
            if (value.unsigned_value > kMax) {
                return std::unexpected(
                    fmt::format("integer {} out of range for i64", value.unsigned_value));
            }
            return static_cast<std::int64_t>(value.unsigned_value);
        default:
            return std::unexpected(invalid_type(value, "a signed 64-bit integer"));
    }
}

// Signed is refused without looking at the number, because the parser uses that kind for negative
// values only: -1 fails here, while -0 arrives as Unsigned 0 and passes.
Read<std::uint64_t> read_u64(const Value& value) {
    switch (value.kind) {
        case Value::Kind::Unsigned:
            return value.unsigned_value;
        case Value::Kind::Signed:
            return std::unexpected(
                fmt::format("integer {} out of range for u64", value.signed_value));
        default:
            return std::unexpected(invalid_type(value, "an unsigned 64-bit integer"));
    }
}

// Stops at the first bad element and returns its reason unchanged, without the position in the
// list. An empty list is accepted and gives an empty vector.
template <class T, class F>
Read<std::vector<T>> read_list(const Value& value, F&& element) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a list"));
    std::vector<T> out;
    out.reserve(value.items.size());
    for (const auto& item : value.items) {
        auto read = element(item);
        if (!read) return std::unexpected(std::move(read.error()));
        out.push_back(std::move(*read));
    }
    return out;
}

// Lists the names in table order, for the end of an unknown variant message.
template <class E, std::size_t N>
std::string names_of(const enum_text::Table<E, N>& table) {
    std::string out;
    for (const auto& row : table) {
        if (!out.empty()) out += ", ";
        out += fmt::format("`{}`", row.name);
    }
    return out;
}

// A name of the table as a string, or as an object whose one member is
// that name with the value null.
template <class E, std::size_t N>
Read<E> read_enum(const Value& value, const enum_text::Table<E, N>& table) {
    // Points into value instead of copying, which holds because value outlives this call.
    // "addOnly" and {"addOnly":null} both end at the same name.
    const std::string* name = nullptr;
    if (value.is_string()) {
        name = &value.text;
    } else if (value.is_object()) {
        if (value.members.size() != 1) {
            return std::unexpected(
                fmt::format("expected an enumeration object with exactly one member, found {}",
                            value.members.size()));
        }
        // Tested before the name is looked up, so {"nope":1} is refused for the integer and not
        // for the unknown name.
        if (!value.members[0].value.is_null()) {
            return std::unexpected(invalid_type(value.members[0].value, "null"));
        }
        name = &value.members[0].key;
    } else {
        return std::unexpected(invalid_type(value, "an enumeration name"));
    }
    auto parsed = enum_text::parse(table, *name);
    if (!parsed) {
        return std::unexpected(
            fmt::format("unknown variant `{}`, expected one of {}", *name, names_of(table)));
    }
    return *parsed;
}

// -- records ------------------------------------------------------------------

enum class Presence : std::uint8_t {
    Required,  // present, not null
    Optional,  // missing or null: none
    Default,   // missing: the record's initial value; null refused
};

// Applies to the object form only. An array has no keys, and surplus elements are refused by its
// length.
enum class UnknownKeys : std::uint8_t { Refuse, Ignore };

// One row of a record's table. Rows are matched by name in the object form and by position in the
// array form, so changing their order changes the meaning of arrays that callers send.
template <class R>
struct Field {
    std::string_view name;
    Presence presence;
    std::expected<void, Reason> (*read)(const Value&, R&);  // never given an absent optional
};

// Describes how a record is read. It only views the name and the field table, so both must live as
// long as the shape is in use.
template <class R>
struct Shape {
    std::string_view name;
    std::span<const Field<R>> fields;
    UnknownKeys unknown;
    std::size_t min_array;  // the array form takes min_array to fields.size() elements
};

// Lists every field in table order, the optional ones too, for the unknown field message.
template <class R>
std::string field_names(const Shape<R>& shape) {
    std::string out;
    for (const auto& field : shape.fields) {
        if (!out.empty()) out += ", ";
        out += fmt::format("`{}`", field.name);
    }
    return out;
}

// Reads one value into its member and puts the field's name in front of a failure. The prefixes
// build up from the inside out: a null url in a candidate gives "field url" inside "field
// candidates", followed by the type message.
template <class R>
std::expected<void, Reason> read_field(const Field<R>& field, const Value& value, R& record) {
    // A null for an optional field leaves the member at its initial value. For Required and
    // Default fields the null goes on to the kind reader, and each of those refuses it.
    if (field.presence == Presence::Optional && value.is_null()) return {};
    auto read = field.read(value, record);
    if (!read) {
        return std::unexpected(fmt::format("field `{}`: {}", field.name, read.error()));
    }
    return {};
}

// Reads members by key into record, which arrives holding the initial values. Sorting first makes
// the reported failure independent of the order sent: with both id and url of the wrong type, id
// is always the one named.
template <class R>
Read<R> read_object(const Value& value, const Shape<R>& shape, R record) {
    // Members in ascending byte order of their keys (std::string compares
    // as unsigned bytes); a repeated key sits next to its twin.
    std::vector<const Member*> members;
    members.reserve(value.members.size());
    for (const auto& member : value.members) members.push_back(&member);
    std::stable_sort(members.begin(), members.end(),
                     [](const Member* a, const Member* b) { return a->key < b->key; });

    // Runs parallel to shape.fields. It serves both the duplicate test and the later search for
    // missing fields.
    std::vector<bool> seen(shape.fields.size(), false);
    for (const Member* member : members) {
        const auto field = std::find_if(shape.fields.begin(), shape.fields.end(),
                                        [&](const Field<R>& f) { return f.name == member->key; });
        if (field == shape.fields.end()) {
            // An ignored key is never marked as seen, so it may also appear more than once.
            if (shape.unknown == UnknownKeys::Ignore) continue;
            return std::unexpected(fmt::format("unknown field `{}`, expected one of {}",
                                               member->key, field_names(shape)));
        }
        const auto index = static_cast<std::size_t>(field - shape.fields.begin());
        // The second twin is refused before its value is read. The first was read already, so if
        // that one was bad, its failure is reported instead.
        if (seen[index]) return std::unexpected(fmt::format("duplicate field `{}`", field->name));
        seen[index] = true;
        if (auto read = read_field(*field, member->value, record); !read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    // Runs after all members are read, so a wrong type or an unknown key is reported ahead of a
    // missing field. Of several missing fields, the first in table order is named.
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (!seen[i] && shape.fields[i].presence == Presence::Required) {
            return std::unexpected(fmt::format("missing field `{}`", shape.fields[i].name));
        }
    }
    return record;
}

// Reads elements by position, and fields past the end of the array keep their initial values. No
// test for missing fields follows, so min_array must reach at least the last Required row. A
// BatchIntakeCandidate with min_array 2 and three fields takes two or three elements: two leave
// text unset, and four are refused as longer than 3.
template <class R>
Read<R> read_array(std::span<const Value> items, const Shape<R>& shape, R record) {
    if (items.size() < shape.min_array || items.size() > shape.fields.size()) {
        return std::unexpected(
            fmt::format("invalid length {}, expected {} {} with {} field(s)", items.size(),
                        items.size() < shape.min_array ? "at least" : "at most", shape.name,
                        items.size() < shape.min_array ? shape.min_array : shape.fields.size()));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto read = read_field(shape.fields[i], items[i], record); !read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    return record;
}

// Picks the form by the kind of value; anything other than an object or an array is refused.
// Callers that pass no initial record start from a value-initialized one, which is where a missing
// Default field gets its value.
template <class R>
Read<R> read_record(const Value& value, const Shape<R>& shape, R initial = {}) {
    if (value.is_object()) return read_object(value, shape, std::move(initial));
    if (value.is_array()) return read_array<R>(value.items, shape, std::move(initial));
    return std::unexpected(invalid_type(value, fmt::format("record {}", shape.name)));
}

// Field readers: `F(member, kind reader)` stores the kind into the member.
#define TEXT(R, member)                                             \
    [](const Value& v, R& r) -> std::expected<void, Reason> {       \
        auto read = read_text(v);                                   \
        if (!read) return std::unexpected(std::move(read.error())); \
        r.member = std::move(*read);                                \
        return {};                                                  \
    }
// The lambda captures nothing, so it converts to the plain function pointer in Field. The member
// is assigned only after a successful read.
#define KIND(R, member, reader)                                     \
    [](const Value& v, R& r) -> std::expected<void, Reason> {       \
        auto read = reader(v);                                      \
        if (!read) return std::unexpected(std::move(read.error())); \
        r.member = std::move(*read);                                \
        return {};                                                  \
    }

Read<std::vector<std::string>> read_text_list(const Value& v) {
    return read_list<std::string>(v, read_text);
}
// Each candidate goes through the full record reader, so a list may mix objects and arrays such as
// ["1","u"].
Read<std::vector<BatchIntakeCandidate>> read_candidates(const Value& v) {
    return read_list<BatchIntakeCandidate>(v, read_request<BatchIntakeCandidate>);
}
Read<AdmissionIntent> read_intent(const Value& v) { return read_enum(v, kAdmissionIntents); }
Read<DownloadNotificationKind> read_notification_kind(const Value& v) {
    return read_enum(v, kNotificationKinds);
}
Read<DownloadWindowMode> read_window_mode(const Value& v) { return read_enum(v, kWindowModes); }
Read<ProxyMode> read_proxy_mode(const Value& v) { return read_enum(v, kProxyModes); }

constexpr auto R_ = Presence::Required;
constexpr auto O_ = Presence::Optional;
constexpr auto D_ = Presence::Default;

// Wraps a field table in a temporary Shape, which lasts until read_record returns. The result owns
// its data and keeps no view of the shape.
template <class R, std::size_t N>
Read<R> read_with(const Value& value, std::string_view name, const std::array<Field<R>, N>& fields,
                  UnknownKeys unknown, std::size_t min_array) {
    return read_record(value, Shape<R>{name, fields, unknown, min_array});
}

// The arms of the link-collection source, read after their tag.
const std::array<Field<CollectSource::PageUrl>, 1> kPageUrlFields = {{
    {"url", R_, TEXT(CollectSource::PageUrl, url)},
}};
// The tag is not a row here, so in the full array form html is the second element and baseUrl the
// third.
const std::array<Field<CollectSource::PastedHtml>, 2> kPastedHtmlFields = {{
    {"html", R_, TEXT(CollectSource::PastedHtml, html)},
    {"baseUrl", O_, TEXT(CollectSource::PastedHtml, base_url)},
}};

// The tag that selects an arm. It is used only while reading, as the result carries the chosen arm
// itself.
enum class SourceMode : std::uint8_t { PageUrl, PastedHtml };
constexpr enum_text::Table<SourceMode, 2> kSourceModes = {{
    {SourceMode::PageUrl, "pageUrl"},
    {SourceMode::PastedHtml, "pastedHtml"},
}};

// Stricter than read_enum: the tag must be a string, so {"pageUrl":null} is refused as an object.
Read<SourceMode> read_source_mode(const Value& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string naming a mode"));
    auto mode = enum_text::parse(kSourceModes, value.text);
    if (!mode) {
        return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", value.text,
                                           names_of(kSourceModes)));
    }
    return *mode;
}

// Reads the chosen arm from what is left after the tag, so lengths in its messages don't count the
// tag. ["pageUrl"] leaves an empty array and is refused with length 0, at least 1 expected.
template <class Arm, std::size_t N>
Read<CollectSource> read_arm(const Value& rest, std::string_view name,
                             const std::array<Field<Arm>, N>& fields, std::size_t min_array,
                             bool array_form) {
    const Shape<Arm> shape{name, fields, UnknownKeys::Refuse, min_array};
    auto arm =
        array_form ? read_array<Arm>(rest.items, shape, Arm{}) : read_object(rest, shape, Arm{});
    if (!arm) return std::unexpected(std::move(arm.error()));
    return CollectSource{std::move(*arm)};
}

// Splits value into the tag and the rest, then lets the tag choose the field table. In an object
// the tag may stand anywhere: {"url":"u","mode":"pageUrl"} leaves only url for the PageUrl arm.
// Both arms refuse unknown keys, so baseUrl is an error in page mode.
Read<CollectSource> read_collect_source(const Value& value) {
    // A copy without the tag. The arm's table has no mode row, so leaving the tag in would make it
    // an unknown field, or shift every array position by one.
    Value rest;
    const Value* tag = nullptr;
    bool array_form = false;
    if (value.is_object()) {
        rest.kind = Value::Kind::Object;
        for (const auto& member : value.members) {
            if (member.key != "mode") {
                rest.members.push_back(member);
            } else if (tag) {
                // Found during the split, because read_object never sees the tag and could not
                // detect its twin.
                return std::unexpected(std::string("duplicate field `mode`"));
            } else {
                tag = &member.value;
            }
        }
    } else if (value.is_array()) {
        array_form = true;
        rest.kind = Value::Kind::Array;
        // An empty array leaves tag null and ends in the same missing field message as an object
        // without mode.
        if (!value.items.empty()) {
            tag = &value.items.front();
            rest.items.assign(value.items.begin() + 1, value.items.end());
        }
    } else {
        return std::unexpected(invalid_type(value, "record CollectSource"));
    }
    if (!tag) return std::unexpected(std::string("missing field `mode`"));
    auto mode = read_source_mode(*tag);
    // A bad mode is reported before any fault in the other fields, since no table can be chosen
    // without it.
    if (!mode) return std::unexpected(fmt::format("field `mode`: {}", mode.error()));
    if (*mode == SourceMode::PageUrl) {
        return read_arm(rest, "PageUrl", kPageUrlFields, 1, array_form);
    }
    return read_arm(rest, "PastedHtml", kPastedHtmlFields, 1, array_form);
}

}  // namespace

// The names returned here are the same ones the readers accept, since both use one table.
std::string_view as_str(AdmissionIntent value) { return enum_text::name(kAdmissionIntents, value); }
std::string_view as_str(ExternalPage value) { return enum_text::name(kExternalPages, value); }
std::string_view as_str(DownloadNotificationKind value) {
    return enum_text::name(kNotificationKinds, value);
}
std::string_view as_str(DownloadWindowMode value) { return enum_text::name(kWindowModes, value); }
std::string_view as_str(ProxyMode value) { return enum_text::name(kProxyModes, value); }

// -- the records ------------------------------------------------------------------

template <>
Read<CreateQueuedDownloadRequest> read_request<CreateQueuedDownloadRequest>(const Value& value) {
    using R = CreateQueuedDownloadRequest;
    // Static, so the table is built once, on the first call, and shared by later ones. The same
    // holds for the tables below.
    static const std::array<Field<R>, 1> fields = {{{"url", R_, TEXT(R, url)}}};
    return read_with(value, "CreateQueuedDownloadRequest", fields, UnknownKeys::Refuse, 1);
}

template <>
Read<BatchIntakeCandidate> read_request<BatchIntakeCandidate>(const Value& value) {
    using R = BatchIntakeCandidate;
    // text comes last because it is optional: the array form may then stop after id and url.
    static const std::array<Field<R>, 3> fields = {{
        {"id", R_, TEXT(R, id)},
        {"url", R_, TEXT(R, url)},
        {"text", O_, TEXT(R, text)},
    }};
    return read_with(value, "BatchIntakeCandidate", fields, UnknownKeys::Refuse, 2);
}

template <>
Read<CreateQueuedDownloadsRequest> read_request<CreateQueuedDownloadsRequest>(const Value& value) {
    using R = CreateQueuedDownloadsRequest;
    // A missing intent keeps the record's initial value, but an explicit null is refused. To give
    // intent in the array form, renameMask needs a place too, as in [[],null,"addOnly"].
    static const std::array<Field<R>, 3> fields = {{
        {"candidates", R_, KIND(R, candidates, read_candidates)},
        {"renameMask", O_, TEXT(R, rename_mask)},
        {"intent", D_, KIND(R, intent, read_intent)},
    }};
    return read_with(value, "CreateQueuedDownloadsRequest", fields, UnknownKeys::Refuse, 1);
}

template <>
Read<VerifyIntakeRequest> read_request<VerifyIntakeRequest>(const Value& value) {
    using R = VerifyIntakeRequest;
    // Has no intent row, and unknown keys are refused, so an object meant for
    // CreateQueuedDownloadsRequest fails here if it carries one.
    static const std::array<Field<R>, 2> fields = {{
        {"candidates", R_, KIND(R, candidates, read_candidates)},
        {"renameMask", O_, TEXT(R, rename_mask)},
    }};
    return read_with(value, "VerifyIntakeRequest", fields, UnknownKeys::Refuse, 1);
}

template <>
Read<RenamePreviewRequest> read_request<RenamePreviewRequest>(const Value& value) {
    using R = RenamePreviewRequest;
    // mask comes before candidates, unlike the two requests above, and both are needed in the
    // array form.
    static const std::array<Field<R>, 2> fields = {{
        {"mask", R_, TEXT(R, mask)},
        {"candidates", R_, KIND(R, candidates, read_candidates)},
    }};
    return read_with(value, "RenamePreviewRequest", fields, UnknownKeys::Refuse, 2);
}

template <>
Read<CollectSource> read_request<CollectSource>(const Value& value) {
    // A source read on its own takes the same forms as one inside CollectLinksRequest.
    return read_collect_source(value);
}

template <>
Read<CollectLinksRequest> read_request<CollectLinksRequest>(const Value& value) {
    using R = CollectLinksRequest;
    // The source keeps its own brackets in the array form: [["pageUrl","u"]] is a request with one
    // element, which is itself the tagged array.
    static const std::array<Field<R>, 1> fields = {{
        {"source", R_, KIND(R, source, read_collect_source)},
    }};
    return read_with(value, "CollectLinksRequest", fields, UnknownKeys::Refuse, 1);
}

template <>
Read<ProbeUrlRequest> read_request<ProbeUrlRequest>(const Value& value) {
    using R = ProbeUrlRequest;
    static const std::array<Field<R>, 1> fields = {{{"url", R_, TEXT(R, url)}}};
    return read_with(value, "ProbeUrlRequest", fields, UnknownKeys::Refuse, 1);
}

template <>
Read<DownloadIdRequest> read_request<DownloadIdRequest>(const Value& value) {
    using R = DownloadIdRequest;
    static const std::array<Field<R>, 1> fields = {{{"id", R_, TEXT(R, id)}}};
    return read_with(value, "DownloadIdRequest", fields, UnknownKeys::Refuse, 1);
}

template <>
Read<RemoveManyRequest> read_request<RemoveManyRequest>(const Value& value) {
    using R = RemoveManyRequest;
    static const std::array<Field<R>, 1> fields = {{{"ids", R_, KIND(R, ids, read_text_list)}}};
    // Extra keys are skipped in the object form, but an array with a second element is still
    // refused.
    return read_with(value, "RemoveManyRequest", fields, UnknownKeys::Ignore, 1);
}

template <>
Read<ReorderRequest> read_request<ReorderRequest>(const Value& value) {
    using R = ReorderRequest;
    // move is read as plain text, so this step checks only that it is a string; the names it may
    // hold are left to the code that uses the record.
    static const std::array<Field<R>, 2> fields = {{
        {"id", R_, TEXT(R, id)},
        {"move", R_, TEXT(R, move)},
    }};
    return read_with(value, "ReorderRequest", fields, UnknownKeys::Ignore, 2);
}

template <>
Read<SetPriorityRequest> read_request<SetPriorityRequest>(const Value& value) {
    using R = SetPriorityRequest;
    // priority is plain text too and is not matched against a table here.
    static const std::array<Field<R>, 2> fields = {{
        {"id", R_, TEXT(R, id)},
        {"priority", R_, TEXT(R, priority)},
    }};
    return read_with(value, "SetPriorityRequest", fields, UnknownKeys::Ignore, 2);
}

template <>
Read<ScheduleDownloadRequest> read_request<ScheduleDownloadRequest>(const Value& value) {
    using R = ScheduleDownloadRequest;
    // at takes the whole signed 64-bit range, zero and negative values included, so limits on it
    // belong to the caller.
    static const std::array<Field<R>, 2> fields = {{
        {"id", R_, TEXT(R, id)},
        {"at", R_, KIND(R, at, read_i64)},
    }};
    return read_with(value, "ScheduleDownloadRequest", fields, UnknownKeys::Ignore, 2);
}

template <>
Read<ScheduleDownloadsRequest> read_request<ScheduleDownloadsRequest>(const Value& value) {
    using R = ScheduleDownloadsRequest;
    static const std::array<Field<R>, 2> fields = {{
        {"ids", R_, KIND(R, ids, read_text_list)},
        {"at", R_, KIND(R, at, read_i64)},
    }};
    // Refuses unknown keys, while the request for a single download ignores them: an extra member
    // x passes there and fails here.
    return read_with(value, "ScheduleDownloadsRequest", fields, UnknownKeys::Refuse, 2);
}

template <>
Read<ExpectedDigestRequest> read_request<ExpectedDigestRequest>(const Value& value) {
    using R = ExpectedDigestRequest;
    // Only the kind of sha256 is checked here, not its length or its characters.
    static const std::array<Field<R>, 2> fields = {{
        {"id", R_, TEXT(R, id)},
        {"sha256", R_, TEXT(R, sha256)},
    }};
    return read_with(value, "ExpectedDigestRequest", fields, UnknownKeys::Refuse, 2);
}

template <>
Read<FileIconRequestDto> read_request<FileIconRequestDto>(const Value& value) {
    using R = FileIconRequestDto;
    // A logicalSize of 32 passes, but 32.0 is refused: the parser delivers it as a floating-point
    // number, and read_i64 takes integers only.
    static const std::array<Field<R>, 2> fields = {{
        {"filename", R_, TEXT(R, filename)},
        {"logicalSize", R_, KIND(R, logical_size, read_i64)},
    }};
    return read_with(value, "FileIconRequestDto", fields, UnknownKeys::Refuse, 2);
}

template <>
Read<ExternalPage> read_request<ExternalPage>(const Value& value) {
    // The argument is the name itself, not a record around it: "privacy" or {"privacy":null}. An
    // array is refused.
    return read_enum(value, kExternalPages);
}

template <>
Read<MaxActiveRequest> read_request<MaxActiveRequest>(const Value& value) {
    using R = MaxActiveRequest;
    static const std::array<Field<R>, 1> fields = {{
        {"maxActiveDownloads", R_, KIND(R, max_active_downloads, read_i64)},
    }};
    return read_with(value, "MaxActiveRequest", fields, UnknownKeys::Refuse, 1);
}

template <>
Read<PerHostRequest> read_request<PerHostRequest>(const Value& value) {
    using R = PerHostRequest;
    // {}, a null member and [null] all leave the limit at its initial value. [] is refused,
    // because the array form needs one element even though the field is optional.
    static const std::array<Field<R>, 1> fields = {{
        {"perHostDownloadLimit", O_, KIND(R, per_host_download_limit, read_i64)},
    }};
    return read_with(value, "PerHostRequest", fields, UnknownKeys::Ignore, 1);
}

template <>
Read<GlobalLimitRequest> read_request<GlobalLimitRequest>(const Value& value) {
    using R = GlobalLimitRequest;
    // Read as unsigned, so -1 is refused as out of range. Zero is stored as a value, which is not
    // the same input as null or a missing member.
    static const std::array<Field<R>, 1> fields = {{
        {"globalDownloadLimitBps", O_, KIND(R, global_download_limit_bps, read_u64)},
    }};
    return read_with(value, "GlobalLimitRequest", fields, UnknownKeys::Refuse, 1);
}

template <>
Read<NotificationPreferenceRequest> read_request<NotificationPreferenceRequest>(
    const Value& value) {
    using R = NotificationPreferenceRequest;
    static const std::array<Field<R>, 2> fields = {{
        {"kind", R_, KIND(R, kind, read_notification_kind)},
        {"enabled", R_, KIND(R, enabled, read_bool)},
    }};
    return read_with(value, "NotificationPreferenceRequest", fields, UnknownKeys::Refuse, 2);
}

template <>
Read<DownloadWindowRequest> read_request<DownloadWindowRequest>(const Value& value) {
    using R = DownloadWindowRequest;
    // The reader does not tie start and end to mode: {"mode":"window"} alone is accepted, so code
    // using the record must handle absent times.
    static const std::array<Field<R>, 3> fields = {{
        {"mode", R_, KIND(R, mode, read_window_mode)},
        {"start", O_, TEXT(R, start)},
        {"end", O_, TEXT(R, end)},
    }};
    return read_with(value, "DownloadWindowRequest", fields, UnknownKeys::Refuse, 1);
}

template <>
Read<CompletionSoundRequest> read_request<CompletionSoundRequest>(const Value& value) {
    using R = CompletionSoundRequest;
    static const std::array<Field<R>, 1> fields = {{{"enabled", R_, KIND(R, enabled, read_bool)}}};
    return read_with(value, "CompletionSoundRequest", fields, UnknownKeys::Refuse, 1);
}

template <>
Read<CompletionVolumeRequest> read_request<CompletionVolumeRequest>(const Value& value) {
    using R = CompletionVolumeRequest;
    // Any signed 64-bit integer passes, so the range of the volume is for the caller to check.
    static const std::array<Field<R>, 1> fields = {{{"volume", R_, KIND(R, volume, read_i64)}}};
    return read_with(value, "CompletionVolumeRequest", fields, UnknownKeys::Refuse, 1);
}

template <>
Read<ProxySettingsRequest> read_request<ProxySettingsRequest>(const Value& value) {
    using R = ProxySettingsRequest;
    // The array form needs six elements although only mode is required:
    // ["direct",null,null,null,null,null] is accepted and ["direct"] is not, while
    // {"mode":"direct"} is enough as an object. Only clearPassword may be left off the end.
    static const std::array<Field<R>, 7> fields = {{
        {"mode", R_, KIND(R, mode, read_proxy_mode)},
        {"httpEndpoint", O_, TEXT(R, http_endpoint)},
        {"httpsEndpoint", O_, TEXT(R, https_endpoint)},
        {"bypass", O_, TEXT(R, bypass)},
        {"username", O_, TEXT(R, username)},
        {"password", O_, TEXT(R, password)},
        {"clearPassword", D_, KIND(R, clear_password, read_bool)},
    }};
    return read_with(value, "ProxySettingsRequest", fields, UnknownKeys::Ignore, 6);
}

template <>
Read<ProxyTestRequest> read_request<ProxyTestRequest>(const Value& value) {
    using R = ProxyTestRequest;
    static const std::array<Field<R>, 1> fields = {{{"destination", R_, TEXT(R, destination)}}};
    return read_with(value, "ProxyTestRequest", fields, UnknownKeys::Ignore, 1);
}

// -- arguments ------------------------------------------------------------------

std::expected<const Value*, std::string> argument_value(const Value* arguments,
                                                        std::string_view key) {
    // No arguments at all gives the same message as an object without the key.
    if (!arguments) return std::unexpected(fmt::format("missing required key {}", key));
    if (!arguments->is_object()) {
        return std::unexpected(std::string("a value was expected for the key"));
    }
    const Value* found = nullptr;
    // Walks all members instead of calling find(), which would stop at the first match and hide a
    // second one.
    for (const auto& member : arguments->members) {
        if (member.key != key) continue;
        if (found) return std::unexpected(fmt::format("the key `{}` appears twice", key));
        found = &member.value;
    }
    if (!found) return std::unexpected(fmt::format("missing required key {}", key));
    // Points into arguments, so it is valid only while that tree lives unchanged. A member holding
    // null is returned as found, and the request reader then decides about it.
    return found;
}

// Puts the command and key around a reader's reason, which is kept word for word at the end, with
// any field names already in front of it.
std::string argument_refusal(std::string_view command, std::string_view key,
                             std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

}  // namespace contract
