#include "engine/delivery.h"

#include <exception>

#include "common/console.h"
#include "integrations/notification_client.h"

namespace talvex {

std::string_view event_key(EventKind kind) {
  switch (kind) {
    case EventKind::finished:
      return "finished";
    case EventKind::sequence_started:
      return "sequence_started";
    case EventKind::sequence_completed:
      return "sequence_completed";
    case EventKind::sequence_progress:
      return "sequence_progress";
    case EventKind::failed:
      break;
  }
  return "failed";
}

bool target_takes(const Record& target, EventKind kind) {
  const Record* events = find_key(target, "events");
  if (!events || !events->is_object()) return true;
  const Record* member = find_key(*events, event_key(kind));
  return !member || !member->is_boolean() || member->get<bool>();
}

std::vector<Record> targets_taking(const std::vector<Record>& targets, EventKind kind) {
  std::vector<Record> out;
  for (const Record& target : targets)
    if (target_takes(target, kind)) out.push_back(target);
  return out;
}

std::string compose_ready_text(const std::string& display_name, const std::string& folder,
                               const std::string& time_text, const std::string& metadata,
                               const std::string& details) {
  const std::string title = "🎬 New render: " + display_name;
  return (details.empty() ? title : title + "\n⏱ " + details) + "\n📁 " + folder + "\n🕐 " +
         time_text + metadata;
}

std::string compose_progress_text(const std::string& progress, const std::string& folder,
                                  const std::string& time_text) {
  return "⏳ " + progress + "\n📁 " + folder + "\n🕐 " + time_text;
}

std::string compose_failure_text(const std::string& file_name, const std::string& folder,
                                 const std::string& time_text, const std::string& reason) {
  return "❌ Render Failed/Cancelled: " + file_name + "\n📁 " + folder +
         "\n⚠️ Reason: " + reason + "\n🕐 " + time_text;
}

void deliver_ready(NotificationClient& client, const std::string& path, const std::string& text,
                   bool silent, const std::string& thumb_path, bool send_file) {
  bool sent = false;
  try {
    if (send_file) {
      try {
        sent = client.send_file(path, client.file_takes_caption() ? text : std::string(),
                                client.file_takes_thumbnail() ? thumb_path : std::string(), silent);
      } catch (const std::exception& e) {
        console_line(std::string("send_file error: ") + e.what());
        sent = false;
      }
      if (sent && !client.file_takes_caption()) client.send_message(text, silent);
    }
    if (!sent && !thumb_path.empty()) {
      try {
        sent = client.send_photo(thumb_path, text, silent);
      } catch (const std::exception& e) {
        console_line(std::string("send_photo error: ") + e.what());
        sent = false;
      }
    }
    if (!sent) client.send_message(text, silent);
  } catch (const std::exception& e) {
    console_line(std::string("Error notifying client: ") + e.what());
  }
}

}  // namespace talvex
