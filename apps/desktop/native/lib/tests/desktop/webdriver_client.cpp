/*
 * Drives a WebDriver program over loopback HTTP, with every exchange passing through one blocking
 * request function. The constructor launches the driver and polls its status until it is ready;
 * start_session then stores the id that command puts before each path, and find builds on command
 * through post. Failures come back as values: a transfer that fails leaves status 0, and an
 * element that is not found is an empty optional. The session has to be ended while the driver
 * still runs, which the destructor sees to.
 */
#include "webdriver_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace desktop_tests {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A loopback port nobody listens on now (the driver takes it a moment
// later; a clash shows as a driver that does not come up, and another port
// is tried).
int free_port() {
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
    // socket never listens and is closed before the return, so the driver can bind the same
    // number. 0 means that no port was found.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// libcurl may deliver an answer in several pieces, so each is appended. Returning a count other
// than the one given would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

}  // namespace

// A WebDriver error reads like "HTTP 404: no such element (details)"; any other value is dumped as
// JSON after the status.
std::string Reply::describe() const {
    if (status == 0) return "no answer in time";
    std::string text = "HTTP " + std::to_string(status);
    if (value.is_object() && value.contains("error"))
        text += ": " + value.value("error", "") + " (" + value.value("message", "") + ")";
    else
        text += ": " + value.dump();
    return text;
}

// Each of the three attempts takes a new port and gets about ten seconds. The process of a last
// failed attempt is kept, so output() can still show what it printed.
WebDriver::WebDriver(const std::string& driver) {
    for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
        const int port = free_port();
        // A failed port search uses up an attempt too.
        if (port == 0) continue;
        origin_ = "http://127.0.0.1:" + std::to_string(port);
        test_support::ChildProcess::Options options;
        options.own_process_group = true;
        process_ = std::make_unique<test_support::ChildProcess>(
            std::vector<std::string>{driver, "--port=" + std::to_string(port)}, options);
        const auto until = std::chrono::steady_clock::now() + 10s;
        // A zero wait only asks whether the driver has exited, which ends the attempt early
        // instead of polling a dead process.
        while (std::chrono::steady_clock::now() < until && !process_->wait_exit(0ms)) {
            const auto status = request("GET", "/status", std::nullopt, 2s);
            if (status.ok() && status.value.value("ready", false)) {
                running_ = true;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
}

WebDriver::~WebDriver() {
    // Members are destroyed after this body, so the driver process is still there to take the
    // DELETE.
    if (running_) end_session();
}

std::vector<std::string> WebDriver::output() const {
    return process_ ? process_->lines() : std::vector<std::string>{};
}

Reply WebDriver::start_session(const json& always_match, std::chrono::milliseconds limit) {
    auto reply =
        request("POST", "/session", json{{"capabilities", {{"alwaysMatch", always_match}}}}, limit);
    // A failed start leaves the stored id as it was.
    if (reply.ok()) session_ = reply.value.value("sessionId", "");
    return reply;
}

void WebDriver::end_session() {
    if (session_.empty()) return;
    // The driver then kills the program it launched; an error here (the
    // window stays, as closing only hides it) changes nothing of that.
    request("DELETE", "/session/" + session_, std::nullopt, 10s);
    // Cleared whatever the answer was, so a later call, such as the destructor's, returns at once.
    session_.clear();
}

Reply WebDriver::command(std::string_view method, const std::string& path,
                         const std::optional<json>& body, std::chrono::milliseconds limit) {
    return request(method, "/session/" + session_ + path, body, limit);
}

std::optional<std::string> WebDriver::find(const std::string& selector,
                                           const std::optional<std::string>& from) {
    // "//button" and "(//a)[2]" go out as XPath, "#save" as a CSS selector.
    const bool xpath = selector.starts_with('/') || selector.starts_with('(');
    const json query{{"using", xpath ? "xpath" : "css selector"}, {"value", selector}};
    const auto reply = post(from ? "/element/" + *from + "/element" : "/element", query);
    // A timeout or a driver error gives the same empty result as a selector without a match.
    if (!reply.ok() || !reply.value.is_object()) return std::nullopt;
    const auto found = reply.value.find(kElementKey);
    if (found == reply.value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

Reply WebDriver::request(std::string_view method, const std::string& path,
                         const std::optional<json>& body, std::chrono::milliseconds limit) {
    Reply reply;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return reply;
    const std::string url = origin_ + path;
    const std::string method_text(method);
    // libcurl does not copy the POSTFIELDS data, so this string must live until the transfer is
    // over.
    const std::string payload = body ? body->dump() : std::string();
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Sets the verb by name, whether or not a body is sent; setting POSTFIELDS alone would make
    // every request with a body a POST.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The tests point the proxy variables at a refused port: the driver is
    // reached directly.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        // Parsing without exceptions gives a discarded value for text that is not JSON; that is no
        // object, so the raw text becomes the value.
        const auto parsed = json::parse(answer, nullptr, false);
        if (parsed.is_object() && parsed.contains("value"))
            reply.value = parsed["value"];
        else
            reply.value = answer;
    }
    // The transfer reads this list, so it is freed only once the transfer has ended.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

std::optional<std::string> decode_base64(std::string_view text) {
    // Four characters hold at most three bytes, and the extra three cover an incomplete last
    // group: 8 characters get 9 bytes of room for at most 6. The real length is cut to size below.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // Line breaks are skipped. With no end pointer passed, libsodium fails on text it cannot read
    // to its end, instead of returning the part before it.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), "\r\n", &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

}  // namespace desktop_tests
