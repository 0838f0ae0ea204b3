// What the update tests share: a minisign key pair made at test time with
// Debian's minisign, a release channel served over HTTPS by the project's
// test server (its certificate authority made at run time), and the update
// code's application parts over a real store in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "persistence/settings.hpp"
#include "persistence/store.hpp"
#include "run_status/tests/support/capturing_sink.hpp"
#include "runtime/runtime.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"
#include "updates/minisign.hpp"
#include "updates/testing.hpp"
#include "updates/updates.hpp"

namespace update_testing {

// metadata_json writes this id and UpdateHarness expects it, so a signed release matches the
// fixture's settings.
inline constexpr std::string_view kProductId = "app.tavrine.download";
inline constexpr std::string_view kRunningVersion = "1.0.2";

inline std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are, which matters because keys and signatures are
    // encoded from them. A file that cannot be opened gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string base64(std::string_view data) {
    return updates::minisign::encode_base64(
        std::as_bytes(std::span<const char>(data.data(), data.size())));
}

inline std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

// A key pair of Debian's minisign, without a password.
class SigningKey {
  public:
    SigningKey() : dir_("tavrine-minisign") {
        // The single quotes let the temporary path contain spaces. The output is discarded, so the
        // exit status is what reveals a failure, including a missing minisign program.
        const auto command = "minisign -G -W -p '" + pub().string() + "' -s '" + sec().string() +
                             "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -G failed");
    }

    // Base64 of the public-key file, as the build carries it.
    std::string public_key() const { return base64(read_file(pub())); }

    // The signature file of `data` ("-l": legacy, else prehashed), as text.
    std::string signature_file(std::string_view data, bool legacy = false) const {
        // Each call uses the same two file names in the key's folder, so one SigningKey must not
        // sign on two threads at once.
        const auto message = dir_.path() / "message";
        const auto signature = dir_.path() / "message.minisig";
        write_file(message, data);
        // An earlier signature is removed first, so the file read below can only be the one this
        // call made.
        std::filesystem::remove(signature);
        const auto command = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" +
                             sec().string() + "' -m '" + message.string() + "' -x '" +
                             signature.string() + "' -t 'release test' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -S failed");
        return read_file(signature);
    }

    // Base64 of the signature file, as the release channel publishes it.
    std::string sign(std::string_view data, bool legacy = false) const {
        return base64(signature_file(data, legacy));
    }

  private:
    std::filesystem::path pub() const { return dir_.path() / "key.pub"; }
    std::filesystem::path sec() const { return dir_.path() / "key.sec"; }
    test_support::TempDir dir_;
};

// The seven members, in the order given.
inline std::string metadata_json(std::string_view version, std::string_view sha256,
                                 std::string_view released_at = "2025-03-01T12:00:00Z") {
    // ordered_json keeps the order of insertion, where plain json would sort the names.
    nlohmann::ordered_json doc;
    doc["schema_version"] = 1;
    doc["product_id"] = kProductId;
    doc["version"] = version;
    doc["released_at"] = released_at;
    // Platform and arch must agree with the target and arch of the build under test, because
    // verify_candidate expects those.
    doc["platform"] = "linux";
    doc["arch"] = "x86_64";
    doc["artifact_sha256"] = sha256;
    return doc.dump();
}

inline test_support::Resource json_resource(std::string body) {
    test_support::Resource r;
    r.body = test_support::Body::text(std::move(body));
    r.content_type = "application/json";
    return r;
}

// The release channel on a local HTTPS server.
class ReleaseChannel {
  public:
    ReleaseChannel() : server_(test_support::ServerOptions{.tls = true}) {}

    test_support::HttpServer& server() { return server_; }
    std::string base() const { return server_.url("/release"); }
    std::string latest_path() const { return "/release/linux/x86_64/latest.json"; }
    std::string metadata_path(std::string_view version) const {
        // Must give the same path as metadata_address, which puts target, arch and version behind
        // the base address: for 1.0.3 it is /release/linux/x86_64/1.0.3/metadata.json.
        return "/release/linux/x86_64/" + std::string(version) + "/metadata.json";
    }
    std::string artifact_path(std::string_view version) const {
        return "/files/" + std::string(version) + "/tavrine-download";
    }

    // "204 No Content": nothing newer.
    void publish_nothing() {
        test_support::Resource r;
        // A 204 answer has no body, so the content type is removed as well.
        r.status = 204;
        r.content_type.reset();
        server_.set(latest_path(), r);
    }

    // The release document for `version` with its artifact's signature.
    void publish_latest(std::string_view version, const std::string& artifact_signature,
                        std::optional<std::string> notes = "Fixes.",
                        std::optional<std::string> artifact_url = std::nullopt) {
        nlohmann::json doc;
        doc["version"] = version;
        // nullopt leaves the member out altogether, which is not the same as publishing an empty
        // text.
        if (notes) doc["notes"] = *notes;
        doc["pub_date"] = "2025-03-01T12:00:00Z";
        // The signature belongs to the artifact, not to this document, so a test can change the
        // version or notes without having to sign again. Without artifact_url the address is
        // artifact_path on this server.
        doc["platforms"]["linux-x86_64"] = {
            {"url", artifact_url.value_or(server_.url(artifact_path(version)))},
            {"signature", artifact_signature}};
        server_.set(latest_path(), json_resource(doc.dump()));
    }

    void publish_metadata(std::string_view version, std::string document, std::string signature) {
        server_.set(metadata_path(version), json_resource(std::move(document)));
        test_support::Resource sig;
        sig.body = test_support::Body::text(std::move(signature));
        sig.content_type = "text/plain";
        // The signature sits at the metadata path plus ".sig", the address verify_candidate
        // derives. As document and signature are separate arguments, a test can publish a pair
        // that does not match.
        server_.set(metadata_path(version) + ".sig", sig);
    }

    void publish_artifact(std::string_view version, std::string bytes) {
        test_support::Resource r;
        r.body = test_support::Body::text(std::move(bytes));
        server_.set(artifact_path(version), r);
    }

    // A whole, correctly signed release of `artifact`.
    void publish_release(const SigningKey& key, std::string_view version,
                         const std::string& artifact, bool legacy = false,
                         std::optional<std::string> notes = "Fixes.") {
        publish_artifact(version, artifact);
        publish_latest(version, key.sign(artifact, legacy), std::move(notes));
        // The metadata carries the artifact's hash and gets its own signature, which ties the
        // artifact to this version.
        const auto document = metadata_json(version, test_support::sha256_hex(artifact));
        // Signs exactly the string that is served, since a single changed byte would break the
        // signature. The added newline is whitespace that verify_candidate strips.
        publish_metadata(version, document, key.sign(document, legacy) + "\n");
    }

    std::size_t requests_for(std::string_view path) const { return server_.requests(path).size(); }

  private:
    test_support::HttpServer server_;
};

// The update code's application parts over a store in a temporary folder.
class UpdateHarness {
  public:
    explicit UpdateHarness(const ReleaseChannel& channel, const SigningKey& key,
                           proxy::ProxySetup setup = proxy::ProxySetup::direct())
        : UpdateHarness(channel.base(), key.public_key(), channel_ca(channel), std::move(setup)) {}

    UpdateHarness(std::string base, std::string public_key, std::string ca_file,
                  proxy::ProxySetup setup = proxy::ProxySetup::direct())
        : dir_("tavrine-update") {
        auto opened = persistence::open_database(dir_.path() / "downloads.db");
        if (!opened) throw std::runtime_error("store");
        // Filled in before the app is built from *store_, because an empty optional must not be
        // dereferenced.
        store_.emplace(std::move(*opened));
        // The clock captures this, so a copy of the shared app must not read the time after the
        // harness is gone. The install target lies in the temporary folder, so installing does not
        // replace the running test program.
        auto app = std::make_shared<updates::UpdateApp>(updates::UpdateApp{
            .settings = updates::testing::settings_for(updates::TestChannel{
                .base_address = std::move(base),
                .public_key = std::move(public_key),
                .ca_file = std::move(ca_file),
                .product_id = std::string(kProductId),
                .running_version = std::string(kRunningVersion),
                .install_target = dir_.path() / "prefix" / "tavrine-download"}),
            .store = *store_,
            .policy = std::make_shared<const proxy::NetworkPolicy>(std::move(setup)),
            .pending = std::make_shared<updates::PendingUpdate>(),
            .events = sink_,
            .executor = runtime_.executor(),
            .pool = runtime_.blocking_executor(),
            .clock = [this] { return now_ms_.load(); }});
        app_ = app;
    }

    static std::string channel_ca(const ReleaseChannel& channel) {
        // server() has no const overload, so the cast is what lets a const channel be asked for
        // its CA file.
        return const_cast<ReleaseChannel&>(channel).server().ca_file();
    }

    const updates::UpdateApp& app() const { return *app_; }
    updates::SharedUpdateApp shared_app() const { return app_; }
    persistence::Store& store() { return *store_; }
    runtime::Runtime& runtime() { return runtime_; }
    run_testing::CapturingSink& sink() { return *sink_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    // Moves the time the app's clock returns, for instance past a reminder set by
    // record_notice_choice.
    void set_now(std::int64_t ms) { now_ms_.store(ms); }

    std::optional<std::string> setting(std::string_view key) {
        // A failed read and a missing value both come back as nullopt, so a test cannot tell them
        // apart here.
        auto value = store_->run(persistence::get_setting, key);
        return value ? *value : std::nullopt;
    }
    void put_setting(std::string_view key, std::string_view value) {
        // ASSERT_TRUE returns from this helper only, so the calling test is marked as failed but
        // goes on after a failed write.
        ASSERT_TRUE(store_->run(persistence::set_setting, key, value));
    }

    // The notices sent so far, as the interface receives them.
    std::vector<nlohmann::json> notices() const {
        std::vector<nlohmann::json> out;
        for (const auto& e : sink_->events()) {
            if (e.name == "update:notice") out.push_back(e.payload);
        }
        return out;
    }

  private:
    // Members are destroyed in reverse order: the harness lets go of the app first, then the
    // runtime ends, and the folder goes last, after the store inside it.
    test_support::TempDir dir_;
    std::optional<persistence::Store> store_;
    std::shared_ptr<run_testing::CapturingSink> sink_ =
        std::make_shared<run_testing::CapturingSink>();
    // A fixed starting time in milliseconds keeps results independent of the real clock. It is
    // atomic so that a test can change it while another thread reads it.
    std::atomic<std::int64_t> now_ms_{1'750'000'000'000};
    runtime::Runtime runtime_;
    updates::SharedUpdateApp app_;
};

}  // namespace update_testing
