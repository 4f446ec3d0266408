// One target of each service, all pointed at the benchmark's local server.
#pragma once

#include "common/record.h"
#include "support/http_server.h"

namespace talvex::bench {

inline Record six_targets(const test::HttpServer& server) {
  return {
      {{"type", "telegram"}, {"bot_token", "1:tok"}, {"chat_id", "42"}},
      {{"type", "ntfy"}, {"topic", "renders"}},
      {{"type", "pushover"}, {"user_key", "u"}, {"app_token", "a"}},
      {{"type", "gotify"}, {"gotify_url", server.url("/gotify")}, {"gotify_token", "g"}},
      {{"type", "discord"}, {"webhook_url", server.url("/discord")}},
      {{"type", "slack"}, {"webhook_url", server.url("/slack")}},
  };
}

}  // namespace talvex::bench
