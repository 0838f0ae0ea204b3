// Our updater client: asks the release channel whether a release newer than
// the running version exists (the release document, "204 No Content" when
// none), and downloads a release's artifact, verifying its minisign
// signature with the build's public key. Every request has a total time
// limit and every body a size limit.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/client.hpp"

namespace updates {

struct UpdaterConfig {
    std::string endpoint;    // the release document's address
    std::string public_key;  // base64 of a minisign public-key file
    std::string running_version;
    // The entry of the document's "platforms" that describes this build.
    std::string platform_key;
    // Every request goes through this proxy ("http://user:password@host:port",
    // percent-encoded) when set, directly otherwise.
    std::optional<std::string> proxy;
    std::string user_agent;
    std::chrono::milliseconds connect_time_limit{10'000};
    std::chrono::milliseconds check_time_limit{30'000};
    std::chrono::milliseconds download_time_limit{30 * 60'000};
    // A body that sends nothing for this long fails, as a download's does: a
    // stalled installer download would otherwise hold its caller for the
    // whole download time limit.
    std::chrono::milliseconds stall_time_limit{60'000};
    std::size_t max_document_bytes = 256 * 1024;
    std::size_t max_artifact_bytes = 512 * 1024 * 1024;
    std::string ca_file_for_tests;  // trust anchors instead of the system's
};

enum class UpdaterFailure : std::uint8_t {
    Build,      // no client, a bad address or proxy
    Transport,  // the request failed or ran out of time
    Status,     // an answer outside 200..299
    Document,   // the release document could not be read
    TooLarge,   // a body beyond its limit
    Signature,  // the artifact's signature does not verify
};

// "build", "transport", ...
std::string_view as_str(UpdaterFailure failure);

// The release document's description of the newer release.
struct ReleaseEntry {
    std::string version;  // as the document writes it
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;        // the artifact's address
    std::string signature;  // base64 of the artifact's minisign signature file
};

// Reads a release document: "version", optional "notes" and "pub_date",
// and "url" and "signature" either at the top level or under "platforms",
// keyed by `platform_key`.
std::expected<ReleaseEntry, UpdaterFailure> parse_release_document(std::string_view text,
                                                                   std::string_view platform_key);

namespace detail {
struct UpdaterCore;
}

// A newer release the updater found.
class UpdateHandle {
  public:
    const std::string& version() const { return entry_.version; }
    const std::optional<std::string>& notes() const { return entry_.notes; }
    const std::string& url() const { return entry_.url; }
    const std::string& signature() const { return entry_.signature; }
    // The proxy the updater was set up with.
    const std::optional<std::string>& proxy() const;

    // The artifact's bytes, once its signature verified.
    asio::awaitable<std::expected<std::vector<std::byte>, UpdaterFailure>> download() const;

  private:
    friend class Updater;
    UpdateHandle(std::shared_ptr<const detail::UpdaterCore> core, ReleaseEntry entry)
        : core_(std::move(core)), entry_(std::move(entry)) {}
    std::shared_ptr<const detail::UpdaterCore> core_;
    ReleaseEntry entry_;
};

class Updater {
  public:
    static std::expected<Updater, UpdaterFailure> build(asio::any_io_executor executor,
                                                        UpdaterConfig config);

    // Nothing when no release newer than the running version exists.
    asio::awaitable<std::expected<std::optional<UpdateHandle>, UpdaterFailure>> check() const;

  private:
    explicit Updater(std::shared_ptr<const detail::UpdaterCore> core) : core_(std::move(core)) {}
    std::shared_ptr<const detail::UpdaterCore> core_;
};

// One request sent, as a client's `send` does it.
using SendRequest = std::function<asio::awaitable<
    std::expected<http_client::Response, http_client::TransportError>>(http_client::Request)>;

// Sends a GET through `send` and follows up to 10 redirects (301, 302, 303,
// 307, 308), as release channels behind a download host or a CDN answer.
// A redirect without a usable Location, one from https to anything but
// https, or one too many fails with `Status`; a failed request with
// `Transport`. The answer is the first that is not a redirect.
asio::awaitable<std::expected<http_client::Response, UpdaterFailure>> send_following_redirects(
    const SendRequest& send, http_client::Request request);

// Reads a body to its end, refusing it once it passes `limit` bytes (at
// once when the announced length does), and failing it with `Transport`
// when no chunk comes for `stall_limit`.
asio::awaitable<std::expected<std::vector<std::byte>, UpdaterFailure>> read_bounded(
    http_client::Response& response, std::size_t limit,
    std::chrono::milliseconds stall_limit = std::chrono::milliseconds(60'000));

}  // namespace updates
