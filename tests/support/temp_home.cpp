/*
 * Makes fresh directories with mkdtemp under the system temp path. TempDir deletes its directory
 * when destroyed. TempHome also points HOME at its directory while it lives, then restores the
 * previous HOME, or unsets it when there was none. read_file and write_file move whole files as
 * raw bytes.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace talvex::test {
namespace fs = std::filesystem;

namespace {
fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "talvex-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}
}  // namespace

TempDir::TempDir() : _path(make_temp_dir()) {}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(_path, ec);
}

TempHome::TempHome() : _path(make_temp_dir()) {
  if (const char* h = std::getenv("HOME")) {
    _had_home = true;
    _old_home = h;
  }
  setenv("HOME", _path.c_str(), 1);
}

TempHome::~TempHome() {
  if (_had_home)
    setenv("HOME", _old_home.c_str(), 1);
  else
    unsetenv("HOME");
  std::error_code ec;
  // Owner rights come back first so remove_all can delete contents a test made unreadable; errors
  // stay in ec, so nothing throws.
  fs::permissions(_path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(_path, ec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace talvex::test
