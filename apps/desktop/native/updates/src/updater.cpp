/*
 * Asks an update endpoint for a newer release and downloads its artifact, returning the bytes only
 * after their signature has been verified. Updater::build validates the configuration and creates
 * one core with two HTTP clients; check fetches and parses the release document and returns a
 * handle when the offered version is greater; the handle's download fetches and verifies the
 * artifact. Both go through send_following_redirects and read_bounded, which limit hops, size and
 * silence. An Updater and its handles share the core, so a handle does not depend on its Updater
 * staying alive.
 */
#include "updates/updater.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>

#include "contract/json_value.hpp"
#include "updates/minisign.hpp"
#include "updates/release_metadata.hpp"
#include "updates/semantic_version.hpp"
#include "whatwg/url.hpp"

namespace updates {

namespace detail {

// Built once and then held as const. check and download copy the shared pointer, so that the
// clients live on while the coroutine is suspended.
struct UpdaterCore {
    UpdaterConfig config;
    http_client::Client check_client;
    http_client::Client download_client;
    std::string proxy_address;  // "" for direct
    std::optional<http_client::ProxyCredential> proxy_credential;

    http_client::Request request(std::string url, std::string_view accept) const {
        http_client::Request r;
        r.method = http_client::Method::Get;
        r.url = std::move(url);
        r.headers.push_back({"Accept", std::string(accept)});
        r.proxy = proxy_address;
        r.proxy_credential = proxy_credential;
        return r;
    }
};

}  // namespace detail

namespace {

// A missing or malformed length gives nothing and not a failure, since read_bounded also counts
// the bytes it receives.
std::optional<std::uint64_t> announced_length(const http_client::Response& response) {
    auto header = response.header("Content-Length");
    if (!header) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), value);
    if (ec != std::errc() || end != header->data() + header->size()) return std::nullopt;
    return value;
}

// bad is set but never cleared, so one flag can gather several calls and be tested once. A missing
// or null member returns null without setting it; a member of another type returns null and sets
// it.
const contract::Value* string_or_null(const contract::Value& object, std::string_view key,
                                      bool& bad) {
    const auto* value = object.find(key);
    if (!value || value->is_null()) return nullptr;
    if (!value->is_string()) bad = true;
    return value->is_string() ? value : nullptr;
}

// Without this test, the value used for a repeated key would depend on which one find returns. It
// compares the object's own members pair by pair and does not look into nested objects.
bool has_repeated_key(const contract::Value& object) {
    for (std::size_t i = 0; i < object.members.size(); ++i) {
        for (std::size_t j = i + 1; j < object.members.size(); ++j) {
            if (object.members[i].key == object.members[j].key) return true;
        }
    }
    return false;
}

}  // namespace

std::string_view as_str(UpdaterFailure failure) {
    switch (failure) {
        case UpdaterFailure::Build:
            return "build";
        case UpdaterFailure::Transport:
            return "transport";
        case UpdaterFailure::Status:
            return "status";
        case UpdaterFailure::Document:
            return "document";
        case UpdaterFailure::TooLarge:
            return "too_large";
        case UpdaterFailure::Signature:
            return "signature";
    }
    return "unknown";
}

// Accepts two shapes: url and signature at the top level or, when platforms is present, in the
// entry for platform_key. Unknown members are ignored. The version is kept as text, which check
// parses.
std::expected<ReleaseEntry, UpdaterFailure> parse_release_document(std::string_view text,
                                                                   std::string_view platform_key) {
    auto parsed = contract::parse_json(text);
    if (!parsed || !parsed->is_object() || has_repeated_key(*parsed)) {
        return std::unexpected(UpdaterFailure::Document);
    }
    bool bad = false;
    ReleaseEntry entry;
    const auto* version = string_or_null(*parsed, "version", bad);
    const auto* notes = string_or_null(*parsed, "notes", bad);
    const auto* pub_date = string_or_null(*parsed, "pub_date", bad);
    if (bad || !version) return std::unexpected(UpdaterFailure::Document);
    entry.version = version->text;
    if (notes) entry.notes = notes->text;
    if (pub_date) {
        if (!parse_rfc3339_ms(pub_date->text)) return std::unexpected(UpdaterFailure::Document);
        entry.pub_date = pub_date->text;
    }
    const contract::Value* source = parsed.operator->();
    if (const auto* platforms = parsed->find("platforms")) {
        if (!platforms->is_object() || has_repeated_key(*platforms)) {
            return std::unexpected(UpdaterFailure::Document);
        }
        source = platforms->find(platform_key);
        // There is no fallback to the top level: a document with platforms but no entry for this
        // key is refused.
        if (!source || !source->is_object()) return std::unexpected(UpdaterFailure::Document);
    }
    const auto* url = string_or_null(*source, "url", bad);
    const auto* signature = string_or_null(*source, "signature", bad);
    if (bad || !url || !signature) return std::unexpected(UpdaterFailure::Document);
    entry.url = url->text;
    entry.signature = signature->text;
    return entry;
}

// send is taken by reference and used again after suspensions, so it must outlive the coroutine;
// check and download keep it in their own frames while they await.
asio::awaitable<std::expected<http_client::Response, UpdaterFailure>> send_following_redirects(
    const SendRequest& send, http_client::Request request) {
    constexpr int kMaxRedirects = 10;
    // hop counts the redirects followed: 0 to 9 may continue, and a redirect in answer to the
    // eleventh request fails with Status.
    for (int hop = 0;; ++hop) {
        // request is passed without a move, because its URL is the base for a relative Location
        // below.
        auto response = co_await send(request);
        if (!response) co_return std::unexpected(UpdaterFailure::Transport);
        const int status = response->status();
        if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
            co_return std::move(*response);
        const auto location = response->header("Location");
        std::optional<std::string> next;
        if (location && hop < kMaxRedirects) {
            auto from = whatwg::parse(request.url);
            // If from does not parse, to is empty as well, so from is set wherever the scheme test
            // reads it.
            auto to = from ? whatwg::parse(*location, &*from) : from;
            // Never from a secure address to a plain one; an http channel
            // (a test's) may move to https.
            if (to && (to->scheme == "https" || (to->scheme == "http" && from->scheme == "http")))
                next = to->href(true);
        }
        // The response is given up here with its body unread, so Location has to be resolved into
        // next before this.
        response->abort();
        if (!next) co_return std::unexpected(UpdaterFailure::Status);
        request.url = std::move(*next);
    }
}

asio::awaitable<std::expected<std::vector<std::byte>, UpdaterFailure>> read_bounded(
    http_client::Response& response, std::size_t limit, std::chrono::milliseconds stall_limit) {
    using namespace asio::experimental::awaitable_operators;
    if (auto length = announced_length(response); length && *length > limit) {
        response.abort();
        co_return std::unexpected(UpdaterFailure::TooLarge);
    }
    std::vector<std::byte> body;
    asio::steady_timer stall(co_await asio::this_coro::executor);
    std::error_code stall_error;  // set when the chunk came first
    while (true) {
        // Restarted for each chunk, so this limits the silence between chunks and not the whole
        // transfer.
        stall.expires_after(stall_limit);
        // The loser is cancelled: a cancelled chunk wait aborts the transfer.
        auto first = co_await (response.next_chunk() || stall.async_wait(asio::redirect_error(
                                                            asio::use_awaitable, stall_error)));
        if (first.index() == 1) co_return std::unexpected(UpdaterFailure::Transport);
        auto& chunk = std::get<0>(first);
        // Two layers: an empty outer one means the transfer failed, an empty inner one that the
        // body is complete.
        if (!chunk) co_return std::unexpected(UpdaterFailure::Transport);
        if (!*chunk) break;
        // body never exceeds limit, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
        // held, a chunk of 2 fits and one of 3 fails.
        if ((*chunk)->size() > limit - body.size()) {
            response.abort();
            co_return std::unexpected(UpdaterFailure::TooLarge);
        }
        body.insert(body.end(), (*chunk)->begin(), (*chunk)->end());
        // The chunk is moved away here, so its bytes must be copied before.
        response.recycle(std::move(**chunk));
    }
    co_return body;
}

// The proxy text as configured, with credentials if it has them. The reference lasts as long as
// the core.
const std::optional<std::string>& UpdateHandle::proxy() const { return core_->config.proxy; }

// entry_ is read again once the body has arrived, so this handle must stay alive until the
// coroutine ends. The whole artifact is held in memory, up to max_artifact_bytes.
asio::awaitable<std::expected<std::vector<std::byte>, UpdaterFailure>> UpdateHandle::download()
    const {
    auto core = core_;
    auto request = core->request(entry_.url, "application/octet-stream");
    const SendRequest send = [core](http_client::Request r) {
        return core->download_client.send(std::move(r));
    };
    auto response = co_await send_following_redirects(send, std::move(request));
    if (!response) co_return std::unexpected(response.error());
    if (response->status() < 200 || response->status() > 299) {
        co_return std::unexpected(UpdaterFailure::Status);
    }
    auto body = co_await read_bounded(*response, core->config.max_artifact_bytes,
                                      core->config.stall_time_limit);
    if (!body) co_return std::unexpected(body.error());
    // The signature is over the complete body, so this waits for the last byte, and a mismatch
    // discards everything.
    if (!minisign::verify_encoded(core->config.public_key, entry_.signature, *body)) {
        co_return std::unexpected(UpdaterFailure::Signature);
    }
    co_return std::move(*body);
}

std::expected<Updater, UpdaterFailure> Updater::build(asio::any_io_executor executor,
                                                      UpdaterConfig config) {
    auto endpoint = whatwg::parse(config.endpoint);
    if (!endpoint || (endpoint->scheme != "https" && endpoint->scheme != "http")) {
        return std::unexpected(UpdaterFailure::Build);
    }
    // Parsed only to fail early; check parses the text again for its comparison.
    const auto running = parse_semantic_version(config.running_version);
    if (!running) return std::unexpected(UpdaterFailure::Build);

    std::string proxy_address;
    std::optional<http_client::ProxyCredential> credential;
    if (config.proxy) {
        auto proxy = whatwg::parse(*config.proxy);
        if (!proxy || proxy->scheme != "http" || !proxy->host) {
            return std::unexpected(UpdaterFailure::Build);
        }
        // Credentials move into a field of their own, percent-decoded (%40 becomes @), and the
        // address is rebuilt from host and port.
        if (proxy->has_credentials()) {
            credential = http_client::ProxyCredential{whatwg::percent_decode(proxy->username),
                                                      whatwg::percent_decode(proxy->password)};
        }
        proxy_address = "http://" + proxy->host_port();
    }

    // Reads config by reference, so both clients must be created before config is moved into the
    // core. Their options differ only in the total time.
    auto options = [&](std::chrono::milliseconds total) {
        http_client::ClientOptions o;
        o.connect_timeout = config.connect_time_limit;
        o.total_timeout = total;
        o.user_agent = config.user_agent;
        o.ca_file = config.ca_file_for_tests;
        return o;
    };
    auto check_client = http_client::Client::create(executor, options(config.check_time_limit));
    auto download_client =
        http_client::Client::create(executor, options(config.download_time_limit));
    if (!check_client || !download_client) return std::unexpected(UpdaterFailure::Build);
    return Updater(std::make_shared<const detail::UpdaterCore>(detail::UpdaterCore{
        std::move(config), std::move(*check_client), std::move(*download_client),
        std::move(proxy_address), std::move(credential)}));
}

asio::awaitable<std::expected<std::optional<UpdateHandle>, UpdaterFailure>> Updater::check() const {
    auto core = core_;
    auto request = core->request(core->config.endpoint, "application/json");
    const SendRequest send = [core](http_client::Request r) {
        return core->check_client.send(std::move(r));
    };
    auto response = co_await send_following_redirects(send, std::move(request));
    if (!response) co_return std::unexpected(response.error());
    // 204 means there is no update: an empty optional, not a failure.
    if (response->status() == 204) co_return std::optional<UpdateHandle>();
    if (response->status() < 200 || response->status() > 299) {
        co_return std::unexpected(UpdaterFailure::Status);
    }
    auto body = co_await read_bounded(*response, core->config.max_document_bytes);
    if (!body) co_return std::unexpected(body.error());
    const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
    auto entry = parse_release_document(text, core->config.platform_key);
    if (!entry) co_return std::unexpected(entry.error());
    const auto offered = parse_semantic_version(entry->version);
    const auto running = parse_semantic_version(core->config.running_version);
    if (!offered || !running) co_return std::unexpected(UpdaterFailure::Document);
    // An equal or older version is not offered: with 1.2.0 running, an offered 1.2.0 ends here.
    if (compare(*offered, *running) != std::strong_ordering::greater) {
        co_return std::optional<UpdateHandle>();
    }
    // The signature text is only carried along here; download checks it against the artifact.
    co_return std::optional<UpdateHandle>(UpdateHandle(core, std::move(*entry)));
}

}  // namespace updates
