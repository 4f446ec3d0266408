#include "integrations/desktop.h"

#include <filesystem>
#include <mutex>

#include "integrations/client_common.h"

namespace talvex {
namespace {

using namespace client_common;

constexpr const char* kFolderMark = "\xF0\x9F\x93\x81 ";  // the texts' folder line

std::mutex g_notifier_mutex;
std::shared_ptr<DesktopNotifier> g_notifier;

}  // namespace

void set_desktop_notifier(std::shared_ptr<DesktopNotifier> notifier) {
  std::lock_guard lock(g_notifier_mutex);
  g_notifier = std::move(notifier);
}

std::shared_ptr<DesktopNotifier> desktop_notifier() {
  std::lock_guard lock(g_notifier_mutex);
  return g_notifier;
}

std::string folder_of_text(const std::string& text) {
  const std::string mark = kFolderMark;
  std::size_t at = text.rfind("\n" + mark);
  if (at != std::string::npos)
    ++at;
  else if (text.rfind(mark, 0) == 0)
    at = 0;
  else
    return {};
  const std::size_t begin = at + mark.size();
  return text.substr(begin, text.find('\n', begin) - begin);
}

DesktopClient::DesktopClient(std::optional<int> urgency) : _urgency(urgency.value_or(1)) {}

SendResult DesktopClient::show(const std::string& text, const std::string& image,
                               std::string folder, bool silent) const {
  auto notifier = desktop_notifier();
  if (!notifier) return SendResult::refused(kNoDesktopService);
  DesktopPopup popup;
  // The first line is the title; the rest shows under it.
  const std::size_t line_end = text.find('\n');
  popup.summary = text.substr(0, line_end);
  if (line_end != std::string::npos) popup.body = text.substr(line_end + 1);
  popup.image_path = image;
  popup.folder = std::move(folder);
  popup.urgency = silent ? 0 : _urgency;
  popup.silent = silent;
  return notifier->show(popup);
}

bool DesktopClient::send_message(const std::string& text, bool disable_notification) {
  return deliver_message(text, disable_notification).delivered();
}

SendResult DesktopClient::deliver_message(const std::string& text, bool disable_notification) {
  return show(text, {}, folder_of_text(text), disable_notification);
}

bool DesktopClient::send_file(const std::string& file_path, const std::string& caption,
                              const std::string& thumb_path, bool disable_notification) {
  return deliver_file(file_path, caption, thumb_path, disable_notification).delivered();
}

SendResult DesktopClient::deliver_file(const std::string& file_path, const std::string& caption,
                                       const std::string& thumb_path, bool disable_notification) {
  if (!is_regular_file(file_path)) return SendResult::refused("File not found");
  const std::string folder = std::filesystem::path(file_path).parent_path().string();
  const std::string text = caption.empty() ? "File ready: " + base_name(file_path) : caption;
  return show(text, is_regular_file(thumb_path) ? thumb_path : std::string(), folder,
              disable_notification);
}

bool DesktopClient::send_photo(const std::string& photo_path, const std::string& caption,
                               bool disable_notification) {
  return deliver_photo(photo_path, caption, disable_notification).delivered();
}

SendResult DesktopClient::deliver_photo(const std::string& photo_path, const std::string& caption,
                                        bool disable_notification) {
  if (!is_regular_file(photo_path)) return SendResult::refused("File not found");
  return show(caption, photo_path, folder_of_text(caption), disable_notification);
}

std::pair<bool, std::string> DesktopClient::test_connection() {
  const SendResult result = show("Talvex\nTest notification from Talvex!", {}, {}, false);
  if (result.delivered()) return {true, "Notification shown on this desktop."};
  return {false, result.error};
}

bool DesktopClient::warmup_connection() {
  auto notifier = desktop_notifier();
  return notifier && notifier->available();
}

}  // namespace talvex
