#pragma once

// Small helpers for the control socket's Unix-domain addresses and peers,
// shared by the agent's side and the client, and the record that tells the
// client where the running agent's socket is.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/unique_fd.hpp"

namespace agent_app {

// The address of a socket file at `path`, whatever its length. A path that
// fits sun_path (107 bytes) is used as it is. A longer one (a deep
// XDG_RUNTIME_DIR, a long home) is reached through an open descriptor of its
// directory, "/proc/self/fd/N/<name>", which the kernel resolves like the
// real path; `dir` keeps that descriptor open until the bind or connect.
struct UnixAddress {
  sockaddr_un address{};
  agent_core::UniqueFd dir;
};
std::expected<UnixAddress, std::string> unix_address(const std::filesystem::path& path);

// The process at the other end of a connected socket.
std::optional<ucred> peer_of(int fd);

// What the running agent records beside its lock: its process, and its
// socket (empty when it runs without one).
struct SocketRecord {
  pid_t pid = 0;
  std::filesystem::path socket;
};

// Writes the record into `path` atomically (a private temporary file made
// with mkstemp, then renamed), mode 0600.
std::expected<void, std::string> write_socket_record(const std::filesystem::path& path, const SocketRecord& record);
// Reads it; nothing when there is none, or it is not a plain file of this
// user, or it does not read.
std::optional<SocketRecord> read_socket_record(const std::filesystem::path& path);

}  // namespace agent_app
