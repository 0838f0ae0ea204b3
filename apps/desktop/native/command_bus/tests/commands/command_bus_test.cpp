// Routing by exact name, the three answer forms (result, CommandError,
// plain refusal text) and reading arguments before a body runs.
#include "command_bus/command_bus.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace command_bus {
namespace {

using nlohmann::json;

// Keeps events in the order they were sent. There is no lock, as the tests invoke commands on
// their own thread.
class Recorder final : public EventSink {
  public:
    void emit(std::string_view event, std::string payload) override {
        seen.emplace_back(std::string(event), std::move(payload));
    }
    std::vector<std::pair<std::string, std::string>> seen;
};

// Registers one command for each kind of answer the tests need. runs_ counts only the bodies of
// get_settings and pause_download, so a zero shows that neither was entered.
class CommandBusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bus_.add_plain("get_settings", [this]() -> Result<contract::PauseAllSummaryDto> {
            ++runs_;
            return contract::PauseAllSummaryDto{1, 2};
        });
        bus_.add_plain("macos_install_state", []() -> Result<std::nullptr_t> { return nullptr; });
        bus_.add_plain("installed_version", []() -> Result<std::string> { return "1.0.2"; });
        bus_.add_request<contract::DownloadIdRequest>(
            "pause_download",
            [this](contract::DownloadIdRequest request) -> Result<std::nullptr_t> {
                // Counted before the id is looked at, so a call that ends in the CommandError
                // below counts as a run too.
                ++runs_;
                if (request.id == "refuse") {
                    return std::unexpected(
                        commands::CommandError::make("not_found", "the record was not found"));
                }
                // Reached only when the id is not "refuse"; the tests check the event's name and
                // not this payload.
                send(bus_.events(), "download:update", contract::PauseAllSummaryDto{0, 0});
                return nullptr;
            });
        // Using ExternalPage as the request type is what makes add_request read "page" instead of
        // "request".
        bus_.add_request<contract::ExternalPage>(
            "open_external_page", [](contract::ExternalPage page) -> Result<std::string> {
                return std::string(contract::as_str(page));
            });
    }

    // Declared before bus_, whose initializer takes this pointer; the test and the bus then share
    // one recorder.
    std::shared_ptr<Recorder> events_ = std::make_shared<Recorder>();
    CommandBus bus_{events_};
    int runs_ = 0;
};

TEST_F(CommandBusTest, UnknownAndMiscasedNamesAreRefusedAsPlainText) {
    // Variants of a registered name in case, surrounding spaces and separators, then an empty name
    // and one that resembles nothing registered.
    for (const char* name : {"Get_Settings", "GET_SETTINGS", "get_settings ", " get_settings",
                             "getSettings", "get-settings", "", "no_such_command"}) {
        auto answer = bus_.invoke(name, "{}");
        ASSERT_FALSE(answer.has_value()) << name;
        const auto* refusal = std::get_if<Refusal>(&answer.error());
        ASSERT_NE(refusal, nullptr) << name;
        EXPECT_EQ(refusal->text, unknown_command_text(name));
        EXPECT_NE(refusal->text.find("not found"), std::string::npos);
        // On the wire a JSON string, never a {code, message} object.
        EXPECT_TRUE(json::parse(rejection_json(answer.error())).is_string());
    }
    EXPECT_EQ(runs_, 0);
    // The exact spelling with the same arguments succeeds, so the refusals above came from the
    // names alone.
    EXPECT_EQ(bus_.invoke("get_settings", "{}").value(), R"({"requested":1,"skipped":2})");
}

TEST_F(CommandBusTest, CommandsWithoutInputIgnoreTheirArguments) {
    // These reach the handler in different forms: "" as nullptr, "not json" as a raw string value,
    // the others as parsed JSON. add_plain drops them all.
    for (const char* args : {"", "{}", R"({"request":{"x":1}})", "[1]", "not json", "null"}) {
        EXPECT_EQ(bus_.invoke("macos_install_state", args).value(), "null") << args;
    }
    // A text result is serialized as a JSON string, so the quotes are part of the answer.
    EXPECT_EQ(bus_.invoke("installed_version", "").value(), "\"1.0.2\"");
}

TEST_F(CommandBusTest, AnUnreadableRequestNeverRunsTheBody) {
    // Covers a missing argument object, a missing or null request, a missing field, an unknown
    // field, an array with one entry too many for the record, and a repeated "request" key.
    for (const char* args : {"", "{}", "not json", R"({"request":null})", R"({"request":{}})",
                             R"({"request":{"id":"a","x":1}})", R"({"request":["a","b"]})",
                             R"({"request":{"id":"a"},"request":{"id":"b"}})", "[]"}) {
        auto answer = bus_.invoke("pause_download", args);
        ASSERT_FALSE(answer.has_value()) << args;
        const auto* refusal = std::get_if<Refusal>(&answer.error());
        ASSERT_NE(refusal, nullptr) << args;
        // The refusal must name both the command and the key, the two strings add_request hands to
        // read_argument.
        EXPECT_NE(refusal->text.find("pause_download"), std::string::npos) << refusal->text;
        EXPECT_NE(refusal->text.find("request"), std::string::npos) << refusal->text;
    }
    EXPECT_EQ(runs_, 0);
    EXPECT_TRUE(events_->seen.empty());
}

TEST_F(CommandBusTest, BodyResultsErrorsAndEvents) {
    // An unknown key beside "request" is accepted, while one inside the record is refused, as the
    // test above shows.
    EXPECT_EQ(bus_.invoke("pause_download", R"({"request":{"id":"a"},"other":1})").value(), "null");
    ASSERT_EQ(events_->seen.size(), 1u);
    EXPECT_EQ(events_->seen[0].first, "download:update");

    // The array form fills the record by position, so the id becomes "refuse" and the body itself
    // answers with a CommandError.
    auto refused = bus_.invoke("pause_download", R"({"request":["refuse"]})");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(rejection_json(refused.error()),
              R"({"code":"not_found","message":"the record was not found"})");
    // One run for id "a" and one for "refuse": both requests were readable, so both bodies ran.
    EXPECT_EQ(runs_, 2);
}

TEST_F(CommandBusTest, ThePageIsReadUnderItsOwnKey) {
    EXPECT_EQ(bus_.invoke("open_external_page", R"({"page":"privacy"})").value(), "\"privacy\"");
    // A page may also be written as an object with the page's name as its key and null as the
    // value.
    EXPECT_EQ(bus_.invoke("open_external_page", R"({"page":{"terms":null}})").value(), "\"terms\"");
    // The name is case-sensitive, and a valid page under "request" is not picked up.
    for (const char* args : {R"({"page":"Privacy"})", R"({"page":null})", R"({"page":1})",
                             R"({"request":"privacy"})"}) {
        auto answer = bus_.invoke("open_external_page", args);
        ASSERT_FALSE(answer.has_value()) << args;
        EXPECT_TRUE(std::holds_alternative<Refusal>(answer.error())) << args;
    }
}

TEST_F(CommandBusTest, NamesAreRegisteredOnce) {
    EXPECT_TRUE(bus_.contains("pause_download"));
    EXPECT_FALSE(bus_.contains("Pause_download"));
    // The name alone decides: this body has another result type than the first and is still
    // rejected.
    EXPECT_THROW(bus_.add_plain("get_settings", []() -> Result<std::nullptr_t> { return nullptr; }),
                 std::logic_error);
}

}  // namespace
}  // namespace command_bus
