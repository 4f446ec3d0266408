#include "integrations/webhooks.h"

#include "common/text.h"
#include "integrations/client_common.h"
#include "integrations/encoding.h"
#include "integrations/http.h"

namespace talvex {
namespace {

using namespace client_common;

constexpr std::size_t kDiscordLimit = 2000;

// One pool per class. Never destroyed: detached threads may still send while the process exits.
http::Pool& discord_pool() {
  static auto* p = new http::Pool;
  return *p;
}
http::Pool& slack_pool() {
  static auto* p = new http::Pool;
  return *p;
}

bool discord_success(const http::Response& r) {
  return r.answered && (r.status == 200 || r.status == 204);
}

bool head(http::Pool& pool, const std::string& url) {
  http::Request request;
  request.method = http::Method::kHead;
  request.url = url;
  request.timeout_seconds = kWarmupTimeout;
  return pool.perform(request).answered;
}

std::pair<bool, std::string> test_outcome(const http::Response& r, bool success) {
  if (!r.answered) return {false, r.error};
  if (success) return {true, kSentText};
  return {false, http_status_text(r.status)};
}

}  // namespace

DiscordClient::DiscordClient(const std::string& webhook_url) : _webhook_url(trim(webhook_url)) {}

bool DiscordClient::send_message(const std::string& text, bool) {
  Record body = {{"content", utf8_prefix(text, kDiscordLimit)}};
  return discord_success(
      discord_pool().perform(http::json_post(_webhook_url, body, kMessageTimeout)));
}

bool DiscordClient::upload(const std::string& path, const std::string& content) {
  if (!is_regular_file(path)) return false;
  http::FileBody file(path);
  http::MultipartBody body;
  if (!content.empty())
    body.parts.push_back(http::Part::text("content", utf8_prefix(content, kDiscordLimit)));
  body.parts.push_back(http::Part::file_part("file", file));
  http::Request request;
  request.method = http::Method::kPost;
  request.url = _webhook_url;
  request.body = std::move(body);
  request.timeout_seconds = kFileTimeout;
  return discord_success(discord_pool().perform(request));
}

bool DiscordClient::send_file(const std::string& file_path, const std::string&, const std::string&,
                              bool) {
  return upload(file_path, "");
}

bool DiscordClient::send_photo(const std::string& photo_path, const std::string& caption, bool) {
  return upload(photo_path, caption);
}

std::pair<bool, std::string> DiscordClient::test_connection() {
  Record body = {{"content", kConnectedText}};
  auto response = discord_pool().perform(http::json_post(_webhook_url, body, kTestTimeout));
  return test_outcome(response, discord_success(response));
}

bool DiscordClient::warmup_connection() {
  return head(discord_pool(), _webhook_url);
}

SlackClient::SlackClient(const std::string& webhook_url) : _webhook_url(trim(webhook_url)) {}

bool SlackClient::send_message(const std::string& text, bool) {
  Record body = {{"text", text}};
  auto response = slack_pool().perform(http::json_post(_webhook_url, body, kMessageTimeout));
  return response.answered && response.status == 200;
}

bool SlackClient::send_file(const std::string&, const std::string&, const std::string&, bool) {
  return false;
}

bool SlackClient::send_photo(const std::string&, const std::string&, bool) {
  return false;
}

std::pair<bool, std::string> SlackClient::test_connection() {
  Record body = {{"text", kConnectedText}};
  auto response = slack_pool().perform(http::json_post(_webhook_url, body, kTestTimeout));
  return test_outcome(response, response.answered && response.status == 200);
}

bool SlackClient::warmup_connection() {
  return head(slack_pool(), _webhook_url);
}

}  // namespace talvex
