// Pieces the six clients share: time-outs, the fixed texts, and file tests.
#pragma once

#include <string>

namespace talvex::client_common {

constexpr int kMessageTimeout = 10;
constexpr int kFileTimeout = 60;
constexpr int kTestTimeout = 10;
constexpr int kWarmupTimeout = 10;

inline constexpr const char* kConnectedText = "\u2705 Morvane is connected!";
inline constexpr const char* kSentText = "Message sent successfully.";

// Follows links; never throws.
bool is_regular_file(const std::string& path);
// Any file-system entry; never throws.
bool exists(const std::string& path);
std::string base_name(const std::string& path);
std::string http_status_text(long status);
// A service's answer as a failure text shows it to the user: its start, cut at a length that a
// message box can hold.
std::string answer_excerpt(const std::string& text);

}  // namespace talvex::client_common
