// Runs the URL Standard's shared test data (web-platform-tests
// urltestdata.json) through the parser: every entry, any scheme.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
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

}  // namespace
