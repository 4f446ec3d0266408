// Media details for notifications: a short metadata block and a one-frame thumbnail, read
// through FFmpeg in a module loaded on the first request. Both are safe on several threads at
// once, never throw, and answer "" on any failure so that a notification simply goes without them.
#pragma once

#include <string>

namespace talvex {

// "\n\n📊 Metadata:\n" followed by the size, duration, resolution, frame-rate and codec lines
// that apply, each ending in a line feed; "" when the file cannot be read as media.
std::string extract_metadata(const std::string& path);

// For a still image the path itself; otherwise the path of a new JPEG "thumb_{hex}.jpg" in the
// system temporary directory, which the caller deletes after use; "" when no frame was taken.
// The frame is picked by `thumbnail_value` read as a frame number (is_frame, which wins when
// both flags are set), a percentage of the duration, or seconds.
std::string extract_thumbnail(const std::string& path, double thumbnail_value, bool is_percentage,
                              bool is_frame);

// Loads the media module if that has not happened yet and answers how long the loading took, in
// milliseconds; negative when it could not be loaded.
double media_module_load_ms();

namespace test_hooks {
// Where the module is looked for, instead of beside the program; only before the first request.
void set_media_module_path(const std::string& path);
}  // namespace test_hooks

}  // namespace talvex
