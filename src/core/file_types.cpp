/*
 * Reads a path's extension and brings user-typed extension lists to the same form, then answers
 * per-type questions from the FILE_TYPES table. Every lookup goes through find_file_type, which
 * compares exact strings, so callers must pass text already lowered and dotted the way
 * path_extension or normalise_extensions makes it.
 */
#include "core/file_types.h"

#include <QString>
#include <algorithm>
#include <cctype>

#include "common/text.h"

namespace talvex {
namespace {

// Non-ASCII through Qt, so that ".ÉXR" and ".éxr" are one extension.
std::string lower(std::string_view text) {
  // Any byte at or above 0x80 sends the whole text through QString; pure ASCII is lowered in place
  // byte by byte, without building a QString.
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    QByteArray bytes =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  }
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string path_extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // Example: "a/b.EXR" gives ".exr" and "v2.tar.GZ" gives ".gz"; ".png" has only a leading dot
  // (first_other 1 is past dot 0), so it gives empty, and so does "..x".
  auto first_other = name.find_first_not_of('.');
  if (first_other == std::string_view::npos || first_other >= dot) return {};
  return lower(name.substr(dot));
}

std::vector<std::string> normalise_extensions(const std::vector<std::string>& extensions) {
  std::vector<std::string> out;
  for (const auto& entry : extensions) {
    std::string e = lower(trim(entry));
    // Any mix of leading stars and dots is cut: " *.EXR" becomes "*.exr", first is 2, and ".exr"
    // is kept; "*" or "." leave nothing and are dropped.
    auto first = e.find_first_not_of("*.");
    if (e.empty() || first == std::string::npos) continue;
    std::string ext(1, '.');
    ext.append(e, first);
    out.push_back(std::move(ext));
  }
  return out;
}

const FileType* find_file_type(std::string_view ext) {
  // A linear scan with exact comparison, so ".PNG" or "png" are not found.
  auto it = std::find_if(FILE_TYPES.begin(), FILE_TYPES.end(),
                         [ext](const FileType& type) { return type.extension == ext; });
  return it == FILE_TYPES.end() ? nullptr : &*it;
}

bool is_fast_settling_extension(std::string_view ext) {
  const FileType* type = find_file_type(ext);
  return type && type->settling == Settling::fast_image;
}

bool is_sequence_image_extension(std::string_view ext) {
  const FileType* type = find_file_type(ext);
  return type && type->sequence;
}

bool is_known_media_extension(std::string_view ext) {
  const FileType* type = find_file_type(ext);
  return type && type->settling == Settling::known_media;
}

MediaKind media_kind(std::string_view path) {
  const FileType* type = find_file_type(path_extension(path));
  return type ? type->media : MediaKind::video;
}

}  // namespace talvex
