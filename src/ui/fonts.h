// The two font families, fixed by the system the program is built for.
#pragma once

#include <string_view>

namespace talvex {

#if defined(__APPLE__)
inline constexpr std::string_view MONO = "Menlo";
inline constexpr std::string_view SANS = ".AppleSystemUIFont";
#elif defined(_WIN32)
inline constexpr std::string_view MONO = "Consolas";
inline constexpr std::string_view SANS = "Inter";
#else
inline constexpr std::string_view MONO = "Ubuntu Mono";
inline constexpr std::string_view SANS = "Inter";
#endif

}  // namespace talvex
