#include "integrations/client_common.h"

#include <filesystem>
#include <system_error>

namespace talvex::client_common {

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

std::string base_name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

std::string http_status_text(long status) {
  return "HTTP " + std::to_string(status);
}

}  // namespace talvex::client_common
