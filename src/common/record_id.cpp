/*
 * Gives records ids that stay put: a stored id is kept, a missing one is hashed from the record's
 * compact JSON, and a duplicate within a list is replaced by a random one.
 */
#include "common/record_id.h"

#include <cstdint>
#include <random>
#include <set>

namespace talvex {
namespace {

std::string hex16(std::uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[std::size_t(i)] = digits[value & 0xf];
  return out;
}

}  // namespace

std::string new_record_id() {
  std::random_device device;
  // Two draws of the random device are combined into one 64-bit value.
  const std::uint64_t value = (std::uint64_t(device()) << 32) ^ device();
  return hex16(value);
}

std::string record_id(const Record& record) {
  if (const std::string id = get_string(record, "id"); !id.empty()) return id;
  // FNV-1a over the compact text: stable across builds, unlike std::hash.
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : record.dump(-1, ' ', false, Record::error_handler_t::replace)) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hex16(hash);
}

bool assign_record_ids(Record& list) {
  if (!list.is_array()) return false;
  bool changed = false;
  std::set<std::string> seen;
  for (Record& record : list) {
    if (!record.is_object()) continue;
    std::string id = record_id(record);
    // Whether the record already holds exactly this id, rather than getting it from the hash.
    const bool stored = get_string(record, "id") == id;
    while (!seen.insert(id).second) id = new_record_id();
    if (!stored || get_string(record, "id") != id) {
      record["id"] = id;
      changed = true;
    }
  }
  return changed;
}

}  // namespace talvex
