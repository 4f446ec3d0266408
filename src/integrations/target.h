// What every part of the program says about a target record without building a client.
#pragma once

#include "common/record.h"

#include <string>

namespace talvex {

// The record's `type`, "telegram" when the key is missing.
std::string target_type(const Record& target);

// The record's `name`, or "{Type} Target" when it is empty.
std::string target_display_name(const Record& target);

}  // namespace talvex
