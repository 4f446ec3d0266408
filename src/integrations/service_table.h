// The notification services, one row each. The client factory, the target editor, the
// Notifications page and the guide all read this table, so a new service is its client file pair,
// one row here and one row in the window's own table (ui/service_ui_table.h).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.h"
#include "integrations/notification_client.h"

namespace talvex {

// One target record value that a service reads, as the editor asks for it.
struct ServiceField {
  std::string_view key{};
  std::string_view label{};
  std::string_view placeholder{};
  // A secret: masked on screen.
  bool masked = false;
  // No client without it: the factory and the editor's Save both insist on it.
  bool required = true;
};

// The Notifications page's second line: `prefix`, then the record's `key` (the word "Unknown"
// when it is absent) cut to `max_chars` characters, then `suffix`. No key: the prefix alone.
struct DetailLine {
  std::string_view prefix{};
  std::string_view key{};
  std::size_t max_chars = std::string_view::npos;
  std::string_view suffix{};
};

// At most `count` sends in any `seconds` to one target; only to targets `applies` accepts, when
// it is set.
struct PaceLimit {
  int count = 1;
  double seconds = 1;
  bool (*applies)(const Record& target) = nullptr;
};

// The priorities a service knows, and whether it takes free tags too. A target's `priority`
// (and `failure_priority` for failures) is held inside [min, max]; a service that has no such
// range has no urgency row at all.
struct UrgencyRange {
  int min = 0;
  int max = 0;
  bool tags = false;
  // Names the editor shows for each priority from min up; empty: the numbers.
  std::vector<std::string_view> names{};
};

// How loud one client's messages are; empty: the service's own default, today's wire exactly.
// Quiet hours still give every request the service's silent form.
struct Urgency {
  std::optional<int> priority;
  std::string tags;
};

// The record values a factory builds its client from, by key; an absent value is empty here.
using FieldValues = std::map<std::string, std::string, std::less<>>;

// A notification service, as the factory, the editor and the Notifications page know it.
struct Service {
  // The `type` of the target records it serves, compared exactly.
  std::string_view key{};
  // Its name in the editor's type list and on its guide tab.
  std::string_view label{};
  // In form order; services that read the same key share one editor field, defined by the first
  // row that has it.
  std::vector<ServiceField> fields{};
  // Optional values of self-hosted set-ups (server, sign-in, certificate authority): read by the
  // factory, absent or empty in most records, which then behave as without them.
  std::vector<ServiceField> options{};
  // What the editor says when a required field is empty.
  std::string_view missing_text{};
  DetailLine detail{};
  // Its client cannot be built from an absent value: a test of such a record fails to start
  // instead of sending with an empty one.
  bool refuses_absent = false;
  // The build's address of the service's one public server; empty where the user names the
  // server (or the whole address) in a field.
  std::string_view fixed_base{};
  // What one target may send, kept inside the service's published limits; every limit holds.
  std::vector<PaceLimit> pace{};
  // Absent: the service has no way to say how urgent a message is.
  std::optional<UrgencyRange> urgency{};
  // Why the service cannot deliver on this machine now (empty: it can), for services that do
  // not go over the network; null for the others.
  std::string (*unavailable)() = nullptr;
  std::unique_ptr<NotificationClient> (*make)(const FieldValues& values,
                                              const Urgency& urgency) = nullptr;
};

// The urgency a target of `service` asks for, for failures or for everything else: its
// `failure_priority` (failures only, when set), else its `priority`, held in the service's
// range; `tags` where the service takes them. A value that is not a whole number is absent.
Urgency target_urgency(const Service& service, const Record& target, bool for_failures);

// The pace a target of this record keeps (the limits of its service's row that apply to it; none
// for no service).
std::vector<PaceLimit> target_pace(const Record& target);

// Every service, in the guide's order; the editor's fields follow it too.
const std::vector<Service>& services();

// The row whose key is `key` exactly, or null.
const Service* find_service(std::string_view key);

// The row of a record's type (absent: the default service); null for a type that is not text or
// names no service.
const Service* target_service(const Record& target);

// The base address a client of `key` sends to: the row's build setting, unless a test has pointed
// it elsewhere. Empty for a service without a fixed server.
std::string fixed_base_address(std::string_view key);

}  // namespace talvex
