#include "integrations/client_common.h"

#include "common/text.h"
#include "integrations/encoding.h"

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

std::string answer_excerpt(const std::string& text) {
  constexpr std::size_t kShown = 300;  // characters
  std::string cut = utf8_prefix(text, kShown);
  return cut.size() < text.size() ? cut + "\u2026" : cut;
}

}  // namespace talvex::client_common
