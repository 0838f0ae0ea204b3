// The request readers' accept and refuse tables: object and array forms,
// unknown-key policy per record, presence rules, enumeration forms and the
// integer kinds (fractions, exponents, negatives and out-of-range values).
#include "contract/requests.hpp"

#include <gtest/gtest.h>

#include <string>

namespace contract {
namespace {

// A UUID in its usual text form. The reader takes any string as an id, as the "word" case further
// down shows, so the format matters only to the command.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Runs the text through both stages, parse_json and then read_request, and returns either the
// record or one error string. A case therefore exercises the parser and the record reader
// together.
template <class R>
std::expected<R, std::string> read(std::string_view json) {
    auto value = parse_json(json);
    // The prefix separates text that never parsed from a record the reader turned down, which
    // shows up in the failure message of expect_read.
    if (!value) return std::unexpected("not JSON: " + value.error());
    return read_request<R>(*value);
}

// R is deduced from the expected record, so callers need not name it. The record type needs
// operator== for the comparison. A failed ASSERT_TRUE returns from this helper only, so the
// remaining cases of the calling test still run.
template <class R>
void expect_read(std::string_view json, const R& expected) {
    auto read_back = read<R>(json);
    ASSERT_TRUE(read_back.has_value()) << json << ": " << read_back.error();
    EXPECT_EQ(*read_back, expected) << json;
}

// Nothing in the parameters reveals R, so callers must spell it out. Text that fails to parse also
// counts as refused, so a new case should be well-formed JSON if it is meant to test the record's
// rules.
template <class R>
void expect_refused(std::string_view json) {
    auto read_back = read<R>(json);
    EXPECT_FALSE(read_back.has_value()) << json << " was read";
}

TEST(JsonValueTest, KeepsRepeatedKeysAndHowNumbersWereWritten) {
    // The last number is 2^64, one more than an unsigned 64-bit integer holds, so it falls back to
    // Number. 2.0 and 1e2 are whole in value but are Number too, because the kind follows the
    // spelling. The integer readers depend on that distinction.
    auto value = parse_json(R"({"a":1,"a":-2,"b":2.0,"c":1e2,"d":18446744073709551616})");
    ASSERT_TRUE(value.has_value());
    // Five members, not four: both "a" entries are kept in order, which is what lets a record
    // reader notice a repeated key.
    ASSERT_EQ(value->members.size(), 5u);
    EXPECT_EQ(value->members[0].value.kind, Value::Kind::Unsigned);
    EXPECT_EQ(value->members[1].value.kind, Value::Kind::Signed);
    EXPECT_EQ(value->members[2].value.kind, Value::Kind::Number);
    EXPECT_EQ(value->members[3].value.kind, Value::Kind::Number);
    EXPECT_EQ(value->members[4].value.kind, Value::Kind::Number);
}

TEST(JsonValueTest, RefusesBrokenTextAndDeepNesting) {
    // Among these, "\xff" is a byte that can't occur in UTF-8, and "{} {}" is a complete value
    // followed by a second one.
    for (std::string_view text : {"", "{", "{\"a\":1,}", "[1 2]", "\"\xff\"", "{} {}", "nul"}) {
        EXPECT_FALSE(parse_json(text).has_value()) << text;
    }
    // Both texts are balanced arrays, so depth is the only difference between them. The limit is
    // inclusive: kMaxJsonDepth levels parse and one more does not.
    const std::string deep =
        std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
    EXPECT_FALSE(parse_json(deep).has_value());
    const std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    EXPECT_TRUE(parse_json(ok).has_value());
}

TEST(RequestReaderTest, DownloadIdRequestRefusesUnknownKeysAndTakesOneElement) {
    expect_read(std::string(R"({"id":")") + kId + "\"}", DownloadIdRequest{kId});
    expect_read(std::string(R"([")") + kId + "\"]", DownloadIdRequest{kId});
    expect_read(R"({"id":"word"})", DownloadIdRequest{"word"});  // parsed by the command
    // An empty string counts as present, unlike the missing key and the null in the table below.
    expect_read(R"({"id":""})", DownloadIdRequest{""});
    for (const char* json : {
             R"({"id":"x","extra":1})",  // unknown key
             R"({"ID":"x"})",            // keys are case-sensitive
             R"({"id":"x","id":"y"})",   // repeated key
             R"({})",                    // missing
             R"({"id":null})",           // required
             R"({"id":5})",              // wrong kind
             R"(["x","y"])",             // too long
             R"([])",                    // too short
             R"("x")",
             R"(null)",
             R"(7)",
             R"(true)",
         }) {
        expect_refused<DownloadIdRequest>(json);
    }
}

TEST(RequestReaderTest, RecordsThatIgnoreUnknownKeysSkipThem) {
    expect_read(R"({"id":"a","move":"top","extra":{"x":[1]}})", ReorderRequest{"a", "top"});
    expect_read(R"({"id":"a","move":"Top"})",
                ReorderRequest{"a", "Top"});  // checked by the command
    expect_read(R"({"id":"a","priority":"loud","x":1})", SetPriorityRequest{"a", "loud"});
    expect_read(R"({"ids":["a","b"],"x":null})", RemoveManyRequest{{"a", "b"}});
    expect_read(R"({"destination":"http://x/","x":1})", ProxyTestRequest{"http://x/"});
    expect_read(R"({"perHostDownloadLimit":2,"x":1})", PerHostRequest{2});
    expect_refused<ReorderRequest>(R"({"id":"a"})");
    // Skipping unknown keys applies to the object form only. An array has no keys to skip, so two
    // fields mean exactly two elements.
    expect_refused<ReorderRequest>(R"(["a"])");
    expect_refused<ReorderRequest>(R"(["a","top","x"])");
    expect_refused<RemoveManyRequest>(R"({"ids":["a",1]})");  // one bad element
    expect_refused<ProxyTestRequest>(R"({"x":1})");           // missing destination
    // The same stray key x leads to a refusal here, so tolerance for unknown keys is decided per
    // record.
    expect_refused<ScheduleDownloadsRequest>(R"({"ids":[],"at":1,"x":1})");
}

TEST(RequestReaderTest, IntegerKindsRefuseFractionsExponentsAndOutOfRange) {
    // The time is a signed 64-bit integer, and both ends of that range must survive unchanged.
    expect_read(R"({"id":"a","at":-5})", ScheduleDownloadRequest{"a", -5});
    expect_read(R"({"id":"a","at":9223372036854775807})", ScheduleDownloadRequest{"a", INT64_MAX});
    expect_read(R"({"id":"a","at":-9223372036854775808})", ScheduleDownloadRequest{"a", INT64_MIN});
    // 3.0 and 1e3 are refused for their spelling, although their values are whole. The two long
    // numbers lie one step outside the signed range; 9223372036854775808 would still fit an
    // unsigned integer.
    for (const char* json : {
             R"({"id":"a","at":3.0})",
             R"({"id":"a","at":1e3})",
             R"({"id":"a","at":1.5})",
             R"({"id":"a","at":"5"})",
             R"({"id":"a","at":9223372036854775808})",
             R"({"id":"a","at":-9223372036854775809})",
             R"({"id":"a","at":null})",
         }) {
        expect_refused<ScheduleDownloadRequest>(json);
    }
    expect_read(R"({"filename":"a.pdf","logicalSize":28})", FileIconRequestDto{"a.pdf", 28});
    expect_refused<FileIconRequestDto>(R"({"filename":"a.pdf","logicalSize":16.0})");

    expect_read(R"({"globalDownloadLimitBps":18446744073709551615})",
                GlobalLimitRequest{UINT64_MAX});
    // A null value, a missing key and a null element all give the default record. An empty array
    // does not, as the table below shows: the position has to be filled.
    expect_read(R"({"globalDownloadLimitBps":null})", GlobalLimitRequest{});
    expect_read(R"({})", GlobalLimitRequest{});
    expect_read(R"([null])", GlobalLimitRequest{});
    // Minus zero reads as zero, while -1 is refused.
    expect_read(R"({"globalDownloadLimitBps":-0})", GlobalLimitRequest{0});
    for (const char* json : {
             R"({"globalDownloadLimitBps":-1})",
             R"({"globalDownloadLimitBps":65536.0})",
             R"({"globalDownloadLimitBps":18446744073709551616})",
             R"({"globalDownloadLimitBps":1,"x":1})",
             R"([])",
         }) {
        expect_refused<GlobalLimitRequest>(json);
    }

    // The reader checks the kind of number, not whether it makes sense, so negative values pass
    // here and for the volume below.
    expect_read(R"({"maxActiveDownloads":-3})", MaxActiveRequest{-3});  // the command's range check
    expect_refused<MaxActiveRequest>(R"({"maxActiveDownloads":2.0})");
    expect_refused<MaxActiveRequest>(R"({"maxActiveDownloads":true})");
    expect_read(R"({"volume":150})", CompletionVolumeRequest{150});
    expect_read(R"({"volume":-5})", CompletionVolumeRequest{-5});
    expect_read(R"({})", PerHostRequest{});
    expect_read(R"({"perHostDownloadLimit":0})", PerHostRequest{0});
    expect_refused<PerHostRequest>(R"([])");
}

TEST(RequestReaderTest, BatchRecordsWithDefaultsAndNestedCandidates) {
    expect_read(R"({"candidates":[]})", CreateQueuedDownloadsRequest{});
    // A nested candidate may use the array form inside an object-form request. Its third field,
    // text, can be left off and reads as nullopt.
    expect_read(R"({"candidates":[["r1","http://a/"]],"renameMask":null})",
                CreateQueuedDownloadsRequest{{{"r1", "http://a/", std::nullopt}}, std::nullopt});
    // An enumeration value may also be written as an object whose single key is the name and whose
    // value is null.
    expect_read(
        R"({"candidates":[{"id":"r","url":"u","text":"t"}],"intent":{"addOnly":null}})",
        CreateQueuedDownloadsRequest{{{"r", "u", "t"}}, std::nullopt, AdmissionIntent::AddOnly});
    expect_read(R"([[],"*name*","addOnly"])",
                CreateQueuedDownloadsRequest{{}, "*name*", AdmissionIntent::AddOnly});
    // The inner list is the candidates; the mask and the intent may be left off the end.
    expect_read(R"([[]])", CreateQueuedDownloadsRequest{});
    // A field with a default may be absent but not null, so a null intent fails where a null
    // renameMask passes. The object form of an intent needs exactly one key, holding null.
    for (const char* json : {
             R"({"candidates":[],"intent":null})",       // default: null refused
             R"({"candidates":[],"intent":"AddOnly"})",  // case
             R"({"candidates":[],"intent":"later"})",
             R"({"candidates":[],"intent":{}})",
             R"({"candidates":[],"intent":{"addOnly":null,"downloadNow":null}})",
             R"({"candidates":[],"intent":{"addOnly":1}})",
             R"({"candidates":[],"intent":3})",
             R"({"candidates":[["r"]]})",                       // candidate too short
             R"({"candidates":[{"id":"r","url":"u","x":1}]})",  // candidate unknown key
             R"({"candidates":null})",
             R"({"candidates":{}})",
             R"({})",
             R"([[],null,"addOnly","x"])",
             R"([])",
         }) {
        expect_refused<CreateQueuedDownloadsRequest>(json);
    }
    expect_read(R"({"candidates":[]})", VerifyIntakeRequest{});
    expect_read(R"({"candidates":[],"renameMask":"*num*"})", VerifyIntakeRequest{{}, "*num*"});
    // This record shares candidates and renameMask with the previous one but has no intent, so the
    // key is unknown and refused.
    expect_refused<VerifyIntakeRequest>(R"({"candidates":[],"intent":"addOnly"})");
    expect_read(R"(["*name*",[]])", RenamePreviewRequest{"*name*", {}});
    expect_refused<RenamePreviewRequest>(R"(["*name*"])");
}

TEST(RequestReaderTest, CollectSourceIsTaggedByMode) {
    using Page = CollectSource::PageUrl;
    using Html = CollectSource::PastedHtml;
    expect_read(R"({"source":{"mode":"pageUrl","url":"http://a/"}})",
                CollectLinksRequest{{Page{"http://a/"}}});
    // The mode is found by key, so it need not come first.
    expect_read(R"({"source":{"html":"<a>","mode":"pastedHtml"}})",
                CollectLinksRequest{{Html{"<a>", std::nullopt}}});
    expect_read(R"({"source":{"mode":"pastedHtml","html":"<a>","baseUrl":"http://b/"}})",
                CollectLinksRequest{{Html{"<a>", "http://b/"}}});
    // In array form the tag is element 0 and the chosen alternative's fields follow it.
    expect_read(R"({"source":["pageUrl","http://a/"]})", CollectLinksRequest{{Page{"http://a/"}}});
    // The outer brackets are the request and the inner ones its source.
    expect_read(R"([["pastedHtml","<a>",null]])", CollectLinksRequest{{Html{"<a>", std::nullopt}}});
    // The mode decides which fields are allowed: url belongs to pageUrl and is refused under
    // pastedHtml. A repeated mode is refused even when both copies agree.
    for (const char* json : {
             R"({"source":{"mode":"pastedHtml","html":"<a>","url":"http://a/"}})",
             R"({"source":{"url":"http://a/"}})",                  // no mode
             R"({"source":[]})",                                   // no mode
             R"({"source":{"mode":{"pageUrl":null},"url":"x"}})",  // tag: a string only
             R"({"source":{"mode":"PageUrl","url":"x"}})",
             R"({"source":{"mode":"pageUrl","mode":"pageUrl","url":"x"}})",
             R"({"source":["pageUrl"]})",
             R"({"source":["pageUrl","a","b"]})",
             R"({"source":["pastedHtml","<a>","b","c"]})",
             R"({"source":{"mode":"pageUrl"}})",
         }) {
        expect_refused<CollectLinksRequest>(json);
    }
}

TEST(RequestReaderTest, SettingsRecordsAndTheirEnumerations) {
    expect_read(R"({"mode":"off"})", DownloadWindowRequest{});
    expect_read(R"(["window","22:00"])",
                DownloadWindowRequest{DownloadWindowMode::Window, "22:00", std::nullopt});
    expect_read(R"({"mode":{"window":null},"start":"01:00","end":"02:00"})",
                DownloadWindowRequest{DownloadWindowMode::Window, "01:00", "02:00"});
    expect_refused<DownloadWindowRequest>(R"({"mode":"Off"})");
    expect_refused<DownloadWindowRequest>(R"({"mode":"off","x":1})");
    expect_refused<DownloadWindowRequest>(R"([])");

    expect_read(R"({"kind":"completed","enabled":false})",
                NotificationPreferenceRequest{DownloadNotificationKind::Completed, false});
    expect_refused<NotificationPreferenceRequest>(R"({"kind":"started","enabled":true})");
    expect_refused<NotificationPreferenceRequest>(R"({"kind":"failed","enabled":1})");
    expect_refused<NotificationPreferenceRequest>(R"(["failed"])");

    expect_read(R"({"enabled":true})", CompletionSoundRequest{true});
    expect_refused<CompletionSoundRequest>(R"({"enabled":"true"})");

    const ProxySettingsRequest manual{
        ProxyMode::Manual, "http://p:8080", std::nullopt, std::nullopt, "me", std::nullopt, false};
    // Six elements are enough: the seventh, clearPassword, defaults to false.
    expect_read(R"(["manual","http://p:8080",null,null,"me",null])", manual);
    expect_read(R"({"mode":"manual","httpEndpoint":"http://p:8080","username":"me","other":1})",
                manual);
    auto cleared = manual;
    cleared.clear_password = true;
    expect_read(R"(["manual","http://p:8080",null,null,"me",null,true])", cleared);
    // With five elements the sixth is missing. Unlike clearPassword, it must be written out, if
    // only as null.
    expect_refused<ProxySettingsRequest>(R"(["manual","http://p:8080",null,null,"me"])");
    expect_refused<ProxySettingsRequest>(R"({"mode":"manual","clearPassword":null})");
    expect_refused<ProxySettingsRequest>(R"({"mode":"Manual"})");
}

TEST(RequestReaderTest, ExternalPageIsAnEnumeration) {
    expect_read(R"("privacy")", ExternalPage::Privacy);
    expect_read(R"({"privacy":null})", ExternalPage::Privacy);
    for (const char* json :
         {R"("Privacy")", R"(null)", R"(1)", R"({"privacy":1})", R"(["privacy"])"}) {
        expect_refused<ExternalPage>(json);
    }
}

TEST(ArgumentReaderTest, TheArgumentKeyMustBePresentOnce) {
    // Other keys beside the argument are skipped, even though DownloadIdRequest itself refuses
    // unknown keys.
    auto args = parse_json(R"({"request":{"id":"x"},"other":5})");
    ASSERT_TRUE(args.has_value());
    auto read_back = read_argument<DownloadIdRequest>("start_download", "request", &*args);
    ASSERT_TRUE(read_back.has_value()) << read_back.error();
    EXPECT_EQ(read_back->id, "x");

    // A null pointer is reported as a missing argument, and the error must name both the command
    // and the key.
    auto missing = read_argument<DownloadIdRequest>("probe_url", "request", nullptr);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("probe_url"), std::string::npos);
    EXPECT_NE(missing.error().find("request"), std::string::npos);

    auto twice = parse_json(R"({"request":{"id":"x"},"request":{"id":"y"}})");
    EXPECT_FALSE(
        read_argument<DownloadIdRequest>("start_download", "request", &*twice).has_value());
    // Records may arrive as arrays, but the arguments around them must be an object, since they
    // are looked up by key.
    auto not_object = parse_json(R"([{"id":"x"}])");
    EXPECT_FALSE(
        read_argument<DownloadIdRequest>("start_download", "request", &*not_object).has_value());
}

}  // namespace
}  // namespace contract
