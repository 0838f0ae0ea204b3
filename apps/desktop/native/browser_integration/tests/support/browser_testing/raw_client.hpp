// A client of the browser-integration endpoint written for the tests
// alone: plain blocking socket calls and frames built byte by byte, so a
// fault in the product's frame code cannot hide behind the same code here.
#pragma once

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace browser_testing {

// The endpoint this user's application serves in `runtime_folder`, worked
// out here from the account name.
inline std::filesystem::path endpoint_in(const std::filesystem::path& runtime_folder) {
    const passwd* entry = ::getpwuid(::geteuid());
    std::string user;
    for (const char* p = entry ? entry->pw_name : ""; *p; ++p) {
        const char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-')
            user.push_back(c);
    }
    return runtime_folder / ("TavrineDownload." + user + ".browser");
}

inline std::string frame(const std::string& payload) {
    std::string out;
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    return out + payload;
}

inline std::string length_only(std::uint32_t length) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    return out;
}

// What the application did with a connection.
struct Outcome {
    bool replied = false;            // a whole reply frame came
    std::string reply;               // its payload
    bool closed_unanswered = false;  // the end of the stream came with no byte at all
    bool timed_out = false;          // neither within the wait
    std::size_t stray_bytes = 0;     // bytes that were no whole frame
};

class RawClient {
  public:
    // Connects, or leaves `error` set (errno).
    explicit RawClient(const std::filesystem::path& endpoint) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", endpoint.c_str());
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            error = errno;
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(RawClient&& other) noexcept : error(other.error), fd_(other.fd_) { other.fd_ = -1; }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }

    // Whether every byte went out.
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    void end_sending() { ::shutdown(fd_, SHUT_WR); }

    // Reads until a whole frame, the end of the stream, or `wait`.
    Outcome receive(std::chrono::milliseconds wait = std::chrono::seconds(15)) {
        Outcome outcome;
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (bytes.size() >= 4) {
                std::uint32_t length = 0;
                for (int i = 0; i < 4; ++i)
                    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]))
                              << (8 * i);
                if (bytes.size() >= 4 + static_cast<std::size_t>(length)) {
                    outcome.replied = true;
                    outcome.reply = bytes.substr(4, length);
                    return outcome;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
            if (ready <= 0) {
                if (std::chrono::steady_clock::now() < deadline) continue;
                outcome.timed_out = true;
                outcome.stray_bytes = bytes.size();
                return outcome;
            }
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                outcome.closed_unanswered = bytes.empty();
                outcome.stray_bytes = bytes.size();
                return outcome;
            }
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Sends `bytes` and reads what comes back.
    Outcome exchange(const std::string& bytes,
                     std::chrono::milliseconds wait = std::chrono::seconds(15)) {
        if (!send(bytes)) return Outcome{false, {}, true, false, 0};
        return receive(wait);
    }

    int error = 0;

  private:
    int fd_ = -1;
};

}  // namespace browser_testing
