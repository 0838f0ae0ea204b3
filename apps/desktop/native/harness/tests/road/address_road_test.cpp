// Unusual but valid addresses along the whole road of a download (create,
// probe, name, transfer, complete) through tavrine_headless: an IPv6 host,
// the user's own credentials, a query and a fragment, and a relative
// redirect, on the single-stream and the segmented engine. What the list
// and the events show never holds the password or the query, and a
// redirect to another origin leaves the credentials behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../headless.hpp"
#include "test_support/child_process.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using harness_testing::file_sha256;
using harness_testing::Headless;
using test_support::Body;
using test_support::HttpServer;
using test_support::Resource;

// Waits for the download to end and checks it completed with `body`.
void expect_completed(Headless& app, const std::string& id, const fs::path& file,
                      const Body& body) {
    const auto done = app.wait_update(
        id, [](const json& p) { return p["status"] == "completed" || p["status"] == "failed"; },
        60s);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["status"], "completed") << done->dump();
    EXPECT_EQ(file_sha256(file), body.sha256());
}

TEST(AddressRoad, OwnCredentialsOnAnIpv6HostSurviveARelativeRedirect) {
    test_support::TempDir temp;
    const fs::path folder = temp.path() / "downloads";
    fs::create_directories(folder);
    std::unique_ptr<HttpServer> listening;
    try {
        listening = std::make_unique<HttpServer>(test_support::ServerOptions{.ipv6 = true});
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    HttpServer& server = *listening;
    const std::string authority = "[::1]:" + std::to_string(server.port());

    struct Case {
        std::string name;  // the file the redirect leads to
        std::uint64_t size;
    };
    // 17 MiB with a strong ETag goes to the segmented engine.
    const std::vector<Case> cases = {{"small.bin", 64 * 1024}, {"large.bin", 17ull << 20}};
    for (const auto& c : cases) {
        Resource file;
        file.body = Body::generated(c.size, static_cast<std::uint8_t>(c.size));
        file.etag = "\"" + c.name + "\"";
        server.set("/files/" + c.name, file);
        server.set("/get/" + c.name, test_support::redirect(302, "../files/" + c.name));
    }

    Headless app(temp.path() / "data", folder);
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        ids.push_back(
            app.create("http://user:s3cret@" + authority + "/get/" + c.name + "?token=t0ken#part"));
        ASSERT_FALSE(ids.back().empty());
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        expect_completed(app, ids[i], folder / c.name,
                         Body::generated(c.size, static_cast<std::uint8_t>(c.size)));
        if (HasFatalFailure()) return;

        const json row = app.row(ids[i]);
        EXPECT_EQ(row["displayName"], c.name);
        EXPECT_EQ(row["host"], "[::1]");
        EXPECT_EQ(row["displayUrl"], "http://" + authority + "/get/" + c.name);

        // Every request went with the user's credentials, none with the
        // fragment.
        std::size_t ranged_gets = 0;
        for (const auto& r : server.requests()) {
            if (r.path.find(c.name) == std::string::npos) continue;
            EXPECT_EQ(r.header("Authorization"), "Basic dXNlcjpzM2NyZXQ=") << r.target;
            EXPECT_EQ(r.target.find('#'), std::string::npos) << r.target;
            if (r.method == "GET" && r.header("Range") && r.header("Range") != "bytes=0-0")
                ++ranged_gets;
        }
        if (c.size > (16u << 20)) {
            EXPECT_GE(ranged_gets, 2u) << "not segmented";
        }
    }

    const auto out = app.call("list_downloads");
    EXPECT_EQ(out.dump().find("s3cret"), std::string::npos);
    for (const auto& update : app.updates()) {
        EXPECT_EQ(update.dump().find("s3cret"), std::string::npos) << update.dump();
        EXPECT_EQ(update.dump().find("t0ken"), std::string::npos) << update.dump();
    }
    app.expect_only_json();
}

// A redirect to another origin (another port, or the same server under
// another name) is followed without the user's credentials: the probe, the
// single-stream transfer, the range probe and every lane send them only to
// the origin they were written for.
TEST(AddressRoad, OwnCredentialsStayBehindARedirectToAnotherOrigin) {
    test_support::TempDir temp;
    const fs::path folder = temp.path() / "downloads";
    fs::create_directories(folder);
    HttpServer origin;
    HttpServer other;
    const std::string renamed = "http://localhost:" + std::to_string(origin.port());

    struct Case {
        std::string name;
        int status;
        std::string target;  // the origin the redirect leads to
        std::uint64_t size;  // 17 MiB with a strong ETag goes to the segmented engine
    };
    const std::vector<Case> cases = {
        {"moved.bin", 301, other.origin(), 64 * 1024},
        {"found.bin", 302, renamed, 64 * 1024},
        {"see-other.bin", 303, other.origin(), 64 * 1024},
        {"temporary.bin", 307, other.origin(), 17ull << 20},
        {"permanent.bin", 308, renamed, 17ull << 20},
    };
    for (const auto& c : cases) {
        Resource file;
        file.body = Body::generated(c.size, static_cast<std::uint8_t>(c.status));
        file.etag = "\"" + c.name + "\"";
        origin.set("/files/" + c.name, file);
        other.set("/files/" + c.name, file);
        origin.set("/get/" + c.name,
                   test_support::redirect(c.status, c.target + "/files/" + c.name));
    }

    Headless app(temp.path() / "data", folder);
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        ids.push_back(app.create("http://user:s3cret@127.0.0.1:" + std::to_string(origin.port()) +
                                 "/get/" + c.name));
        ASSERT_FALSE(ids.back().empty());
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        expect_completed(app, ids[i], folder / c.name,
                         Body::generated(c.size, static_cast<std::uint8_t>(c.status)));
        if (HasFatalFailure()) return;

        std::size_t redirected = 0;
        std::size_t ranged_gets = 0;
        for (const HttpServer* server : {&origin, &other}) {
            for (const auto& r : server->requests()) {
                if (r.path == "/get/" + c.name) {
                    EXPECT_EQ(r.header("Authorization"), "Basic dXNlcjpzM2NyZXQ=") << r.method;
                } else if (r.path == "/files/" + c.name) {
                    ++redirected;
                    EXPECT_FALSE(r.header("Authorization"))
                        << r.method << " " << r.header("Host").value_or("");
                    if (r.method == "GET" && r.header("Range") && r.header("Range") != "bytes=0-0")
                        ++ranged_gets;
                }
            }
        }
        EXPECT_GT(redirected, 0u);
        if (c.size > (16u << 20)) {
            EXPECT_GE(ranged_gets, 2u) << "not segmented";
        }
    }
    app.expect_only_json();
}

}  // namespace
