// Render outputs written with the formats' own libraries, and the damage a crashed or killed
// writer leaves in them, for the verification tests and benchmarks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace talvex::test::renders {

enum class Fill { gradient, black, grey, nan };
enum class ExrLayout { scanline_zip, scanline_plain, tiled, multipart };

// Half-float channels (R, G, B, A unless named) of the given layout.
void write_exr(const std::filesystem::path& path, int width, int height, ExrLayout layout,
               Fill fill = Fill::gradient,
               const std::vector<std::string>& channels = {"A", "B", "G", "R"});
void write_png(const std::filesystem::path& path, int width, int height, bool interlaced,
               bool sixteen_bit, Fill fill = Fill::gradient);
// 8-bit RGB. The directory comes first when asked, as a writer that fills its strip table in
// place at the end leaves it; otherwise it follows the pixels, as libtiff writes by default.
void write_tiff(const std::filesystem::path& path, int width, int height, bool tiled,
                bool directory_first, Fill fill = Fill::gradient);

// Where the packed data of chunk `index` of the first part lies.
struct Span {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
Span exr_chunk(const std::filesystem::path& path, int index);
// Where the offset table of a single-part file starts.
std::uint64_t exr_offset_table(const std::filesystem::path& path);

void copy(const std::filesystem::path& from, const std::filesystem::path& to);
void cut(const std::filesystem::path& path, std::uint64_t size);
void zero(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t size);

}  // namespace talvex::test::renders
