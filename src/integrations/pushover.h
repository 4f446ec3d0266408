// Pushover client: messages to one user through one application token. Every failure becomes
// false (or a failure text for the test); nothing is raised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "integrations/notification_client.h"

namespace talvex {

class PushoverClient final : public NotificationClient {
 public:
  // Files above this size are never attached; their caption goes as a plain message.
  static constexpr std::uint64_t kAttachmentLimit = 5242880;

  // Both values are trimmed; an absent record value counts as empty.
  // `priority` (-2 to 1) goes with every send; quiet hours still send -1.
  PushoverClient(const std::string& user_key, const std::string& app_token,
                 std::optional<int> priority = std::nullopt);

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
  bool has_credentials() const { return !_user_key.empty() && !_app_token.empty(); }
  // The "priority" field of a send, if any.
  std::optional<std::string> priority_field(bool silent) const;

  const std::string _user_key;
  const std::string _app_token;
  const std::optional<int> _priority;
};

}  // namespace talvex
