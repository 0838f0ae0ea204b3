// Unusual but valid addresses along the whole road of a download (create,
// probe, name, transfer, complete) through tavrine_headless: an IPv6 host,
// the user's own credentials, a query and a fragment, and a relative
// redirect, on the single-stream and the segmented engine. What the list
// and the events show never holds the password or the query, and a
// redirect to another origin leaves the credentials behind.
#include <gtest/gtest.h>

#include <atomic>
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

// A release address that redirects to a short-lived signed one, as object
// stores serve them: the signature covers GET only (HEAD is refused), the
// name comes from the signed query's disposition, and a signature that has
// expired is refused with an XML error. A download paused until its signed
// address expired goes back to the stable address on resume, gets a new
// signature there and continues its partial file, on either engine.
TEST(AddressRoad, AResumeAfterTheSignedAddressExpiredSignsAnew) {
    test_support::TempDir temp;
    const fs::path folder = temp.path() / "downloads";
    fs::create_directories(folder);
    HttpServer server;

    struct Case {
        std::string name;
        std::uint64_t size;  // 17 MiB with a strong ETag goes to the segmented engine
    };
    const std::vector<Case> cases = {{"tool-1.2.zip", 3ull << 20}, {"image-1.2.iso", 17ull << 20}};
    // Signatures below this number have expired.
    auto valid_from = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto issued = std::make_shared<std::atomic<std::uint64_t>>(0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string object = "/objects/" + std::to_string(i);
        const std::string signed_base = server.url(object);
        server.set_handler("/releases/download/" + c.name, [signed_base, name = c.name, issued](
                                                               const auto&, std::uint64_t) {
            return test_support::redirect(302, signed_base + "?X-Amz-Expires=300&X-Amz-Signature=" +
                                                   std::to_string(issued->fetch_add(1)) +
                                                   "&response-content-disposition=attachment%3B%20"
                                                   "filename%3D" +
                                                   name);
        });
        const Body body = Body::generated(c.size, static_cast<std::uint8_t>(i + 40));
        server.set_handler(object, [body, name = c.name, valid_from](
                                       const test_support::RequestRecord& request, std::uint64_t) {
            Resource r;
            const std::string key = "X-Amz-Signature=";
            const auto at = request.target.find(key);
            const std::uint64_t signature =
                at == std::string::npos
                    ? 0
                    : std::strtoull(request.target.c_str() + at + key.size(), nullptr, 10);
            if (at == std::string::npos || signature < valid_from->load()) {
                r.status = 403;
                r.content_type = "application/xml";
                r.body = Body::text(
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied"
                    "</Code><Message>Request has expired</Message></Error>");
                return r;
            }
            r.body = body;
            r.etag = "\"0x8DC5AB\"";
            r.head_status = 403;
            r.content_disposition = "attachment; filename=" + name;
            r.rate_limit = 2 << 20;
            return r;
        });
    }

    Headless app(temp.path() / "data", folder);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string id = app.create(server.url("/releases/download/" + c.name));
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(app.wait_update(
            id,
            [&](const json& p) {
                return p["status"] == "downloading" &&
                       p["downloadedBytes"].get<std::uint64_t>() >= c.size / 4;
            },
            60s));
        EXPECT_EQ(app.call_id("pause_download", id)["answer"], nullptr);
        const auto paused = app.wait_update(
            id, [](const json& p) { return p["status"] == "paused"; }, 30s);
        ASSERT_TRUE(paused);
        const auto held = (*paused)["downloadedBytes"].get<std::uint64_t>();
        EXPECT_GT(held, 0u);
        EXPECT_LT(held, c.size);
        EXPECT_TRUE(fs::exists(folder / (c.name + ".part")));

        // Every signature given so far expires.
        valid_from->store(issued->load());
        server.clear_log();
        const auto resumed = app.call_id("resume_download", id);
        ASSERT_TRUE(resumed.contains("answer")) << resumed.dump();
        expect_completed(app, id, folder / c.name,
                         Body::generated(c.size, static_cast<std::uint8_t>(i + 40)));
        if (HasFatalFailure()) return;
        // The resume went on from the held bytes (a segmented one from its
        // last checkpoint) instead of starting over.
        std::uint64_t fetched = 0;
        for (const auto& r : server.requests())
            if (r.method == "GET") fetched += r.body_bytes_sent;
        EXPECT_LT(fetched, c.size - held / 2) << "the held bytes were fetched again";
    }
    app.expect_only_json();
}

}  // namespace
