#pragma once
// A small WebDriver client over plain HTTP for the desktop tests: it starts
// WebKitWebDriver on a free loopback port, in a process group of its own so
// that the driver, the program it launches and that program's web processes
// all end with it, and holds one session. Every request has a time limit.
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/child_process.hpp"

namespace desktop_tests {

struct Reply {
    long status = 0;       // the HTTP status; 0: no answer within the limit
    nlohmann::json value;  // the answer's "value"
    bool ok() const { return status == 200; }
    // What a failed answer says, for a test's message.
    std::string describe() const;
};

class WebDriver {
  public:
    // Starts `driver` (the WebKitWebDriver program); `running()` says
    // whether it came up and answers.
    explicit WebDriver(const std::string& driver);
    // Ends the session, then kills the driver's whole process group.
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    bool running() const { return running_; }
    // What the driver and the programs it started printed on standard
    // output (they share it).
    std::vector<std::string> output() const;

    // A new session with these capabilities ("alwaysMatch"); its id is kept.
    Reply start_session(const nlohmann::json& always_match, std::chrono::milliseconds limit);
    bool has_session() const { return !session_.empty(); }
    void end_session();

    // A command of the session: `path` after /session/<id>, `body` for a
    // POST (nothing: a GET, or a DELETE when `method` says so).
    Reply command(std::string_view method, const std::string& path,
                  const std::optional<nlohmann::json>& body = std::nullopt,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
    Reply get(const std::string& path) { return command("GET", path); }
    Reply post(const std::string& path, const nlohmann::json& body) {
        return command("POST", path, body);
    }

    // The element `selector` names (a CSS selector, or XPath when it starts
    // with "/" or "("), searched under `from` when given; nothing when there
    // is none.
    std::optional<std::string> find(const std::string& selector,
                                    const std::optional<std::string>& from = std::nullopt);

  private:
    Reply request(std::string_view method, const std::string& path,
                  const std::optional<nlohmann::json>& body, std::chrono::milliseconds limit);

    std::string origin_;
    std::unique_ptr<test_support::ChildProcess> process_;
    bool running_ = false;
    std::string session_;
};

// The element reference's key in WebDriver's answers.
inline constexpr std::string_view kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Decodes standard base64 (a screenshot's PNG); nothing when it is not.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace desktop_tests
