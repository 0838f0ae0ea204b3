// One running tavrine_headless --data-dir as a child process, driven over
// its JSON lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "test_support/child_process.hpp"
#include "test_support/content.hpp"

namespace harness_testing {

using nlohmann::json;
using namespace std::chrono_literals;

using test_support::file_sha256;

// One running tavrine_headless on a data directory.
class Headless {
  public:
    Headless(const std::filesystem::path& data_dir, const std::filesystem::path& folder,
             test_support::ChildProcess::Options options = {})
        : process_({TAVRINE_HEADLESS, "--data-dir", data_dir.string(), "--folder", folder.string()},
                   std::move(options)) {}

    // One command; its answer line ({"answer":...} or {"rejection":...}).
    json call(const std::string& name, const json& args = json::object()) {
        const int id = ++next_id_;
        json line{{"cmd", name}, {"args", args}, {"id", id}};
        EXPECT_TRUE(process_.write_line(line.dump()));
        auto answer = process_.wait_line(
            [id](std::string_view text) {
                auto parsed = json::parse(text, nullptr, false);
                return parsed.is_object() && parsed.contains("id") && parsed["id"] == id;
            },
            30s);
        if (!answer) {
            ADD_FAILURE() << name << ": no answer";
            return json::object();
        }
        return json::parse(*answer);
    }
    json call_id(const std::string& name, const std::string& id) {
        return call(name, {{"request", {{"id", id}}}});
    }

    std::string create(const std::string& url) {
        auto answer = call("create_queued_download", {{"request", {{"url", url}}}});
        EXPECT_TRUE(answer.contains("answer")) << answer.dump();
        return answer.contains("answer") ? answer["answer"]["id"].get<std::string>() : "";
    }

    // Every "download:update" payload so far, oldest first.
    std::vector<json> updates() const { return updates_of(process_.lines()); }

    // Waits for an update of `id` that `match` accepts.
    std::optional<json> wait_update(const std::string& id,
                                    const std::function<bool(const json&)>& match,
                                    std::chrono::milliseconds limit) const {
        std::optional<json> found;
        process_.wait_until(
            [&](const std::vector<std::string>& lines) {
                for (const auto& payload : updates_of(lines)) {
                    if (payload["id"] == id && match(payload)) {
                        found = payload;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    std::optional<json> wait_status(const std::string& id, const std::string& status,
                                    std::chrono::milliseconds limit = 30s) const {
        return wait_update(
            id, [&](const json& p) { return p["status"] == status; }, limit);
    }

    json row(const std::string& id) {
        auto answer = call("list_downloads");
        for (const auto& d : answer["answer"]) {
            if (d["id"] == id) return d;
        }
        ADD_FAILURE() << "no row " << id;
        return json::object();
    }

    // Standard output carries nothing but the JSON lines (the log goes to
    // standard error).
    void expect_only_json() const {
        for (const auto& line : process_.lines()) EXPECT_TRUE(json::accept(line)) << line;
    }

    // Standard error's lines so far, when the process was started with it
    // captured.
    std::vector<std::string> error_lines() const { return process_.error_lines(); }

    // A command answered from its own thread; its answer is not waited for.
    void send_async(const std::string& name, const json& args) {
        json line{{"cmd", name}, {"args", args}, {"id", ++next_id_}, {"async", true}};
        EXPECT_TRUE(process_.write_line(line.dump()));
    }

    // Closes standard input; whether the process has then ended within
    // `limit`.
    bool ends_after_input_closed(std::chrono::milliseconds limit) {
        process_.close_stdin();
        return process_.wait_output_end(limit);
    }

    void kill() {
        process_.kill(SIGKILL);
        process_.wait();
    }

  private:
    static std::vector<json> updates_of(const std::vector<std::string>& lines) {
        std::vector<json> out;
        for (const auto& line : lines) {
            auto parsed = json::parse(line, nullptr, false);
            if (parsed.is_object() && parsed.value("event", "") == "download:update")
                out.push_back(parsed["payload"]);
        }
        return out;
    }

    test_support::ChildProcess process_;
    int next_id_ = 0;
};

}  // namespace harness_testing
