/*
 * Binds a Unix stream socket meant for the current user alone, and offers the checks and clean-up
 * around it. bind_private_socket first requires a private folder, then binds, replaces a socket
 * file left by a process that ended, narrows the mode and only then listens. The device and inode
 * it returns identify the socket file, and remove_bound_socket compares them before it deletes
 * anything.
 */
#include "platform/user_socket.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace platform {

namespace {

UserSocketError failure(std::string what, int err) {
    return UserSocketError{what + ": " + std::strerror(err)};
}

// The mask keeps the permission bits plus setuid, setgid and sticky, so a folder with mode 755 is
// shown as "0755".
std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
    const std::string& text = path.native();
    // One byte must remain for the terminator, which the memset below supplies: a 108-byte
    // sun_path takes at most 107 characters.
    if (text.empty() || text.size() >= sizeof(address.sun_path)) return false;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.data(), text.size());
    return true;
}

// Whether a live process accepts connections at `address`: a socket whose
// owner ended refuses the connect; a busy backlog still counts as live.
enum class Probe { Refused, Live, Failed };
Probe probe(const sockaddr_un& address, int& err) {
    // Non-blocking, so that a listener with a full backlog cannot hold up the check.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = errno;
        return Probe::Failed;
    }
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // errno is kept before the close, which may change it.
    err = rc == 0 ? 0 : errno;
    ::close(fd);
    if (rc == 0 || err == EAGAIN || err == EINPROGRESS) return Probe::Live;
    if (err == ECONNREFUSED) return Probe::Refused;
    return Probe::Failed;
}

}  // namespace

std::uint32_t effective_uid() { return ::geteuid(); }

// Asks the user database with a buffer that doubles on ERANGE until it reaches 1 MiB: from 16384
// bytes that is six doublings. After that, as for an unknown user, the result is empty.
std::optional<std::string> account_name() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
        // pw_name points into the buffer, so the name is copied out before that goes away.
        return std::string(found->pw_name);
    }
}

std::expected<void, UserSocketError> check_private_folder(const std::filesystem::path& folder) {
    struct stat info {};
    // lstat looks at the entry itself: a symbolic link to a folder fails the next test.
    if (::lstat(folder.c_str(), &info) != 0)
        return std::unexpected(failure("the runtime folder cannot be used", errno));
    if (!S_ISDIR(info.st_mode))
        return std::unexpected(UserSocketError{"the runtime folder is not a folder"});
    if (info.st_uid != ::geteuid())
        return std::unexpected(UserSocketError{"the runtime folder belongs to another user"});
    // The match is exact. A narrower mode such as 0500 is turned down like a wider one, and so is
    // 0700 with the sticky bit added.
    if ((info.st_mode & 07777) != 0700)
        return std::unexpected(UserSocketError{"the runtime folder has mode " +
                                               octal_mode(info.st_mode) + ", not 0700"});
    return {};
}

std::expected<BoundSocket, UserSocketError> bind_private_socket(const std::filesystem::path& path,
                                                                int backlog) {
    // This comes first because the later steps work by name: in a 0700 folder other ordinary users
    // cannot create or swap entries between them.
    if (auto folder = check_private_folder(path.parent_path()); !folder)
        return std::unexpected(std::move(folder.error()));
    sockaddr_un address{};
    if (!fill_address(path, address))
        return std::unexpected(UserSocketError{"the endpoint path is too long for a socket"});

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(failure("the socket cannot be created", errno));
    // From here on the descriptor is open, so the error returns below all go through this helper.
    // Its argument is built before the close, while errno still holds the cause.
    auto fail = [fd](UserSocketError error) {
        ::close(fd);
        return std::unexpected(std::move(error));
    };
    // Linux gives the new entry the socket's own mode less the umask: it is
    // never wider than 0600, even before the chmod below.
    (void)::fchmod(fd, 0600);

    auto bind_once = [&] {
        // The error is returned as a value, so that later calls cannot overwrite it.
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0
                                                                                            : errno;
    };
    int err = bind_once();
    if (err == EADDRINUSE) {
        struct stat existing {};
        if (::lstat(path.c_str(), &existing) != 0)
            return fail(failure("the endpoint cannot be bound", errno));
        if (!S_ISSOCK(existing.st_mode))
            return fail(UserSocketError{"the endpoint name is taken by something not a socket"});
        if (existing.st_uid != ::geteuid())
            return fail(UserSocketError{"the endpoint name is taken by another user's socket"});
        int probe_err = 0;
        switch (probe(address, probe_err)) {
            case Probe::Live:
                return fail(UserSocketError{"another process serves the endpoint"});
            case Probe::Failed:
                return fail(failure("the endpoint's existing socket cannot be checked", probe_err));
            case Probe::Refused:
                break;
        }
        // Nobody serves it: the socket was left behind by a process that ended.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return fail(failure("the stale endpoint cannot be removed", errno));
        // Tried once more and no further: if another process took the name meanwhile, the caller
        // gets the error.
        err = bind_once();
    }
    if (err != 0) return fail(failure("the endpoint cannot be bound", err));

    struct stat bound {};
    // This happens before listen, and until then connects are refused, so no client gets in while
    // the mode is being settled.
    if (::lstat(path.c_str(), &bound) != 0 || !S_ISSOCK(bound.st_mode) ||
        ::chmod(path.c_str(), 0600) != 0) {
        const int saved = errno;
        ::unlink(path.c_str());
        return fail(failure("the endpoint cannot be made private", saved));
    }
    if (::listen(fd, backlog) != 0) {
        // Kept because the unlink may set errno itself.
        const int saved = errno;
        ::unlink(path.c_str());
        return fail(failure("the endpoint cannot listen", saved));
    }
    // The descriptor passes to the caller, who has to close it.
    return BoundSocket{fd, static_cast<std::uint64_t>(bound.st_dev),
                       static_cast<std::uint64_t>(bound.st_ino)};
}

// Leaves the name alone if it now leads to a different file, such as a socket that another process
// bound later. The descriptor is not closed here.
void remove_bound_socket(const std::filesystem::path& path, const BoundSocket& socket) {
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0) return;
    if (static_cast<std::uint64_t>(now.st_dev) != socket.device ||
        static_cast<std::uint64_t>(now.st_ino) != socket.inode)
        return;
    ::unlink(path.c_str());
}

std::optional<std::uint32_t> peer_uid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel records these credentials itself, at the time of the connect for an accepted
    // socket; the peer does not send them.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

void close_on_exec(int fd) {
    // The present flags are read first so that the others survive; if that fails, nothing is
    // changed.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void close_socket(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace platform
