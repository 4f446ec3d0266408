// Small media files for tests and benchmarks, made with the `ffmpeg` tool on first request and
// kept for the rest of the process in one temporary directory that is removed at exit. All
// functions are safe to call from several threads.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace talvex::test::media {

// Runs `argv[0]` (looked up on PATH) with stdin from /dev/null and waits for it. Standard output
// goes to `stdout_file` when one is given and is dropped otherwise; standard error lands in
// `error` when given. Answers the exit status, or -1 when the program did not start or was killed.
int run(const std::vector<std::string>& argv, const std::filesystem::path& stdout_file = {},
        std::string* error = nullptr);

// The process's media directory.
std::filesystem::path directory();

// `name` in the media directory, made on the first request by
// `ffmpeg -nostdin -v error -y <args> <file>`. Throws std::runtime_error with ffmpeg's complaint
// when it fails.
std::filesystem::path make(const std::string& name, const std::vector<std::string>& args);

// Whether the ffmpeg tool has an encoder of this name (e.g. "exr").
bool has_encoder(const std::string& encoder);

// Ready-made files. Videos have a key frame every second.
std::filesystem::path h264_mp4();    // 2 s, 320x240, 24 fps H.264 with AAC audio
std::filesystem::path prores_mov();  // 1 s, 320x240, 30000/1001 fps ProRes
std::filesystem::path wav();         // 1 s, 8 kHz mono 16-bit PCM
std::filesystem::path png();         // 64x48 stills in their formats
std::filesystem::path dpx();
std::filesystem::path tif();
std::filesystem::path exr();  // empty path when the tool cannot write EXR

// 5 s, 160x120, 24 fps H.264 whose grey level steps up every second (see second_shown).
std::filesystem::path seconds_mp4();
// 3 s of 160x120 Motion JPEG at 25 frames per second, grey stepping every second like
// seconds_mp4(), in a container that reports neither a duration nor an average frame rate.
std::filesystem::path no_duration_stream();

// 3 s of 160x120 Motion JPEG, 25 frames of content per second with grey stepping every second,
// in Matroska with slightly uneven timestamps (frame 25 exactly at 1 s) and no declared rate, so
// FFmpeg finds no average frame rate. Every frame is a key frame.
std::filesystem::path no_frame_rate_mkv();

// Mean colour (R, G, B in 0..255) of an image file, decoded by the ffmpeg tool.
std::array<int, 3> mean_rgb(const std::filesystem::path& image);
// Which second of seconds_mp4() or no_duration_stream() an image shows; -1 when its grey fits
// none of them.
int second_shown(const std::filesystem::path& image);

}  // namespace talvex::test::media
