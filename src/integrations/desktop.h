// The "Desktop" target: a pop-up on this machine. The platform's notification service sits
// behind DesktopNotifier, which a layer that may speak to it installs at start (the clients use
// no Qt), so another platform is one more implementation of that interface.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "integrations/notification_client.h"

namespace talvex {

inline constexpr const char* kNoDesktopService = "No desktop notification service on this session";

// One pop-up as the notification service shows it.
struct DesktopPopup {
  std::string summary;
  std::string body;
  std::string image_path;  // empty: no picture
  std::string folder;      // what its "Open folder" action opens; empty: no action
  int urgency = 1;         // 0 low, 1 normal, 2 critical
  bool silent = false;     // quiet hours: low urgency and no sound
};

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // Delivered once the service took it; refused (with the user's text) when there is none.
  virtual SendResult show(const DesktopPopup& popup) = 0;
  // Whether a notification service answers on this session now.
  virtual bool available() = 0;
};

// Shared by every Desktop client; null until a platform installs one.
void set_desktop_notifier(std::shared_ptr<DesktopNotifier> notifier);
std::shared_ptr<DesktopNotifier> desktop_notifier();

// The folder a notification text names on its folder line ("📁 ..."); empty when it has none.
std::string folder_of_text(const std::string& text);

class DesktopClient final : public NotificationClient {
 public:
  // `urgency`: 0 to 2; absent is normal.
  explicit DesktopClient(std::optional<int> urgency = std::nullopt);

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
  // The file itself never travels: the pop-up names it, shows the thumbnail and opens its folder.
  bool file_takes_caption() const override { return true; }
  bool file_takes_thumbnail() const override { return true; }

 private:
  SendResult show(const std::string& text, const std::string& image, std::string folder,
                  bool silent) const;

  const int _urgency;
};

}  // namespace talvex
