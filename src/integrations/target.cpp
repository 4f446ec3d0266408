#include "integrations/target.h"

#include <cctype>

namespace talvex {

std::string target_type(const Record& target) {
  return get_string(target, "type", "telegram");
}

std::string target_display_name(const Record& target) {
  std::string name = get_string(target, "name");
  if (!name.empty()) return name;
  std::string type = target_type(target);
  for (size_t i = 0; i < type.size(); ++i) {
    auto c = static_cast<unsigned char>(type[i]);
    type[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return type + " Target";
}

}  // namespace talvex
