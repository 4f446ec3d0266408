#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/console.h"
#include "core/config.h"

namespace talvex {
namespace {

constexpr const char* kLockName = "TalvexAppInstance.lock";

// Where the lock may live, best first: the user's runtime folder (this machine only, on tmpfs),
// else beside the settings. A home on a network share would make one lock for every machine
// the user runs on, and a crashed machine could keep holding it.
std::vector<std::filesystem::path> lock_folders() {
  std::vector<std::filesystem::path> folders;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::error_code ec;
    if (std::filesystem::is_directory(runtime, ec)) folders.emplace_back(runtime);
  }
  try {
    ensure_config_dir();
    folders.push_back(CONFIG_DIR());
  } catch (const ConfigError&) {
  }
  return folders;
}

}  // namespace

InstanceLock::~InstanceLock() {
  release();
}

namespace {

std::string read_kind(int fd) {
  char buf[64] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return {};
  std::string text(buf, static_cast<std::size_t>(n));
  return text.substr(0, text.find_first_of(" \n"));
}

void write_kind(int fd, const std::string& kind) {
  const std::string text = kind + " " + std::to_string(::getpid()) + "\n";
  // Only a refused start reads it, and only to word its message.
  if (::ftruncate(fd, 0) != 0) return;
  [[maybe_unused]] ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

bool InstanceLock::acquire(const std::string& kind) {
  if (_fd >= 0) return true;
  std::string failure = "no settings folder";
  for (const auto& folder : lock_folders()) {
    const std::filesystem::path path = folder / kLockName;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      failure = path.string() + ": " + std::strerror(errno);
      continue;
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      _fd = fd;
      write_kind(fd, kind);
      return true;
    }
    const int error = errno;
    if (error == EWOULDBLOCK) _holder = read_kind(fd);
    ::close(fd);
    if (error == EWOULDBLOCK) return false;
    failure = path.string() + ": " + std::strerror(error);
  }
  console_line("Could not make sure that only one Talvex runs (" + failure + ")");
  return true;
}

void InstanceLock::release() {
  if (_fd < 0) return;
  ::close(_fd);  // drops the lock
  _fd = -1;
}

}  // namespace talvex
