// Capture steps sent over the endpoint by the tests' own client.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "browser_testing/raw_client.hpp"

namespace browser_testing {

using nlohmann::json;

// A capture request with its required keys; `extra` adds or replaces keys.
inline json capture_request(const std::string& action, const std::string& capture_id,
                            json extra = json::object()) {
    static int sequence = 0;
    json request = {{"protocolVersion", 4},
                    {"requestId", "req-" + std::to_string(++sequence)},
                    {"captureId", capture_id},
                    {"action", action},
                    {"browser", "firefox 128.0"}};
    for (auto& [key, value] : extra.items()) request[key] = value;
    return request;
}

struct StepAnswer {
    bool replied = false;
    std::string raw;  // the reply as written
    std::string code;
    std::string status;
    std::optional<json> preflight;
};

inline StepAnswer send_step(const std::filesystem::path& endpoint, const json& request,
                            std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    RawClient client(endpoint);
    auto outcome = client.exchange(frame(request.dump()), wait);
    StepAnswer answer;
    if (!outcome.replied) return answer;
    answer.replied = true;
    answer.raw = outcome.reply;
    auto reply = json::parse(outcome.reply);
    answer.code = reply.at("code").get<std::string>();
    answer.status = reply.at("status").get<std::string>();
    if (reply.contains("preflight")) answer.preflight = reply.at("preflight");
    return answer;
}

inline json cookie(const std::string& name, const std::string& value, const std::string& path,
                   bool secure) {
    return {{"name", name}, {"value", value}, {"path", path}, {"secure", secure}};
}

}  // namespace browser_testing
