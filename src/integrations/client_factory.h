// Turns target records into notification clients.
#pragma once

#include <memory>

#include "common/record.h"
#include "integrations/notification_client.h"

namespace talvex {

// The factory rule: the type (absent: "telegram", compared exactly) picks the client, whose
// required fields must be present and non-empty as stored, before trimming. nullptr when the
// type is outside the six or a required field is missing or empty.
std::unique_ptr<NotificationClient> make_client(const Record& target);

// For the Notifications page's test: no field checks; each constructor gets the record's value
// unchanged. Returns nullptr for a type outside the six; throws std::invalid_argument (what() =
// the error text) when a constructor refuses an absent value.
std::unique_ptr<NotificationClient> make_client_unchecked(const Record& target);

}  // namespace talvex
