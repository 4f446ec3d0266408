// Telegram Bot API client: one bot posting to one chat.
#pragma once

#include <string>

#include "integrations/notification_client.h"

namespace talvex {

// Posts to the Bot API for the chat given at construction. Its messages can be edited, and its
// files can carry a caption and a thumbnail.
class TelegramClient final : public NotificationClient {
 public:
  // Both values are trimmed. (An absent record value is refused by the client factory.)
  TelegramClient(const std::string& bot_token, const std::string& chat_id);

  // The send_ methods report only whether delivery succeeded. The matching deliver_ methods return
  // the full SendResult, including the retry wait and the message id.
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
  // Accepts the message strings returned by deliver_*, with or without their "caption:" mark.
  SendResult edit_message(const std::string& message, const std::string& text) override;
  bool file_takes_caption() const override { return true; }
  bool file_takes_thumbnail() const override { return true; }

 private:
  std::string method_url(const char* method) const;
  SendResult send_media(const char* method, const char* field, const std::string& path,
                        const std::string& caption, const std::string& thumb_path, bool silent);

  // Both values are set once, already trimmed, and every request reads them.
  const std::string _bot_token;
  const std::string _chat_id;
};

}  // namespace talvex
