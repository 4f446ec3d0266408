// Records: the string-keyed JSON objects that mirror the settings file, and the typed readers
// that take a missing or mistyped key as the caller's default.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvex {

using Record = nlohmann::ordered_json;

// Present with the wanted type, or nullptr. Never throws, also when `rec` is not an object.
inline const Record* find_key(const Record& rec, std::string_view key) {
  if (!rec.is_object()) return nullptr;
  auto it = rec.find(key);
  return it == rec.end() ? nullptr : &*it;
}

inline std::string get_string(const Record& rec, std::string_view key, std::string fallback = {}) {
  const Record* v = find_key(rec, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

inline bool get_bool(const Record& rec, std::string_view key, bool fallback) {
  const Record* v = find_key(rec, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

// Integers; a stored float is cut toward zero, anything else gives the fallback.
inline std::int64_t get_int(const Record& rec, std::string_view key, std::int64_t fallback) {
  const Record* v = find_key(rec, key);
  if (!v) return fallback;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d > -9.2e18 && d < 9.2e18) return static_cast<std::int64_t>(d);
  }
  return fallback;
}

// A list of texts; entries that are not texts are skipped. A missing or non-list key gives the
// fallback.
inline std::vector<std::string> get_string_list(const Record& rec, std::string_view key,
                                                std::vector<std::string> fallback = {}) {
  const Record* v = find_key(rec, key);
  if (!v || !v->is_array()) return fallback;
  std::vector<std::string> out;
  for (const auto& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The objects of a list; entries of any other kind are skipped.
inline std::vector<Record> get_object_list(const Record& rec, std::string_view key) {
  std::vector<Record> out;
  const Record* v = find_key(rec, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v)
    if (e.is_object()) out.push_back(e);
  return out;
}

}  // namespace talvex
