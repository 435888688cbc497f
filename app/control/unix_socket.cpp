/*
 * Builds socket addresses, asks the kernel who is at the other end of a connection, and keeps a
 * small record file naming the agent's process and socket. The record is text: the pid, a newline,
 * then the socket path up to the end of the file. The writer and the reader must agree on that
 * layout. Failures come back as values, with an error text or as nothing.
 */
#include "app/control/unix_socket.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "core/text.hpp"

namespace agent_app {

namespace fs = std::filesystem;

namespace {

// Strictly less, so the terminating NUL has room too.
bool fits(const std::string& text, const sockaddr_un& address) { return text.size() < sizeof address.sun_path; }

}  // namespace

std::expected<UnixAddress, std::string> unix_address(const fs::path& path) {
  UnixAddress out;
  out.address.sun_family = AF_UNIX;
  std::string text = path.native();
  if (!fits(text, out.address)) {
    const fs::path dir = path.parent_path();
    out.dir.reset(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.dir) {
      return std::unexpected("cannot open " + dir.string() + " (" + agent_core::system_error_text(errno) + ")");
    }
    // Only the file name still counts towards the limit, so this fails just for a very long name.
    text = "/proc/self/fd/" + std::to_string(out.dir.get()) + "/" + path.filename().string();
    if (!fits(text, out.address)) return std::unexpected("the socket path " + path.string() + " is too long");
  }
  std::memcpy(out.address.sun_path, text.c_str(), text.size() + 1);
  return out;
}

std::optional<ucred> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

std::expected<void, std::string> write_socket_record(const fs::path& path, const SocketRecord& record) {
  const std::string text = std::to_string(record.pid) + "\n" + record.socket.native();
  // In the target's own directory, because rename cannot cross file systems.
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  agent_core::UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return std::unexpected("cannot write " + path.string() + " (" + agent_core::system_error_text(errno) + ")");
  // Takes the error as an argument, so the unlink cannot overwrite errno before the message is
  // built.
  const auto fail = [&](int err) {
    ::unlink(tmpl.c_str());
    return std::unexpected("cannot write " + path.string() + " (" + agent_core::system_error_text(err) + ")");
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // mkstemp makes the file 0600 whatever the umask; no sync: the record only
  // matters while this process runs.
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

std::optional<SocketRecord> read_socket_record(const fs::path& path) {
  // O_NOFOLLOW refuses a symlink as the last component; O_NONBLOCK keeps the open from hanging on
  // a FIFO, which the check below then turns away.
  const agent_core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || st.st_size > 8192) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  const auto newline = text.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  SocketRecord record;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + newline, record.pid);
  // The whole first line must be a positive number: "12x" stops at the x and is refused, as is
  // "0".
  if (ec != std::errc() || end != text.data() + newline || record.pid <= 0) return std::nullopt;
  record.socket = text.substr(newline + 1);
  // An empty path is valid (an agent without a socket); a relative one would depend on the
  // reader's working directory.
  if (!record.socket.empty() && !record.socket.is_absolute()) return std::nullopt;
  return record;
}

}  // namespace agent_app
