/*
 * Probes whether a display server accepts a connection before the window path starts the toolkit.
 * display_problem reads the arguments and the environment. x_display_answers turns DISPLAY into a
 * Unix socket or a TCP address, and wayland_display_answers finds the compositor's socket. Both
 * end in connected, which makes one connection attempt and closes the descriptor whatever the
 * outcome.
 */
#include "app/platform/display_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace talvex::platform {
namespace {

// A remote X server that does not answer must not hold the start for long.
constexpr int kConnectTimeoutMs = 3000;

// An unset variable and an empty one read the same, so callers test only for empty.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Whether a connect on `fd` completes in time; closes `fd`.
bool connected(int fd, const sockaddr* address, socklen_t length) {
  // The non-blocking TCP sockets from tcp_answers return EINPROGRESS here. poll then waits up to
  // kConnectTimeoutMs for the socket to become writable, and SO_ERROR says whether the connect
  // succeeded; a timeout counts as no answer.
  bool ok = ::connect(fd, address, length) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    ok = ::poll(&p, 1, kConnectTimeoutMs) == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ::close(fd);
  return ok;
}

// `abstract`: in Linux's abstract namespace, where X servers listen besides the file system.
bool unix_socket_answers(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name starts with a zero byte, which the zero-initialised address already holds, so
  // the path is copied one byte in. The size check keeps room for that byte and for a terminator
  // after a file path.
  const std::size_t offset = abstract ? 1 : 0;
  if (path.empty() || path.size() + offset >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The length covers the name without a terminator, since in the abstract namespace every byte
  // counts. For /tmp/.X11-unix/X1 that is the header plus 1 plus 17.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  return connected(fd, reinterpret_cast<const sockaddr*>(&address), length);
}

bool tcp_answers(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A host or port that does not resolve counts as no answer.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  // Each resolved address is tried in turn until one connects, so a host with both IPv6 and IPv4
  // addresses answers if either does.
  for (addrinfo* a = found; a && !ok; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) ok = connected(fd, a->ai_addr, a->ai_addrlen);
  }
  ::freeaddrinfo(found);
  return ok;
}

// DISPLAY is [host]:number[.screen]; no host (or "unix") is this machine's socket.
bool x_display_answers(const std::string& display) {
  // rfind takes the last colon, so an IPv6 host such as ::1:0 keeps its colons in the host part.
  const std::size_t colon = display.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = display.substr(0, colon);
  const std::string rest = display.substr(colon + 1);
  // The screen after a dot is dropped: for remote:2.1 the host is remote and the number is 2. Any
  // non-digit, as in :x, means no answer.
  const std::string number = rest.substr(0, rest.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
  // A launchd-style path names the socket itself.
  if (!host.empty() && host.front() == '/') return unix_socket_answers(display, false);
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + number;
    // For :1, the name /tmp/.X11-unix/X1 is tried in the abstract namespace first, then as a file.
    return unix_socket_answers(path, true) || unix_socket_answers(path, false);
  }
  // Display numbers past the port range name no server.
  if (number.size() > 5 || std::stoi(number) > 65535 - 6000) return false;
  // X servers on TCP listen at 6000 plus the display number, so remote:2 is tried on port 6002.
  // The check above rejects numbers over 59535, whose port would pass 65535.
  return tcp_answers(host, 6000 + std::stoi(number));
}

bool wayland_display_answers(const std::string& name) {
  // A name starting with a slash is an absolute socket path; otherwise it lies in XDG_RUNTIME_DIR,
  // so wayland-0 becomes $XDG_RUNTIME_DIR/wayland-0. Without that folder there is no answer.
  // Callers pass only non-empty names.
  if (name.front() == '/') return unix_socket_answers(name, false);
  const std::string runtime = env("XDG_RUNTIME_DIR");
  return !runtime.empty() && unix_socket_answers(runtime + "/" + name, false);
}

}  // namespace

std::string display_problem(int argc, char** argv) {
  // Any explicit platform choice skips the probe and leaves the decision to the toolkit.
  // starts_with also accepts arguments such as -platformtheme.
  if (!env("QT_QPA_PLATFORM").empty()) return {};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("-platform") || arg == "-display") return {};
  }
  const std::string x = env("DISPLAY");
  const std::string wayland = env("WAYLAND_DISPLAY");
  if (x.empty() && wayland.empty())
    return "no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset)";
  // One answering display is enough, so a dead DISPLAY next to a live Wayland socket still lets
  // the window open.
  if ((!x.empty() && x_display_answers(x)) ||
      (!wayland.empty() && wayland_display_answers(wayland)))
    return {};
  std::string named;
  if (!x.empty()) named = "DISPLAY=" + x;
  // Each variable that was set is named, as in: no display answers on DISPLAY=:0,
  // WAYLAND_DISPLAY=wayland-0.
  if (!wayland.empty()) named += (named.empty() ? "" : ", ") + ("WAYLAND_DISPLAY=" + wayland);
  return "no display answers on " + named;
}

}  // namespace talvex::platform
