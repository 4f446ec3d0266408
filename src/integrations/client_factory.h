// Turns target records into notification clients, through the service table.
#pragma once

#include <memory>

#include "common/record.h"
#include "integrations/notification_client.h"

namespace talvex {

// The factory rule: the type (absent: the default service, compared exactly) picks the row,
// whose required fields must be present and non-empty as stored, before trimming. nullptr when
// the type names no service or a required field is missing or empty. A client for failures sends
// at the target's failure urgency where it has one.
std::unique_ptr<NotificationClient> make_client(const Record& target, bool for_failures = false);

// For the Notifications page's test: no field checks; each constructor gets the record's value
// unchanged. Returns nullptr for a type that names no service; throws std::invalid_argument
// (what() = the error text) when the service refuses an absent value.
std::unique_ptr<NotificationClient> make_client_unchecked(const Record& target);

}  // namespace talvex
