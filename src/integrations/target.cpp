/*
 * Answers questions about a target record (its type, display name, text field values and
 * Notifications detail line) without building a client. The detail line comes from the row in the
 * services table whose key matches the type, ignoring case.
 */
#include "integrations/target.h"

#include <cctype>
#include <string>

#include "common/text.h"
#include "integrations/service_table.h"

namespace talvex {
namespace {

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Compares byte by byte after tolower, so strings of different lengths never match.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

std::string target_type(const Record& target) {
  return get_string(target, "type", std::string(kDefaultTargetType));
}

// With no name, the type is turned into title case: "ntfy" gives "Ntfy Target" and "MQTT" gives
// "Mqtt Target".
std::string target_display_name(const Record& target) {
  std::string name = target_field(target, "name").value_or("");
  if (!name.empty()) return name;
  std::string type = target_type(target);
  for (size_t i = 0; i < type.size(); ++i) {
    auto c = static_cast<unsigned char>(type[i]);
    type[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return type + " Target";
}

std::optional<std::string> target_field(const Record& target, std::string_view key) {
  const Record* v = find_key(target, key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return v->dump();
  if (v->is_number_float()) {
    // A whole number written as 42.0 or 1e9 is still an id: its digits, not "42.0".
    const double d = v->get<double>();
    // The bounds keep the cast inside the long long range, since casting a larger double is
    // undefined. So 42.0 yields "42", while 1.5 or 1e19 falls through to dump().
    if (d > -9.2e18 && d < 9.2e18 && d == static_cast<double>(static_cast<long long>(d)))
      return std::to_string(static_cast<long long>(d));
    return v->dump();
  }
  return std::nullopt;
}

std::string target_detail(const Record& target) {
  const std::string type = target_type(target);
  for (const Service& service : services()) {
    // Because case is ignored here, a stored type of "Telegram" still gets Telegram's detail line.
    if (!equal_ignoring_case(service.key, type)) continue;
    const DetailLine& line = service.detail;
    std::string text(line.prefix);
    if (!line.key.empty())
      text += utf8_prefix(target_field(target, line.key).value_or("Unknown"), line.max_chars);
    return text + std::string(line.suffix);
  }
  return {};
}

}  // namespace talvex
