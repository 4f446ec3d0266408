#include "core/ignore_rules.h"

#include <sys/vfs.h>

#include <QString>

#include <array>
#include <cstdint>

namespace talvex {
namespace {

char fold(char c, bool case_insensitive) {
  return case_insensitive && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Beyond ASCII too, as the file systems that fold case do (Unicode simple case folding).
std::string fold_text(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80)
      return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
          .toCaseFolded()
          .toStdString();
  std::string out(text);
  for (char& c : out) c = fold(c, true);
  return out;
}

// `[...]` at glob[g] (g points at '['); moves g past it. A class that never closes is a literal.
bool match_class(std::string_view glob, std::size_t& g, char c, bool ci) {
  std::size_t i = g + 1;
  bool negate = i < glob.size() && (glob[i] == '!' || glob[i] == '^');
  if (negate) ++i;
  bool hit = false;
  const std::size_t first = i;
  for (; i < glob.size() && (glob[i] != ']' || i == first); ++i) {
    if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
      char lo = fold(glob[i], ci), hi = fold(glob[i + 2], ci);
      if (lo <= c && c <= hi) hit = true;
      i += 2;
    } else if (fold(glob[i], ci) == c) {
      hit = true;
    }
  }
  if (i >= glob.size()) {  // unterminated: '[' stands for itself
    ++g;
    return c == '[';
  }
  g = i + 1;
  return hit != negate;
}

bool glob_match(std::string_view glob, std::string_view text, bool ci) {
  std::size_t g = 0, t = 0;
  // Where to resume after the last single star: the glob after it and the text it has eaten.
  std::size_t star_g = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    const char c = fold(text[t], ci);
    if (g < glob.size()) {
      const char p = glob[g];
      if (p == '*' && g + 1 < glob.size() && glob[g + 1] == '*') {
        // Crosses folders: try every split; "**/" also matches no folder at all.
        while (g < glob.size() && glob[g] == '*') ++g;
        std::string_view rest = glob.substr(g);
        if (!rest.empty() && rest.front() == '/' && glob_match(rest.substr(1), text.substr(t), ci))
          return true;
        for (std::size_t k = t; k <= text.size(); ++k)
          if (glob_match(rest, text.substr(k), ci)) return true;
        return false;
      }
      if (p == '*') {
        star_g = ++g;
        star_t = t;
        continue;
      }
      if (p == '?' && c != '/') {
        ++g;
        ++t;
        continue;
      }
      if (p == '[') {
        std::size_t next = g;
        if (c != '/' && match_class(glob, next, c, ci)) {
          g = next;
          ++t;
          continue;
        }
      } else if (p == '\\' && g + 1 < glob.size()) {
        // Escaped: the next character stands for itself.
        if (fold(glob[g + 1], ci) == c) {
          g += 2;
          ++t;
          continue;
        }
      } else if (p != '?' && fold(p, ci) == c) {
        ++g;
        ++t;
        continue;
      }
    }
    // Mismatch: let the last star eat one more character, but never a folder separator.
    if (star_g == std::string_view::npos || text[star_t] == '/') return false;
    g = star_g;
    t = ++star_t;
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

}  // namespace

std::vector<std::string> default_ignore_patterns() {
  return {".*",       "*.tmp",    "*.part",    "*.crdownload", "*~",
          "*.blend1", "*.blend@", "Thumbs.db", "desktop.ini"};
}

IgnoreRules::IgnoreRules(const std::vector<std::string>& patterns, bool case_insensitive)
    : _case_insensitive(case_insensitive) {
  for (std::string text : patterns) {
    // As git reads its ignore files: `#` starts a comment, leading blanks belong to the rule,
    // trailing ones do not unless escaped with a backslash.
    if (!text.empty() && text.front() == '#') continue;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
      std::size_t slashes = 0;
      while (slashes + 1 < text.size() && text[text.size() - 2 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 1) break;
      text.pop_back();
    }
    if (text.empty()) continue;
    Rule rule;
    if (text.front() == '!') {
      rule.negated = true;
      text.erase(0, 1);
    } else if (text.size() > 1 && text.front() == '\\' && (text[1] == '!' || text[1] == '#')) {
      text.erase(0, 1);
    }
    while (!text.empty() && text.back() == '/') {
      rule.directories_only = true;
      text.pop_back();
    }
    rule.anchored = text.find('/') != std::string::npos;
    while (!text.empty() && text.front() == '/') text.erase(0, 1);
    if (text.empty()) continue;
    rule.glob = case_insensitive ? fold_text(text) : std::move(text);
    _rules.push_back(std::move(rule));
  }
}

int IgnoreRules::_verdict(std::string_view path, bool is_directory) const {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  int verdict = 0;
  for (const Rule& rule : _rules) {
    if (rule.directories_only && !is_directory) continue;
    if (glob_match(rule.glob, rule.anchored ? path : name, _case_insensitive))
      verdict = rule.negated ? -1 : 1;
  }
  return verdict;
}

bool IgnoreRules::ignores(std::string_view relative, bool is_directory) const {
  if (_rules.empty()) return false;
  std::string folded;
  if (_case_insensitive) {
    folded = fold_text(relative);
    relative = folded;
  }
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  if (relative.empty()) return false;
  // Each enclosing folder first: an ignored one takes everything below it along.
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
       slash = relative.find('/', slash + 1)) {
    if (_verdict(relative.substr(0, slash), true) > 0) return true;
  }
  return _verdict(relative, is_directory) > 0;
}

bool file_system_ignores_case(const std::string& path) {
  constexpr std::array<std::uint32_t, 7> kCaseless{
      0x00004d44,  // FAT
      0x2011BAB0,  // exFAT
      0x5346544e,  // NTFS (old driver)
      0x7366746e,  // NTFS (ntfs3)
      0x0000517B,  // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2/3
  };
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return false;
  const auto magic = static_cast<std::uint32_t>(st.f_type);
  for (std::uint32_t m : kCaseless)
    if (m == magic) return true;
  return false;
}

}  // namespace talvex
