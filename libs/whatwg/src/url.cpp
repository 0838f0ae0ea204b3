// The basic URL parser (without state override), the URL serializer and
// the URL API getters.
#include "whatwg/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "host.hpp"
#include "percent_encode.hpp"

namespace whatwg {
namespace {

using detail::append_encoded;
using detail::ascii_lower;
using detail::EncodeSet;
using detail::is_ascii_alnum;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

// Input bytes are widened through unsigned char to 0..255, so -1 cannot be mistaken for one of
// them.
constexpr int eof = -1;

// Asked once per code unit of the input, so it looks at the length first.
bool is_special_scheme(std::string_view scheme) {
    switch (scheme.size()) {
        case 2:
            return scheme == "ws";
        case 3:
            return scheme == "wss" || scheme == "ftp";
        case 4:
            return scheme == "http" || scheme == "file";
        case 5:
            return scheme == "https";
        default:
            return false;
    }
}

// Bytes that end a run the authority and host states may copy whole.
struct ByteSet {
    std::array<bool, 256> has{};
    constexpr explicit ByteSet(std::string_view bytes) {
        for (char c : bytes) has[static_cast<unsigned char>(c)] = true;
    }
};
// The backslash stops a run for any scheme, although it ends a component only in special ones.
// Elsewhere the state appends it as an ordinary byte and starts a new run behind it.
constexpr ByteSet authority_stops("@/?#\\");
constexpr ByteSet host_stops(":[]/?#\\");

// Length of the run from `from` holding no byte of `stops`: long hosts are
// copied in one go instead of one code unit per turn of the state machine.
std::ptrdiff_t plain_run(std::string_view input, std::ptrdiff_t from, const ByteSet& stops) {
    // `from` may equal the input size, when the byte just consumed was the last one; the run is
    // then 0.
    auto i = static_cast<std::size_t>(from);
    while (i < input.size() && !stops.has[static_cast<unsigned char>(input[i])]) ++i;
    return static_cast<std::ptrdiff_t>(i) - from;
}

// "file" is special but has no default port, so it gets nullopt like an unknown scheme.
std::optional<std::uint16_t> default_port_of(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// The dot tests run on segments that are already percent-encoded. That works because neither '.'
// nor '%' is in the path set, so "%2E" arrives as it was typed.
bool is_single_dot_segment(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Accepts "C|" as well as "C:". The '|' is not in the path encode set, so it is still a plain '|'
// when the path state tests its buffer.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// The letter pair counts only when the input ends there or a separator follows: "C:/x" matches,
// "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    return s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 &&
        is_normalized_windows_drive_letter(url.path[0])) {
        return;
    }
    if (!url.path.empty()) url.path.pop_back();
}

// Strips leading and trailing C0 controls and spaces; drops tabs and newlines.
std::string preprocess(std::string_view input) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // at either end would be stripped.
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    std::size_t start = 0;
    // Copies the stretches between dropped characters instead of single bytes. The append after
    // the loop adds the last stretch, which is the whole input when nothing was dropped.
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '\t' || input[i] == '\n' || input[i] == '\r') {
            out.append(input.substr(start, i - start));
            start = i + 1;
        }
    }
    out.append(input.substr(start));
    return out;
}

// States of the machine in parse(). A state either consumes the current code unit or steps the
// pointer back, so that the loop's increment presents the same unit to the next state.
enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// An opaque path is one string held in path[0]. Otherwise a slash goes before each segment, so
// {"a", ""} gives "/a/" and an empty list gives "".
std::string path_string(const Url& url) {
    if (url.opaque_path) return url.path.empty() ? std::string() : url.path[0];
    std::string out;
    for (const auto& segment : url.path) {
        out += '/';
        out += segment;
    }
    return out;
}

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> Url::default_port() const { return default_port_of(scheme); }

std::string Url::href(bool exclude_fragment) const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (has_credentials()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += '@';
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        // Keeps "//" at the start of the path from reading as an authority.
        out += "/.";
    }
    out += path_string(*this);
    // Present but empty differs from absent here: an empty query still writes its "?", and an
    // empty fragment its "#". search() and hash() return an empty string in both cases.
    if (query) out += "?" + *query;
    if (!exclude_fragment && fragment) out += "#" + *fragment;
    return out;
}

std::string Url::origin() const {
    if (scheme == "blob") {
        const auto inner = parse(path_string(*this));
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
        return "null";
    }
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
        scheme == "ftp") {
        return scheme + "://" + host_port();
    }
    // Other schemes, "file" among them, have an opaque origin, written as the string "null".
    return "null";
}

std::string Url::protocol() const { return scheme + ":"; }

// The port appears only if it is stored, and the parser does not store a scheme's default port.
std::string Url::host_port() const {
    if (!host) return {};
    if (!port) return *host;
    return *host + ":" + std::to_string(*port);
}

std::string Url::hostname() const { return host.value_or(std::string()); }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::pathname() const { return path_string(*this); }

std::string Url::search() const {
    if (!query || query->empty()) return {};
    return "?" + *query;
}

std::string Url::hash() const {
    if (!fragment || fragment->empty()) return {};
    return "#" + *fragment;
}

// Runs the state machine over the cleaned input and fills `url` as it goes; a failure discards the
// partial result. `base` may be null: the states that read it unchecked, relative and
// relative_slash, are entered only after a test that it is there.
std::expected<Url, ParseError> parse(std::string_view raw_input, const Url* base) {
    const auto failure = std::unexpected(ParseError::failure);
    const std::string input = preprocess(raw_input);
    const auto n = static_cast<std::ptrdiff_t>(input.size());

    Url url;
    State state = State::scheme_start;
    // Collects the current piece: scheme, credentials, host, port digits, path segment or query.
    // Each state must leave it empty for the next one, except where file_host hands a drive letter
    // to the path state.
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;

    // The code unit after the pointer, or eof.
    auto next = [&](std::ptrdiff_t p) -> int {
        return p + 1 < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(p + 1)]) : eof;
    };

    // The pointer is signed because it can drop to -1 when a state steps back from the first code
    // unit. The loop has no condition because the states also need a turn at p == n, with c ==
    // eof, to finish what is in the buffer.
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = p < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(p)]) : eof;
        // Taken at the start of the turn, so it is out of date in a state that sets url.scheme
        // itself. Those places call url.is_special() again.
        const bool special = url.is_special();
        // Ends the authority, host, port and path components.
        const bool component_end =
            c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\');

        switch (state) {
            case State::scheme_start:
                if (is_ascii_alpha(c)) {
                    buffer += ascii_lower(static_cast<char>(c));
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --p;
                }
                break;

            case State::scheme:
                if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
                    buffer += ascii_lower(static_cast<char>(c));
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::file;
                    } else if (url.is_special() && base && base->scheme == url.scheme) {
                        state = State::special_relative_or_authority;
                    } else if (url.is_special()) {
                        state = State::special_authority_slashes;
                    } else if (next(p) == '/') {
                        state = State::path_or_authority;
                        ++p;
                    } else {
                        url.opaque_path = true;
                        // The opaque_path state appends to path[0], so that element must exist
                        // first.
                        url.path.assign(1, std::string());
                        state = State::opaque_path;
                    }
                } else {
                    buffer.clear();
                    state = State::no_scheme;
                    // Reached for input such as "a/b", which looks like a scheme until the slash,
                    // and at the end of input without a colon. The loop's increment brings the
                    // pointer to 0, and no_scheme then reads the input from its start.
                    p = -1;  // start over from the first code point
                }
                break;

            case State::no_scheme:
                // Without a scheme the input needs a base, and a base with an opaque path can take
                // nothing but a fragment.
                if (!base || (base->opaque_path && c != '#')) return failure;
                if (base->opaque_path) {
                    url.scheme = base->scheme;
                    url.path = base->path;
                    url.opaque_path = true;
                    url.query = base->query;
                    url.fragment = std::string();
                    state = State::fragment;
                } else if (base->scheme != "file") {
                    state = State::relative;
                    --p;
                } else {
                    state = State::file;
                    --p;
                }
                break;

            case State::special_relative_or_authority:
                if (c == '/' && next(p) == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::relative;
                    --p;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::relative:
                url.scheme = base->scheme;
                // The scheme was copied from the base in this same turn, so `special` still
                // describes the empty scheme and cannot be used.
                if (c == '/' || (url.is_special() && c == '\\')) {
                    state = State::relative_slash;
                } else {
                    // Everything but the fragment is taken over first, and the branches below then
                    // replace parts of it. At the end of input nothing is replaced, so an empty
                    // reference gives the base without its fragment.
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        // The query state dereferences the optional, so it must hold a string
                        // before that state runs. The fragment is set up the same way for its
                        // state.
                        url.query = std::string();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::fragment;
                    } else if (c != eof) {
                        url.query.reset();
                        // Removes the last segment of the base, which the reference replaces: "c"
                        // against "/a/b" gives "/a/c".
                        shorten_path(url);
                        state = State::path;
                        --p;
                    }
                }
                break;

            case State::relative_slash:
                if (special && (c == '/' || c == '\\')) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = State::authority;
                } else {
                    // A single slash keeps the base's authority but not its path, which stays
                    // empty here and is built anew from the input.
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = State::path;
                    --p;
                }
                break;

            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                if (c == '/' && next(p) == '/')
                    ++p;
                else
                    --p;
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --p;
                }
                break;

            case State::authority:
                if (c == '@') {
                    // A second '@' shows that the previous one belonged to the credentials, so it
                    // is put back in encoded form: "a@b@h" gives the user name "a%40b" and the
                    // host "h". The '%' is not encoded again below.
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char ch : buffer) {
                        // Only the first ':' separates user name and password. Later ones are data
                        // and get encoded, so "u:p:q@h" has the password "p%3Aq".
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password : url.username,
                                       static_cast<unsigned char>(ch), EncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (component_end) {
                    if (at_sign_seen && buffer.empty()) return failure;
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer += static_cast<char>(c);
                    const auto run = plain_run(input, p + 1, authority_stops);
                    buffer.append(input, static_cast<std::size_t>(p + 1),
                                  static_cast<std::size_t>(run));
                    // Leaves p on the last byte copied, so the loop's increment moves to the stop
                    // byte or the end.
                    p += run;
                }
                break;

            case State::host:
                // Inside brackets a colon is part of an IPv6 address: in "[::1]:80" only the last
                // one starts the port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return failure;
                    auto host = detail::parse_host(buffer, !special);
                    if (!host) return failure;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::port;
                } else if (component_end) {
                    // Lets path_start see the delimiter. At the end of input this also puts p
                    // below n, so the loop goes round once more and path_start gets its turn with
                    // eof.
                    --p;
                    // Only special schemes refuse an empty host at this point; for the others
                    // parse_host decides.
                    if (special && buffer.empty()) return failure;
                    auto host = detail::parse_host(buffer, !special);
                    if (!host) return failure;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::path_start;
                } else if (c == '[' || c == ']') {
                    inside_brackets = c == '[';
                    buffer += static_cast<char>(c);
                } else {
                    buffer += static_cast<char>(c);
                    const auto run = plain_run(input, p + 1, host_stops);
                    buffer.append(input, static_cast<std::size_t>(p + 1),
                                  static_cast<std::size_t>(run));
                    p += run;
                }
                break;

            case State::port:
                if (is_ascii_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (component_end) {
                    // A colon without digits is accepted and leaves the port unset.
                    if (!buffer.empty()) {
                        std::uint32_t value = 0;
                        for (char d : buffer) {
                            value = value * 10 + static_cast<std::uint32_t>(d - '0');
                            // Checking after each digit keeps `value` at 655359 or less, so it
                            // cannot overflow however many digits follow. Leading zeros do no
                            // harm: "0080" is 80.
                            if (value > 65535) return failure;
                        }
                        const auto port = static_cast<std::uint16_t>(value);
                        if (port == url.default_port())
                            url.port.reset();
                        else
                            url.port = port;
                        buffer.clear();
                    }
                    state = State::path_start;
                    --p;
                } else {
                    return failure;
                }
                break;

            case State::file:
                // Also entered from no_scheme, when only the base says this is a file URL, so the
                // scheme is set here. The empty host stands unless the base or file_host supplies
                // one.
                url.scheme = "file";
                url.host = std::string();
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base && base->scheme == "file") {
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = std::string();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::fragment;
                    } else if (c != eof) {
                        url.query.reset();
                        if (!starts_with_windows_drive_letter(
                                std::string_view(input).substr(static_cast<std::size_t>(p)))) {
                            shorten_path(url);
                        } else {
                            url.path.clear();
                        }
                        state = State::path;
                        --p;
                    }
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    if (base && base->scheme == "file") {
                        url.host = base->host;
                        if (!starts_with_windows_drive_letter(
                                std::string_view(input).substr(static_cast<std::size_t>(p))) &&
                            !base->path.empty() &&
                            is_normalized_windows_drive_letter(base->path[0])) {
                            url.path.push_back(base->path[0]);
                        }
                    }
                    state = State::path;
                    --p;
                }
                break;

            case State::file_host:
                if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        // The drive letter stays in the buffer for the path state.
                        state = State::path;
                    } else if (buffer.empty()) {
                        url.host = std::string();
                        state = State::path_start;
                    } else {
                        auto host = detail::parse_host(buffer, !special);
                        if (!host) return failure;
                        if (*host == "localhost") host->clear();
                        url.host = std::move(*host);
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::path_start:
                if (special) {
                    state = State::path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::fragment;
                } else if (c != eof) {
                    state = State::path;
                    if (c != '/') --p;
                }
                break;

            case State::path:
                if (component_end) {
                    const bool slash = c == '/' || (special && c == '\\');
                    if (is_double_dot_segment(buffer)) {
                        shorten_path(url);
                        // A dot segment at the end leaves an empty last segment, so "/a/b/.."
                        // becomes "/a/" and "/a/b/." becomes "/a/b/". When a slash follows, the
                        // text after it supplies the next segment.
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot_segment(buffer)) {
                        if (!slash) url.path.emplace_back();
                    } else {
                        if (url.scheme == "file" && url.path.empty() &&
                            is_windows_drive_letter(buffer)) {
                            buffer[1] = ':';
                        }
                        url.path.push_back(std::move(buffer));
                    }
                    // A moved-from string has an unspecified value, and dot segments were not
                    // moved at all, so clear it before the next segment.
                    buffer.clear();
                    if (c == '?') {
                        url.query = std::string();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::fragment;
                    }
                } else {
                    append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
                }
                break;

            case State::opaque_path:
                if (c == '?') {
                    url.query = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::fragment;
                } else if (c == ' ') {
                    // A space before "?" or "#" is encoded so that dropping the
                    // query or fragment never leaves a trailing space.
                    const int after = next(p);
                    url.path[0] += (after == '?' || after == '#') ? "%20" : " ";
                } else if (c != eof) {
                    // Opaque paths encode only control characters and bytes above 0x7E; quotes and
                    // angle brackets stay as they are.
                    append_encoded(url.path[0], static_cast<unsigned char>(c),
                                   EncodeSet::c0_control);
                }
                break;

            case State::query:
                if (c == '#' || c == eof) {
                    // The query is collected raw and encoded in one go when it ends. Special
                    // schemes also encode the apostrophe.
                    append_encoded(*url.query, buffer,
                                   special ? EncodeSet::special_query : EncodeSet::query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = std::string();
                        state = State::fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::fragment:
                // A further '#' is neither a delimiter nor in the fragment set, so it is kept as
                // it is.
                if (c != eof)
                    append_encoded(*url.fragment, static_cast<unsigned char>(c),
                                   EncodeSet::fragment);
                break;
        }

        // Tested after the switch so that eof is handled once by the state that is current. A
        // state that stepped back from the end has p == n - 1 here and the loop goes on.
        if (p >= n) break;
    }
    return url;
}

std::expected<Url, ParseError> parse(std::string_view input, std::string_view base) {
    // The base is parsed first and its error is returned even if `input` is absolute. The parsed
    // base lives until the inner call has returned, so passing its address is fine.
    const auto parsed_base = parse(base);
    if (!parsed_base) return std::unexpected(parsed_base.error());
    return parse(input, &*parsed_base);
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // find() returns npos when no '%' is left; the minimum turns that into the end of the
        // input, so the rest is copied and the loop ends.
        const auto percent = std::min(input.find('%', i), input.size());
        out.append(input.substr(i, percent - i));
        i = percent;
        if (i == input.size()) break;
        // Both hex digits must be present, otherwise the '%' is kept as text: "%41%zz" gives
        // "A%zz". Decoded output is not scanned again, so "%2541" gives "%41" and not "A".
        if (i + 2 < input.size() && detail::is_ascii_hex(input[i + 1]) &&
            detail::is_ascii_hex(input[i + 2])) {
            out += static_cast<char>(detail::hex_value(input[i + 1]) * 16 +
                                     detail::hex_value(input[i + 2]));
            i += 2;
        } else {
            out += '%';
        }
    }
    return out;
}

}  // namespace whatwg
