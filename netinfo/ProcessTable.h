#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// Which process holds a socket, and what that process is called, from /proc. The proc root is a
// parameter so that tests can lay out a tree of their own.
namespace netinfo {

inline constexpr const char* kProcRoot = "/proc";

// Socket inode -> id of a process holding it open. Processes whose descriptors this user may not
// read are not seen. Where several processes share a socket (after fork), the lowest id wins.
using SocketOwners = std::unordered_map<std::uint64_t, std::uint32_t>;
SocketOwners FindSocketOwners(const std::string& procRoot = kProcRoot);

// The inode of a descriptor link's text "socket:[12345]"; nothing for anything else.
std::optional<std::uint64_t> SocketInodeOfLink(std::string_view linkText);

// How the connection list names a process: "System" for id 0 (no process holds the socket), else
// the file name of its executable, else its command name, else "PID " and the id when the process
// cannot be inspected (it may have exited).
std::string ProcessNameOf(std::uint32_t processId, const std::string& procRoot = kProcRoot);

}  // namespace netinfo
