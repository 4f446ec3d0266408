// ntfy client: publishes to one topic on the public ntfy server.
#pragma once

#include <optional>
#include <string>

#include "integrations/notification_client.h"

namespace talvex {

class NtfyClient final : public NotificationClient {
 public:
  // The topic is trimmed; an empty one posts to the server's root. (An absent record value is
  // refused by the client factory.)
  explicit NtfyClient(const std::string& topic);

  bool send_message(const std::string& text, bool disable_notification = false) override;
  bool send_file(const std::string& file_path, const std::string& caption = "",
                 const std::string& thumb_path = "", bool disable_notification = false) override;
  bool send_photo(const std::string& photo_path, const std::string& caption = "",
                  bool disable_notification = false) override;
  std::pair<bool, std::string> test_connection() override;
  bool warmup_connection() override;
  bool file_takes_caption() const override { return false; }
  bool file_takes_thumbnail() const override { return false; }

 private:
  std::string topic_url() const;
  bool upload(const std::string& path, const std::optional<std::string>& title, bool silent);

  const std::string _topic;
};

}  // namespace talvex
