/*
 * Turns a request path into a complete response. The path is resolved to a table key, the file
 * found and decompressed, and in a page each style placeholder is replaced by a nonce. The same
 * nonces then go into the policy header, so body and header agree. The policy is parsed into a
 * list of directives, extended and written out again. Nothing is kept between requests.
 */
#include "app_context/serving.hpp"

#include <sodium.h>

#include <array>
#include <utility>
#include <vector>

#include "whatwg/url.hpp"

namespace app_context {

namespace {

// Keys lack the leading slash that table paths carry: "index.html" (10) matches "/index.html"
// (11). Comparing sizes first also means substr(1) never sees an empty path.
bool contains(const EmbeddedAssets& assets, std::string_view key) {
    for (const auto& file : assets.files)
        if (file.path.size() == key.size() + 1 && file.path.substr(1) == key) return true;
    return false;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

// Splits at ';', then at spaces: the first word is the name, the rest are sources. An empty part,
// as after a trailing ';', gives no directive.
std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> directives;
    while (!policy.empty()) {
        const auto end = policy.find(';');
        auto part = trim(policy.substr(0, end));
        policy = end == std::string_view::npos ? std::string_view() : policy.substr(end + 1);
        if (part.empty()) continue;
        Directive directive;
        while (!part.empty()) {
            const auto space = part.find(' ');
            const auto word = part.substr(0, space);
            if (!word.empty()) {
                if (directive.name.empty())
                    directive.name = word;
                else
                    directive.sources.emplace_back(word);
            }
            part = space == std::string_view::npos ? std::string_view() : trim(part.substr(space));
        }
        directives.push_back(std::move(directive));
    }
    return directives;
}

// The reference points into the vector, and adding another directive may move its elements, so
// finish with one directive before asking for the next.
Directive& directive_named(std::vector<Directive>& directives, std::string_view name) {
    for (auto& directive : directives)
        if (directive.name == name) return directive;
    directives.push_back(Directive{std::string(name), {}});
    return directives.back();
}

void add_source(Directive& directive, std::string source) {
    for (const auto& existing : directive.sources)
        if (existing == source) return;
    directive.sources.push_back(std::move(source));
}

}  // namespace

std::uint64_t random_nonce() {
    std::uint64_t value = 0;
    randombytes_buf(&value, sizeof value);
    return value;
}

std::string resolve_path(const EmbeddedAssets& assets, std::string_view request_path) {
    // Only one slash goes, and before decoding, so a final "%2F" is not removed by this step.
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    // "%XX" becomes its byte; a '%' not followed by two hex digits stays.
    std::string path = whatwg::percent_decode(request_path);
    if (path.starts_with('/')) path.erase(0, 1);
    if (path.empty()) return "index.html";
    if (contains(assets, path)) return path;
    if (contains(assets, path + ".html")) return path + ".html";
    if (contains(assets, path + "/index.html")) return path + "/index.html";
    // Unknown paths get the page, so a missing script is also answered with HTML and status 200.
    return "index.html";
}

std::string_view content_type_of(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".map", "application/json"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    }};
    // Matched by suffix and case-sensitive: "index.js.map" ends in ".map", not ".js", and is JSON.
    for (const auto& [extension, type] : kTypes)
        if (path.ends_with(extension)) return type;
    return "application/octet-stream";
}

std::string extend_policy(std::string_view policy, std::span<const std::string_view> script_sources,
                          std::span<const std::uint64_t> style_nonces) {
    auto directives = parse_policy(policy);
    auto& script = directive_named(directives, "script-src");
    // A script-src directive overrides default-src for scripts, so one created here has to name
    // 'self' itself.
    add_source(script, "'self'");
    for (const auto source : script_sources) add_source(script, std::string(source));
    // Without nonces no style-src is created; an empty one would override default-src and allow no
    // styles.
    if (!style_nonces.empty()) {
        auto& style = directive_named(directives, "style-src");
        for (const auto nonce : style_nonces)
            add_source(style, "'nonce-" + std::to_string(nonce) + "'");
    }
    std::string out;
    for (const auto& directive : directives) {
        if (!out.empty()) out += "; ";
        out += directive.name;
        for (const auto& source : directive.sources) out += " " + source;
    }
    return out;
}

ServedFile serve(const EmbeddedAssets& assets, std::string_view request_path,
                 std::string_view policy, const NonceSource& nonces) {
    const std::string key = "/" + resolve_path(assets, request_path);
    ServedFile served;
    const EmbeddedFile* file = find_file(assets, key);
    auto body = file ? decompress(*file) : std::nullopt;
    if (!body) {
        // A 404 needs index.html itself to be absent from the table, since unknown paths resolve
        // to it.
        served.status = file ? 500 : 404;
        served.content_type = "text/plain";
        return served;
    }
    served.content_type = content_type_of(key);
    // The resolved key decides, not the request: "/about" served from "/about.html" is a page too.
    if (key.ends_with(".html")) {
        std::vector<std::uint64_t> used;
        std::string page;
        page.reserve(body->size());
        // A view into the body, so the body may be replaced only after the last piece has been
        // copied out.
        std::string_view rest = *body;
        for (auto at = rest.find(kStyleNoncePlaceholder); at != std::string_view::npos;
             at = rest.find(kStyleNoncePlaceholder)) {
            used.push_back(nonces());
            page.append(rest.substr(0, at));
            page += std::to_string(used.back());
            rest.remove_prefix(at + kStyleNoncePlaceholder.size());
        }
        page.append(rest);
        *body = std::move(page);
        served.security_policy = extend_policy(policy, assets.script_sources, used);
    }
    served.body = std::move(*body);
    return served;
}

}  // namespace app_context
