// The services' public pages that the guide and the target editor point at: app downloads, store
// pages, documentation and the Telegram bots that hand out credentials.
#pragma once

namespace talvex::links {

// Each address is an inline constexpr C string, so every translation unit shares one definition
// and can use it in constant expressions.
inline constexpr const char* TELEGRAM_IOS =
    "https://apps.apple.com/app/telegram-messenger/id686449807";
inline constexpr const char* TELEGRAM_ANDROID =
    "https://play.google.com/store/apps/details?id=org.telegram.messenger";
inline constexpr const char* TELEGRAM_DESKTOP = "https://desktop.telegram.org/";
// The bot that creates a Telegram bot and issues its token; the next one reports a user's chat ID.
inline constexpr const char* TELEGRAM_BOTFATHER = "https://t.me/BotFather";
inline constexpr const char* TELEGRAM_USERINFOBOT = "https://t.me/userinfobot";

inline constexpr const char* DISCORD_DOWNLOAD = "https://discord.com/download";

inline constexpr const char* SLACK_IOS = "https://slack.com/downloads/ios";
inline constexpr const char* SLACK_ANDROID = "https://slack.com/downloads/android";
inline constexpr const char* SLACK_MAC = "https://slack.com/downloads/mac";
inline constexpr const char* SLACK_WINDOWS = "https://slack.com/downloads/windows";
inline constexpr const char* SLACK_LINUX = "https://slack.com/downloads/linux";
// The page where a Slack app with incoming webhooks is created. service_ui_table.cpp writes this
// and the other addresses as literals of its own, so a changed address has to be changed there as
// well.
inline constexpr const char* SLACK_APPS = "https://api.slack.com/apps";

inline constexpr const char* NTFY_APP_STORE = "https://apps.apple.com/app/ntfy/id1625396347";
inline constexpr const char* NTFY_GOOGLE_PLAY =
    "https://play.google.com/store/apps/details?id=io.heckel.ntfy";

// The Pushover sign-in page, which the Pushover guide also links through its own copy.
inline constexpr const char* PUSHOVER_SITE = "https://pushover.net";
inline constexpr const char* PUSHOVER_IOS = "https://pushover.net/clients/ios";
inline constexpr const char* PUSHOVER_ANDROID = "https://pushover.net/clients/android";
inline constexpr const char* PUSHOVER_DESKTOP = "https://pushover.net/clients/desktop";

inline constexpr const char* GOTIFY_GOOGLE_PLAY =
    "https://play.google.com/store/apps/details?id=com.github.gotify";
inline constexpr const char* GOTIFY_DOCS = "https://gotify.net/docs/";

}  // namespace talvex::links
