#include "engine/delivery.h"

#include <exception>

#include "common/console.h"
#include "integrations/notification_client.h"

namespace talvex {

std::string compose_ready_text(const std::string& display_name, const std::string& folder,
                               const std::string& time_text, const std::string& metadata) {
  return "🎬 New render: " + display_name + "\n📁 " + folder + "\n🕐 " + time_text + metadata;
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
