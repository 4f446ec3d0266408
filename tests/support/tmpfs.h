// A small tmpfs mounted on a folder and taken off again, whatever happens to the test (needs the
// right to mount, as root in a test machine has).
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace talvex::test {

class Tmpfs {
 public:
  explicit Tmpfs(std::filesystem::path point, std::string size = "4m")
      : _point(std::move(point)), _size(std::move(size)) {}
  ~Tmpfs() {
    while (_mounted) unmount();
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  // Empty on success, else why it could not be mounted.
  std::string mount() {
    const std::string options = "size=" + _size;
    if (::mount("tmpfs", _point.c_str(), "tmpfs", 0, options.c_str()) != 0)
      return std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    ++_mounted;
    return {};
  }
  void unmount() {
    if (_mounted && ::umount2(_point.c_str(), MNT_DETACH) == 0)
      --_mounted;
    else
      _mounted = 0;
  }

 private:
  std::filesystem::path _point;
  std::string _size;
  int _mounted = 0;
};

}  // namespace talvex::test
