// The colour palette by role. The window's style sheets and the engine's status and log lines
// both draw from it, so it sits below both and needs no Qt.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace talvex {

// Colours by role; the engine's status and log colours, the same in both themes.
class Palette {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;
  static constexpr std::array<Entry, 11> entries{{
      {"bg", "#131315"},
      {"surface", "#1f1f21"},
      {"surface2", "#2a2a2c"},
      {"border", "#3a3a3c"},
      {"fg", "#e4e2e4"},
      {"subtext", "#c1c6d7"},
      {"accent", "#007AFF"},
      {"acc_hover", "#4b8eff"},
      {"green", "#34C759"},
      {"red", "#FF3B30"},
      {"code", "#fcd34d"},
  }};

  // The colour of `key`, or `fallback` when the palette has no such role.
  constexpr std::string_view get(std::string_view key, std::string_view fallback) const {
    for (const auto& [k, v] : entries)
      if (k == key) return v;
    return fallback;
  }
};

inline constexpr Palette P{};

}  // namespace talvex
