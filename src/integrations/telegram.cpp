/*
 * Sends text, documents and photos to one chat through the Bot API, and edits what it sent. Every
 * call builds a JSON or multipart request to method_url and sends it through one process-wide
 * pool. outcome turns the answer into a SendResult: status 200 means delivered, a 429 supplies the
 * retry wait, and the returned message id is kept. Ids of messages that carried a file get a
 * "caption:" mark, so a later edit_message knows whether to change text or a caption. Each send_
 * method returns only the delivered flag of its deliver_ twin.
 */
#include "integrations/telegram.h"

#include <memory>

#include "common/text.h"
#include "integrations/client_common.h"
#include "integrations/encoding.h"
#include "integrations/endpoints.h"
#include "integrations/http.h"

namespace talvex {
namespace {

using namespace client_common;

// The lengths passed to utf8_prefix when cutting message text and captions.
constexpr std::size_t kTextLimit = 4096;
constexpr std::size_t kCaptionLimit = 1024;

// Never destroyed: detached threads may still send while the process exits.
http::Pool& pool() {
  static auto* p = new http::Pool;
  return *p;
}

}  // namespace

TelegramClient::TelegramClient(const std::string& bot_token, const std::string& chat_id)
    : _bot_token(trim(bot_token)), _chat_id(trim(chat_id)) {}

std::string TelegramClient::method_url(const char* method) const {
  // The token is encoded as a single path segment, giving a URL such as base +
  // "/bot123:abc/sendMessage".
  return endpoints::telegram_api_base() + "/bot" + encode_path_segment(_bot_token) + "/" + method;
}

namespace {

// A message sent with a file or photo is changed through its caption.
constexpr const char* kCaptionMark = "caption:";

// `caption`: the message carries a file or photo, so an edit changes its caption.
SendResult outcome(const http::Response& response, bool caption = false) {
  const bool ok = response.answered && response.status == 200;
  double wait = 0;
  // A wait is read only from a 429 answer, taking retry_after from the answer's "parameters"
  // object. Any other answer leaves it at 0.
  if (response.answered && response.status == 429)
    wait = http::answer_number(response.body, "retry_after", "parameters");
  SendResult result = http::result_of(response, ok, wait);
  if (ok) {
    const std::string id = http::answer_text(response.body, "message_id", "result");
    // A message sent with a file and id 57 is remembered as "caption:57". A plain text message is
    // remembered as "57".
    if (!id.empty()) result.message = (caption ? kCaptionMark : "") + id;
  }
  return result;
}

}  // namespace

bool TelegramClient::send_message(const std::string& text, bool disable_notification) {
  return deliver_message(text, disable_notification).delivered();
}

SendResult TelegramClient::deliver_message(const std::string& text, bool disable_notification) {
  Record body = {{"chat_id", _chat_id}, {"text", utf8_prefix(text, kTextLimit)}};
  // The flag is added only when set, so normal messages omit the key.
  if (disable_notification) body["disable_notification"] = true;
  return outcome(pool().perform(http::json_post(method_url("sendMessage"), body, kMessageTimeout)));
}

SendResult TelegramClient::send_media(const char* method, const char* field,
                                      const std::string& path, const std::string& caption,
                                      const std::string& thumb_path, bool silent) {
  // A missing main file is refused before any request is made.
  if (!is_regular_file(path)) return SendResult::refused("File not found");
  http::FileBody file(path);
  std::unique_ptr<http::FileBody> thumb;
  // A missing or unreadable thumbnail is skipped without error, unlike the main file.
  if (!thumb_path.empty() && is_regular_file(thumb_path))
    thumb = std::make_unique<http::FileBody>(thumb_path);

  http::MultipartBody body;
  body.parts.push_back(http::Part::text("chat_id", _chat_id));
  if (!caption.empty())
    body.parts.push_back(http::Part::text("caption", utf8_prefix(caption, kCaptionLimit)));
  if (silent) body.parts.push_back(http::Part::text("disable_notification", "true"));
  body.parts.push_back(http::Part::file_part(field, file));
  if (thumb) body.parts.push_back(http::Part::file_part("thumb", *thumb));

  http::Request request;
  request.method = http::Method::kPost;
  request.url = method_url(method);
  request.body = std::move(body);
  request.timeout_seconds = kFileTimeout;
  return outcome(pool().perform(request), true);
}

SendResult TelegramClient::edit_message(const std::string& message, const std::string& text) {
  // rfind with position 0 tests whether the id starts with the caption mark.
  const bool caption = message.rfind(kCaptionMark, 0) == 0;
  const std::string id = caption ? message.substr(std::string(kCaptionMark).size()) : message;
  // At most 18 digits keeps the id below 9.22e18, so std::stoll can neither throw nor overflow.
  // Empty or non-digit ids are refused without a request.
  if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos)
    return SendResult::refused("No message to change");
  Record body = {{"chat_id", _chat_id}, {"message_id", std::stoll(id)}};
  if (caption)
    body["caption"] = utf8_prefix(text, kCaptionLimit);
  else
    body["text"] = utf8_prefix(text, kTextLimit);
  return outcome(
      pool().perform(http::json_post(method_url(caption ? "editMessageCaption" : "editMessageText"),
                                     body, kMessageTimeout)),
      caption);
}

bool TelegramClient::send_file(const std::string& file_path, const std::string& caption,
                               const std::string& thumb_path, bool disable_notification) {
  return deliver_file(file_path, caption, thumb_path, disable_notification).delivered();
}

SendResult TelegramClient::deliver_file(const std::string& file_path, const std::string& caption,
                                        const std::string& thumb_path, bool disable_notification) {
  return send_media("sendDocument", "document", file_path, caption, thumb_path,
                    disable_notification);
}

bool TelegramClient::send_photo(const std::string& photo_path, const std::string& caption,
                                bool disable_notification) {
  return deliver_photo(photo_path, caption, disable_notification).delivered();
}

SendResult TelegramClient::deliver_photo(const std::string& photo_path, const std::string& caption,
                                         bool disable_notification) {
  return send_media("sendPhoto", "photo", photo_path, caption, "", disable_notification);
}

// Sends a real message with the test time-out. A failure reports the connection error, then the
// answer's "description", then the bare HTTP status, in that order of preference.
std::pair<bool, std::string> TelegramClient::test_connection() {
  Record body = {{"chat_id", _chat_id}, {"text", kConnectedText}};
  auto response = pool().perform(http::json_post(method_url("sendMessage"), body, kTestTimeout));
  if (!response.answered) return {false, response.error};
  if (response.status == 200) return {true, kSentText};
  Record answer;
  try {
    // A non-200 answer that is not JSON is reported with the parser's own message.
    answer = Record::parse(response.body);
  } catch (const Record::parse_error& e) {
    return {false, std::string("Answer is not JSON: ") + e.what()};
  }
  if (const Record* description = find_key(answer, "description"))
    return {false, answer_excerpt(description->is_string() ? description->get<std::string>()
                                                           : http::to_json(*description))};
  return {false, http_status_text(response.status)};
}

// Asks for getMe only to open a connection. It returns true for any answer, even an error status.
bool TelegramClient::warmup_connection() {
  http::Request request;
  request.method = http::Method::kGet;
  request.url = method_url("getMe");
  request.timeout_seconds = kWarmupTimeout;
  return pool().perform(request).answered;
}

}  // namespace talvex
