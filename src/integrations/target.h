// What every part of the program says about a target record without building a client.
#pragma once

#include "common/record.h"

#include <optional>
#include <string>
#include <string_view>

namespace talvex {

// The service of a record that names none.
inline constexpr std::string_view kDefaultTargetType = "telegram";

// The record's `type`, the default service when the key is missing.
std::string target_type(const Record& target);

// The record's `name`, or "{Type} Target" when it is empty.
std::string target_display_name(const Record& target);

// A target value as text. Hand-written files hold ids such as `chat_id` as JSON numbers, which
// read as their decimal text; anything else that is not text counts as absent.
std::optional<std::string> target_field(const Record& target, std::string_view key);

// The Notifications page's detail line: what its service shows of the record, the service found
// without regard to case; empty for a type outside the table.
std::string target_detail(const Record& target);

}  // namespace talvex
