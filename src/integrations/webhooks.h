// Discord and Slack incoming-webhook clients. Requests go to the pasted address unchanged; neither
// service can be made silent, so both ignore the silent flag.
#pragma once

#include <string>

#include "integrations/notification_client.h"

namespace talvex {

class DiscordClient final : public NotificationClient {
 public:
  // Trimmed. (An absent record value is refused by the client factory.)
  // `ca_file`: a PEM file trusted besides the system store.
  explicit DiscordClient(const std::string& webhook_url, const std::string& ca_file = "");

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
  bool can_edit() const override { return true; }
  SendResult deliver_editable(const std::string& text, bool disable_notification) override;
  SendResult edit_message(const std::string& message, const std::string& text) override;
  bool file_takes_caption() const override { return false; }
  bool file_takes_thumbnail() const override { return false; }

 private:
  SendResult upload(const std::string& path, const std::string& content);
  // The webhook address with `path` after its own and `query` joined to its own query.
  std::string address(const std::string& path, const std::string& query) const;

  const std::string _webhook_url;
  const std::string _ca_file;
};

// Text only: the file and photo operations fail without a request.
class SlackClient final : public NotificationClient {
 public:
  // Trimmed. (An absent record value is refused by the client factory.)
  // `ca_file`: a PEM file trusted besides the system store.
  explicit SlackClient(const std::string& webhook_url, const std::string& ca_file = "");

  bool send_message(const std::string& text, bool disable_notification = false) override;
  bool send_file(const std::string& file_path, const std::string& caption = "",
                 const std::string& thumb_path = "", bool disable_notification = false) override;
  bool send_photo(const std::string& photo_path, const std::string& caption = "",
                  bool disable_notification = false) override;
  SendResult deliver_message(const std::string& text, bool disable_notification) override;
  std::pair<bool, std::string> test_connection() override;
  bool warmup_connection() override;
  bool file_takes_caption() const override { return false; }
  bool file_takes_thumbnail() const override { return false; }

 private:
  const std::string _webhook_url;
  const std::string _ca_file;
};

}  // namespace talvex
