// The browser integration's endpoint on Linux: a Unix domain socket in the
// user's own runtime folder. The folder must belong to this user and be
// 0700, the socket is 0600, and every peer's user id can be read, so no
// other local user can serve the name or talk to it.
//
// Every call here is synchronous and short; none blocks on a peer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

struct UserSocketError {
    std::string text;  // one English clause, with the system's description where one applies
};

// The effective user's id.
std::uint32_t effective_uid();

// The effective user's account name from the user database; nothing when
// the user has no entry.
std::optional<std::string> account_name();

// `folder` is a folder (not a link) owned by the effective user with mode
// 0700 exactly; otherwise why not.
std::expected<void, UserSocketError> check_private_folder(const std::filesystem::path& folder);

// A listening socket at a path, and the entry it created there.
struct BoundSocket {
    int fd = -1;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Checks the folder of `path` (check_private_folder), then creates a
// listening stream socket at `path` with mode 0600. An entry already at
// `path` is replaced only when it is a socket of this user that refuses a
// connection (left behind by a process that ended); a socket that accepts
// one is served by a live process and is never taken over.
std::expected<BoundSocket, UserSocketError> bind_private_socket(const std::filesystem::path& path,
                                                                int backlog);

// Removes `path` when it is still the entry `socket` created; closes
// nothing.
void remove_bound_socket(const std::filesystem::path& path, const BoundSocket& socket);

// The user id of the process at the other end of a connected local
// socket, as the kernel recorded it at connect.
std::optional<std::uint32_t> peer_uid(int fd);

// Keeps `fd` from a program this process starts (an accepted socket is
// not created that way).
void close_on_exec(int fd);

// Closes a socket this layer handed out that nobody else took over.
void close_socket(int fd);

}  // namespace platform
