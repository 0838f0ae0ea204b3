// A real database in a temporary folder with every download command on one
// bus, called through the JSON-lines harness as the interface calls them.
#pragma once

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "command_bus/command_bus.hpp"
#include "control/control.hpp"
#include "creation/creation.hpp"
#include "download_core/ids.hpp"
#include "harness/json_lines.hpp"
#include "manual_retry/manual_retry.hpp"
#include "persistence/events.hpp"
#include "persistence/listing.hpp"
#include "persistence/settings.hpp"
#include "persistence/store.hpp"
#include "platform/folder_picker.hpp"
#include "queue_pause/queue_pause.hpp"
#include "registry/active_downloads.hpp"
#include "removal/removal.hpp"
#include "service/dispatch_setup.hpp"
#include "test_support/temp_dir.hpp"

namespace control_test {

using nlohmann::json;
namespace fs = std::filesystem;

// Answers what a test told it to and counts the times it was shown.
class FakePicker final : public platform::FolderPicker {
  public:
    platform::FolderChoice pick_folder() override {
        ++shown;
        return next;
    }
    platform::FolderChoice next;
    int shown = 0;
};

class CommandFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = temp_.path() / "downloads";
        fs::create_directories(folder_);
        open();
    }
    void TearDown() override {
        bus_.reset();
        pool_.join();
    }

    // Opens (or reopens, as a restart does) the store and builds the bus
    // with the dispatch flag the stored settings give.
    void open() {
        bus_.reset();
        store_.reset();
        auto store = persistence::open_database(temp_.path() / "downloads.db");
        ASSERT_TRUE(store.has_value()) << store.error().message();
        store_.emplace(std::move(*store));
        events_ = std::make_shared<harness::QueuedSink>();
        bus_ = std::make_unique<command_bus::CommandBus>(events_);
        state_.emplace(control::CommandState{*store_, registry::new_active_downloads(),
                                             service::load_dispatch_limits(*store_).limits});
        (void)state_->limits->wake.take_pending();  // the start-up wake-up
        picker_ = std::make_shared<FakePicker>();
        control::register_commands(*bus_, *state_);
        manual_retry::register_commands(*bus_, *state_);
        queue_pause::register_commands(*bus_, *state_);
        removal::register_commands(*bus_, *store_);
        const std::string folder = folder_.string();
        creation::register_commands(*bus_,
                                    creation::CreationState{*state_, pool_.get_executor(),
                                                            [folder] { return folder; }, picker_});
    }

    // One call through the harness: {"answer":...} or {"rejection":...}.
    json call(const std::string& name, const json& args = json::object()) {
        json line{{"cmd", name}, {"args", args}};
        return json::parse(harness::answer_line(*bus_, line.dump()));
    }
    json call_id(const std::string& name, const std::string& id) {
        return call(name, {{"request", {{"id", id}}}});
    }

    // The events pushed since the last look, as {"event","payload"} objects.
    std::vector<json> events() {
        std::vector<json> out;
        for (auto& line : events_->take()) out.push_back(json::parse(line));
        return out;
    }

    static json rejection(std::string_view code, std::string_view message) {
        return json{{"rejection", {{"code", code}, {"message", message}}}};
    }

    // A new queued download of `url`; its identifier text.
    std::string add(const std::string& url = "http://127.0.0.1:9/file.bin") {
        auto answer = call("create_queued_download", {{"request", {{"url", url}}}});
        EXPECT_TRUE(answer.contains("answer")) << answer.dump();
        (void)events();
        return answer["answer"]["id"].get<std::string>();
    }

    void sql(const std::string& statement) {
        auto done = store_->run([&](persistence::Connection& c) { return c.execute(statement); });
        ASSERT_TRUE(done.has_value()) << done.error().message() << ": " << statement;
    }

    // Sets the row's status and any further "column = value" assignments.
    void set_row(const std::string& id, const std::string& status, const std::string& more = "") {
        sql("UPDATE downloads SET status = '" + status + "'" + (more.empty() ? "" : ", " + more) +
            " WHERE id = '" + id + "'");
    }

    download_core::DownloadRecord row(const std::string& id) {
        auto parsed = download_core::DownloadId::parse(id);
        EXPECT_TRUE(parsed.has_value());
        auto record = store_->run(persistence::get_download, *parsed);
        EXPECT_TRUE(record.has_value());
        return *record;
    }

    std::int64_t count(const std::string& query) {
        auto n = store_->run([&](persistence::Connection& c) {
            return c.query_optional<std::int64_t>(
                query, {}, [](const persistence::Row& r) { return r.int64(0); });
        });
        EXPECT_TRUE(n.has_value());
        return n && *n ? **n : -1;
    }

    void failure_event(const std::string& id, std::string_view kind,
                       std::optional<std::string_view> detail) {
        auto parsed = download_core::DownloadId::parse(id);
        auto done = store_->run(persistence::insert_event, *parsed, ++event_at_, kind, detail);
        ASSERT_TRUE(done.has_value());
    }

    static void write_file(const fs::path& path, std::size_t bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << std::string(bytes, 'x');
    }

    std::optional<std::string> setting(std::string_view key) {
        auto value = store_->run(persistence::get_setting, key);
        EXPECT_TRUE(value.has_value());
        return value ? *value : std::nullopt;
    }

    std::int64_t event_at_ = 100;  // each event newer than the last
    test_support::TempDir temp_;
    fs::path folder_;
    asio::thread_pool pool_{2};
    std::optional<persistence::Store> store_;
    std::optional<control::CommandState> state_;
    std::shared_ptr<harness::QueuedSink> events_;
    std::shared_ptr<FakePicker> picker_;
    std::unique_ptr<command_bus::CommandBus> bus_;
};

}  // namespace control_test
