// Which paths under a watched folder are left alone: the stray files that renderers, copy tools
// and other operating systems leave beside real output. An ignored folder is neither watched nor
// scanned, so what lies under it costs nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvex {

// The list a folder record starts with.
std::vector<std::string> default_ignore_patterns();

// Glob rules in the manner of version-control ignore files: `*` and `?` stay within one path
// component, `**` crosses them, `[...]` is a class. A rule without a slash matches a name at any
// depth; a slash anywhere but at the end anchors it to the watched folder; a trailing slash makes
// it match folders only; a leading `!` takes back what earlier rules ignored. The last rule that
// matches decides, and nothing under an ignored folder can be taken back. A rule starting with
// `#` is a comment; a backslash makes the next character literal (`\#`, `\!`, `\*`, and a
// trailing `\ ` keeps a blank that would otherwise be trimmed); leading blanks are part of the
// rule. Case is folded beyond ASCII where asked.
class IgnoreRules {
 public:
  IgnoreRules() = default;
  explicit IgnoreRules(const std::vector<std::string>& patterns, bool case_insensitive = false);

  // `relative` is the path below the watched folder, '/'-separated, without a leading slash.
  bool ignores(std::string_view relative, bool is_directory) const;
  bool empty() const { return _rules.empty(); }

 private:
  struct Rule {
    std::string glob;
    bool negated = false;
    bool anchored = false;
    bool directories_only = false;
  };
  // The verdict for one path on its own, ignoring its parents: ignored, kept, or no rule matched.
  int _verdict(std::string_view path, bool is_directory) const;

  std::vector<Rule> _rules;
  bool _case_insensitive = false;
};

// Whether names on the file system holding `path` are told apart without regard to case
// (FAT, exFAT, NTFS and SMB shares); false when that cannot be told.
bool file_system_ignores_case(const std::string& path);

}  // namespace talvex
