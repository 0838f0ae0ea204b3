// An event sink that keeps every "download:update" it is given, parsed back
// into the fields the tests compare.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command_bus/command_bus.hpp"

namespace run_testing {

// One mutex guards the list, and readers get copies, so a test may look while another thread still
// emits. Events are kept in the order they came, whatever their name.
class CapturingSink final : public command_bus::EventSink {
  public:
    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        // parse throws on text that is not JSON, so a malformed payload surfaces at the emit that
        // sent it.
        events_.push_back({std::string(event), nlohmann::json::parse(payload_json)});
    }
    struct Event {
        std::string name;
        nlohmann::json payload;
    };
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        // at throws for a payload without "status".
        for (const auto& e : events()) out.push_back(e.payload.at("status").get<std::string>());
        return out;
    }
    nlohmann::json last() const {
        std::lock_guard lock(mutex_);
        // Null JSON until something is emitted.
        return events_.empty() ? nlohmann::json() : events_.back().payload;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace run_testing
