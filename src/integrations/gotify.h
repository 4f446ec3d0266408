// Gotify client: messages to the user's own Gotify server. Files never travel: a file becomes a
// message naming it. Every failure becomes false (or a failure text for the test).
#pragma once

#include <optional>
#include <string>

#include "integrations/notification_client.h"

namespace talvex {

class GotifyClient final : public NotificationClient {
 public:
  // The address is trimmed and loses every trailing "/"; the token is trimmed. An absent record
  // value counts as empty.
  // `ca_file`: a PEM file trusted besides the system store.
  // `priority` (0 to 10) replaces the usual 5; quiet hours still send 1.
  GotifyClient(const std::string& server_url, const std::string& app_token,
               const std::string& ca_file = "", std::optional<int> priority = std::nullopt);

  bool send_message(const std::string& text, bool disable_notification = false) override;
  bool send_file(const std::string& file_path, const std::string& caption = "",
                 const std::string& thumb_path = "", bool disable_notification = false) override;
  bool send_photo(const std::string& photo_path, const std::string& caption = "",
                  bool disable_notification = false) override;
  SendResult deliver_message(const std::string& text, bool disable_notification) override;
  SendResult deliver_file(const std::string& file_path, const std::string& caption,
                          const std::string& thumb_path, bool disable_notification) override;
  SendResult deliver_photo(const std::string& photo_path, const std::string& caption,
                           bool disable_notification) override;
  std::pair<bool, std::string> test_connection() override;
  bool warmup_connection() override;
  bool file_takes_caption() const override { return true; }
  bool file_takes_thumbnail() const override { return false; }

 private:
  bool has_credentials() const { return !_server_url.empty() && !_app_token.empty(); }
  std::string message_url() const;

  const std::string _server_url;
  const std::string _app_token;
  const std::string _ca_file;
  const int _priority;
};

}  // namespace talvex
