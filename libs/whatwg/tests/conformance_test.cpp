// Runs the URL Standard's shared test data (web-platform-tests
// urltestdata.json) through the parser: every entry, any scheme; and the
// host-name data (toascii.json, IdnaTestV2.json) through whole addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "whatwg/url.hpp"

namespace {

using nlohmann::json;

json load_testdata() {
    std::ifstream in(URL_TESTDATA, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " URL_TESTDATA);
    return json::parse(in);
}

// Makes control characters visible in failure messages.
std::string visible(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string describe(const json& entry) {
    std::string text = "input <" + visible(entry["input"].get<std::string>()) + ">";
    if (entry.contains("base") && !entry["base"].is_null()) {
        text += " base <" + visible(entry["base"].get<std::string>()) + ">";
    }
    return text;
}

std::expected<whatwg::Url, whatwg::ParseError> parse_entry(const json& entry) {
    const auto input = entry["input"].get<std::string>();
    if (entry.contains("base") && !entry["base"].is_null()) {
        return whatwg::parse(input, std::string_view(entry["base"].get<std::string>()));
    }
    return whatwg::parse(input);
}

// Mismatches between the parse result and the entry's expectations.
std::vector<std::string> mismatches(const json& entry) {
    std::vector<std::string> out;
    const auto url = parse_entry(entry);
    if (entry.value("failure", false)) {
        if (url) out.push_back("expected failure, got <" + visible(url->href()) + ">");
        return out;
    }
    if (!url) {
        out.push_back("expected <" + visible(entry["href"].get<std::string>()) + ">, got failure");
        return out;
    }
    auto check = [&](const char* name, const std::string& actual) {
        if (!entry.contains(name)) return;
        const auto expected = entry[name].get<std::string>();
        if (actual != expected) {
            out.push_back(std::string(name) + ": expected <" + visible(expected) + "> got <" +
                          visible(actual) + ">");
        }
    };
    check("href", url->href());
    check("origin", url->origin());
    check("protocol", url->protocol());
    check("username", url->username);
    check("password", url->password);
    check("host", url->host_port());
    check("hostname", url->hostname());
    check("port", url->port_text());
    check("pathname", url->pathname());
    check("search", url->search());
    check("hash", url->hash());
    return out;
}

TEST(UrlConformance, EveryEntryOfTheSharedTestData) {
    const json data = load_testdata();
    int checked = 0;
    int passed = 0;
    for (const auto& entry : data) {
        if (!entry.is_object()) continue;
        ++checked;
        SCOPED_TRACE(describe(entry));
        const auto problems = mismatches(entry);
        if (problems.empty()) {
            ++passed;
            continue;
        }
        std::string message;
        for (const auto& p : problems) message += "\n  " + p;
        ADD_FAILURE() << describe(entry) << message;
    }
    EXPECT_GT(checked, 800);  // guards against loading a truncated fixture
    std::printf("urltestdata: %d entries checked, %d passed\n", checked, passed);
    RecordProperty("checked", checked);
    RecordProperty("passed", passed);
}

// The serialisation of every parsed entry parses back to the same record.
TEST(UrlConformance, SerialisationReparsesToTheSameRecord) {
    const json data = load_testdata();
    for (const auto& entry : data) {
        if (!entry.is_object() || entry.value("failure", false)) continue;
        const auto url = parse_entry(entry);
        if (!url) continue;  // reported by the test above
        SCOPED_TRACE(describe(entry));
        const auto again = whatwg::parse(url->href());
        ASSERT_TRUE(again.has_value()) << visible(url->href());
        EXPECT_EQ(again->href(), url->href());
        EXPECT_TRUE(*again == *url) << visible(url->href());
    }
}

// Host names through the whole parser, as the Standard's own tests take
// them: "https://{input}/x" must fail where the expected output is null,
// else name exactly that host.
struct HostCase {
    std::string input;
    std::optional<std::string> output;
};

// The data holds lone surrogates ("\\ud900"), which a script's string can
// but UTF-8 cannot: a browser hands such an input to the parser with
// U+FFFD in their place (the USVString conversion), and so does this.
std::string without_lone_surrogates(std::string text) {
    const auto hex_at = [&](std::size_t at) -> std::optional<unsigned> {
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = at + 2; i < at + 6; ++i) {
            const char c = text[i];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return value;
    };
    for (std::size_t at = 0; at + 6 <= text.size(); ++at) {
        if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == '\\') {
            ++at;  // an escaped backslash starts no escape
            continue;
        }
        const auto unit = hex_at(at);
        if (!unit || *unit < 0xD800 || *unit > 0xDFFF) continue;
        const auto next = hex_at(at + 6);
        if (*unit <= 0xDBFF && next && *next >= 0xDC00 && *next <= 0xDFFF) {
            at += 11;  // a whole pair
            continue;
        }
        text.replace(at, 6, "\\ufffd");
        at += 5;
    }
    return text;
}

std::vector<HostCase> load_host_cases(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + path);
    const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<HostCase> cases;
    for (const auto& entry : json::parse(without_lone_surrogates(raw))) {
        if (!entry.is_object()) continue;
        HostCase c{entry["input"].get<std::string>(), std::nullopt};
        if (!entry["output"].is_null()) c.output = entry["output"].get<std::string>();
        cases.push_back(std::move(c));
    }
    return cases;
}

// Empty when the case holds; else what went wrong.
std::string host_mismatch(const HostCase& c) {
    const auto url = whatwg::parse("https://" + c.input + "/x");
    if (!c.output) return url ? "expected failure, got <" + visible(url->href()) + ">" : "";
    if (!url) return "expected <" + visible(*c.output) + ">, got failure";
    if (url->hostname() != *c.output || url->host_port() != *c.output)
        return "expected <" + visible(*c.output) + ">, got <" + visible(url->hostname()) + ">";
    if (url->pathname() != "/x" || url->href() != "https://" + *c.output + "/x")
        return "href <" + visible(url->href()) + ">";
    return "";
}

// Cases whose expected result needs a newer Unicode than Debian 12's ICU 72
// (Unicode 15.0, UTS #46 15.0) carries, each with the reason; the test fails
// when one of them starts to pass, so the list never outlives the difference.
enum class Why : std::uint8_t {
    NewerUnicode,            // holds a code point assigned after Unicode 15.0
    GeorgianCapital,         // U+10A0..U+10C5, U+10C7, U+10CD
    CapitalSharpS,           // U+1E9E
    CapitalNowMapped,        // U+04C0, U+2132, U+2183
    CompatibilityIdeograph,  // U+2F868, U+2F874, U+2F91F, U+2F95F, U+2F9BF
    NowIgnored,              // default ignorables once disallowed
};

std::string_view reason(Why why) {
    switch (why) {
        case Why::NewerUnicode:
            return "a code point assigned after Unicode 15.0, unassigned for ICU 72";
        case Why::GeorgianCapital:
            return "a Georgian capital letter: mapped to its small letter since UTS #46 15.1, "
                   "disallowed before";
        case Why::CapitalSharpS:
            return "U+1E9E maps to U+00DF since UTS #46 15.1, to \"ss\" before";
        case Why::CapitalNowMapped:
            return "a capital mapped to its small letter since UTS #46 15.1, disallowed before";
        case Why::CompatibilityIdeograph:
            return "a CJK compatibility ideograph mapped since UTS #46 15.1, disallowed before";
        case Why::NowIgnored:
            return "a default ignorable (Hangul filler, U+17B4, U+180E, U+206A..U+206F, "
                   "musical formatting) ignored since UTS #46 15.1, disallowed before";
    }
    return "";
}

struct KnownDifference {
    std::string_view input;
    Why why;
};

constexpr KnownDifference kToAsciiKnown[] = {
    {"look\u180Eout.net", Why::NowIgnored}, {"look\u206Bout.net", Why::NowIgnored},
    {"\u04C0.com", Why::CapitalNowMapped},  {"\U0002F868.com", Why::CompatibilityIdeograph},
    {"\u2183.com", Why::CapitalNowMapped},  {"\u1E9E.com", Why::CapitalSharpS},
    {"\u1E9E.foo.com", Why::CapitalSharpS},
};

constexpr KnownDifference kIdnaKnown[] = {
    {"FA\u1E9E.de", Why::CapitalSharpS},
    {"FA\u1E9E.DE", Why::CapitalSharpS},
    {"\uF951\U0002F868\U0002F874\U0002F91F\U0002F95F\U0002F9BF", Why::CompatibilityIdeograph},
    {"=\u0338\u1899>\u0338.\u1109\u1169\u11BE-\u1874\u10A0", Why::GeorgianCapital},
    {"\u2260\u1899\u226F.\uC1A3-\u1874\u10A0", Why::GeorgianCapital},
    {"\U0001E925\U000E016E\uFF0E\u1844\u10AE", Why::GeorgianCapital},
    {"\U0001E925\U000E016E.\u1844\u10AE", Why::GeorgianCapital},
    {"\U0001E903\U000E016E.\u1844\u10AE", Why::GeorgianCapital},
    {"\U0001E903.\u1844\u10AE", Why::GeorgianCapital},
    {"\U0001E903\U000E016E\uFF0E\u1844\u10AE", Why::GeorgianCapital},
    {"\U0001E925.\u1844\u10AE", Why::GeorgianCapital},
    {"\u00DF\uFF61\U000102F3\u10AC\u0FB8", Why::GeorgianCapital},
    {"\u00DF\u3002\U000102F3\u10AC\u0FB8", Why::GeorgianCapital},
    {"SS\u3002\U000102F3\u10AC\u0FB8", Why::GeorgianCapital},
    {"Ss\u3002\U000102F3\u10AC\u0FB8", Why::GeorgianCapital},
    {"SS.\U000102F3\u10AC\u0FB8", Why::GeorgianCapital},
    {"Ss.\U000102F3\u10AC\u0FB8", Why::GeorgianCapital},
    {"SS\uFF61\U000102F3\u10AC\u0FB8", Why::GeorgianCapital},
    {"Ss\uFF61\U000102F3\u10AC\u0FB8", Why::GeorgianCapital},
    {"\u10BA\U000102F8\U000E0104\u3002\U0001D7DD\uD7F6\u103A", Why::GeorgianCapital},
    {"\u10BA\U000102F8\U000E0104\u30025\uD7F6\u103A", Why::GeorgianCapital},
    {"\u10BA\U000102F8.5\uD7F6\u103A", Why::GeorgianCapital},
    {"\uA846\u3002\u2183\u0FB5\uB1AE-", Why::CapitalNowMapped},
    {"\uA846\u3002\u2183\u0FB5\u1102\u116A\u11C1-", Why::CapitalNowMapped},
    {"\u2132\u17D2.=\u0338", Why::CapitalNowMapped},
    {"\u2132\u17D2.\u2260", Why::CapitalNowMapped},
    {"\uA9D0\u04C0\u1BAA\u08F6\uFF0E\uB235", Why::CapitalNowMapped},
    {"\uA9D0\u04C0\u1BAA\u08F6\uFF0E\u1102\u116F\u11BC", Why::CapitalNowMapped},
    {"\uA9D0\u04C0\u1BAA\u08F6.\uB235", Why::CapitalNowMapped},
    {"\uA9D0\u04C0\u1BAA\u08F6.\u1102\u116F\u11BC", Why::CapitalNowMapped},
    {"\u3002\u3002\u10A3\u226F", Why::GeorgianCapital},
    {"\u3002\u3002\u10A3>\u0338", Why::GeorgianCapital},
    {"\u06B9\uFF0E\u1873\u115F", Why::NowIgnored},
    {"\u06B9.\u1873\u115F", Why::NowIgnored},
    {"SS\uAAF6\u18A5.\u22B6\u10C1\u10B6", Why::GeorgianCapital},
    {"Ss\uAAF6\u18A5.\u22B6\u10C1\u2D16", Why::GeorgianCapital},
    {"\u10BA.\u03A3", Why::GeorgianCapital},
    {"\u10BA.\u03C2", Why::GeorgianCapital},
    {"\u10BA.\u03C3", Why::GeorgianCapital},
    {"\u10A1\u755D.<\u0338", Why::GeorgianCapital},
    {"\u10A1\u755D.\u226E", Why::GeorgianCapital},
    {"\U0001F57C\uFF0E\uFFA0", Why::NowIgnored},
    {"\U0001F57C.\u1160", Why::NowIgnored},
    {"\u03C2\u10C5\u3002\u075A", Why::GeorgianCapital},
    {"\u03A3\u10C5\u3002\u075A", Why::GeorgianCapital},
    {"\u03A3\u10C5.\u075A", Why::GeorgianCapital},
    {"\U00010A57.\u10A9\u10B5", Why::GeorgianCapital},
    {"\U00010A57.\u10A9\u2D15", Why::GeorgianCapital},
    {"\U0003293120.\u97F3.\uA8661.", Why::NewerUnicode},
    {"\u10B5\u3002\u06F0\u226E\u00DF\u0745", Why::GeorgianCapital},
    {"\u10B5\u3002\u06F0<\u0338\u00DF\u0745", Why::GeorgianCapital},
    {"\u10B5\u3002\u06F0\u226ESS\u0745", Why::GeorgianCapital},
    {"\u10B5\u3002\u06F0<\u0338SS\u0745", Why::GeorgianCapital},
    {"\u10B5\u3002\u06F0\u226ESs\u0745", Why::GeorgianCapital},
    {"\u10B5\u3002\u06F0<\u0338Ss\u0745", Why::GeorgianCapital},
    {"\u10B5.\u06F0<\u0338SS\u0745", Why::GeorgianCapital},
    {"\u10B5.\u06F0\u226ESS\u0745", Why::GeorgianCapital},
    {"\u10B5.\u06F0\u226ESs\u0745", Why::GeorgianCapital},
    {"\u10B5.\u06F0<\u0338Ss\u0745", Why::GeorgianCapital},
    {"\U00032B9A9\uA369\u17D3.ss", Why::NewerUnicode},
    {"\U00032B9A9\uA369\u17D3.SS", Why::NewerUnicode},
    {"\u10B6\u0366.", Why::GeorgianCapital},
    {"\u08BB.\u10A3\U0001E012", Why::GeorgianCapital},
    {"\u650C\uABED.\u1896-\u10B8", Why::GeorgianCapital},
    {"\U0001F0B4\u10AB.\u226E", Why::GeorgianCapital},
    {"\U0001F0B4\u10AB.<\u0338", Why::GeorgianCapital},
    {"\U0001D175\u30029\U0001E008\u4B3A1.", Why::NowIgnored},
    {"\u17B4.\uCB87-", Why::NowIgnored},
    {"\u17B4.\u110D\u1170\u11AE-", Why::NowIgnored},
    {"\u10C1\u10B16\u0318\u3002\u00DF\u1B03", Why::GeorgianCapital},
    {"\u10C1\u10B16\u0318\u3002SS\u1B03", Why::GeorgianCapital},
    {"\u10C1\u2D116\u0318\u3002Ss\u1B03", Why::GeorgianCapital},
    {"\u10C1\u10B16\u0318.SS\u1B03", Why::GeorgianCapital},
    {"\u10C1\u2D116\u0318.Ss\u1B03", Why::GeorgianCapital},
};

void check_hosts(const char* path, std::span<const KnownDifference> known, std::size_t at_least) {
    const auto cases = load_host_cases(path);
    EXPECT_GE(cases.size(), at_least);  // guards against a truncated fixture
    std::size_t passed = 0;
    for (const auto& c : cases) {
        // "https:///x" names the host "x": an empty host cannot be given
        // through a whole address (the Standard's own tests skip it too).
        if (c.input.empty()) continue;
        const auto problem = host_mismatch(c);
        const auto listed = std::find_if(known.begin(), known.end(),
                                         [&](const auto& k) { return k.input == c.input; });
        if (listed != known.end()) {
            EXPECT_FALSE(problem.empty()) << "listed as a known difference (" << reason(listed->why)
                                          << ") but now holds: <" << visible(c.input) << ">";
            continue;
        }
        if (problem.empty()) {
            ++passed;
        } else {
            ADD_FAILURE() << "host <" << visible(c.input) << ">: " << problem;
        }
    }
    std::printf("%s: %zu cases, %zu passed, %zu known differences\n", path, cases.size(), passed,
                known.size());
}

TEST(HostConformance, ToAsciiCases) { check_hosts(TOASCII_TESTDATA, kToAsciiKnown, 80); }

TEST(HostConformance, IdnaTestV2Cases) { check_hosts(IDNA_TESTDATA, kIdnaKnown, 2600); }

}  // namespace
