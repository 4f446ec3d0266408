/*
 * Holds, in one table, the texts that the target editor and the setup guide show for each
 * notification service: a short HTML note, a longer HTML guide and tabs of download or
 * documentation links. The table is built once on first use and then only read. Lookup is by key.
 * setup_note_html and field_qr_text combine an entry's texts with a server address the user typed:
 * the first for the editor's note, the second for the text a QR code encodes.
 */
#include "ui/service_ui_table.h"

namespace talvex {
namespace {

// Each appears more than once in the texts below.
constexpr const char* kSlackApps = "https://api.slack.com/apps";
// The Pushover guide has %1 twice, as the link target and as its visible text. A single arg call
// fills both, because arg replaces every occurrence of the lowest-numbered placeholder.
constexpr const char* kPushoverSite = "https://pushover.net";

// Every note line, heading and guide is inserted into rich text as it stands, so a literal angle
// bracket or ampersand must be written as an entity, as the Discord and MQTT lines do with &gt;
// and &lt;hostname&gt;. Only the Pushover guide, the Slack guide and the first Slack note line
// pass through arg, so only they may hold placeholders.
std::vector<ServiceUi> make_table() {
  // Converted once and used by both the first Slack note line and the Slack guide. The guide's two
  // %1 become the link target and its text, so the note and the guide always show the same
  // address.
  const QString slack_apps = QString::fromLatin1(kSlackApps);
  // The entries keep this order in service_ui_table. Fields an entry does not name keep their
  // defaults: desktop has neither editor nor guide tabs, and ntfy is the only entry with a
  // server_note_line or a field_qr. A new entry needs a key that no other entry has, because
  // find_service_ui returns the first match and would never reach a later entry with the same key.
  return {
      {.key = "telegram",
       .note_heading = QStringLiteral("Telegram Setup:"),
       .note_lines = {QStringLiteral(
                          "1. Message <a href='https://t.me/BotFather'>@BotFather</a> with <code "
                          "style='background:#88888844; padding:2px; border-radius:4px;'>/newbot"
                          "</code> to get your <b>Bot Token</b>."),
                      QStringLiteral("2. Message <a href='https://t.me/userinfobot'>@userinfobot"
                                     "</a> to get your personal <b>Chat ID</b>."),
                      QStringLiteral("3. <b>Important:</b> Start a conversation with your new "
                                     "bot before testing.")},
       .editor_tabs = {{"iOS", "https://apps.apple.com/app/telegram-messenger/id686449807",
                        "Download iOS App"},
                       {"Android",
                        "https://play.google.com/store/apps/details?id=org.telegram.messenger",
                        "Download Android App"},
                       {"Desktop", "https://desktop.telegram.org/", "Download Desktop App"}},
       .guide = QStringLiteral(
           "<h2>HOW TO SET UP TELEGRAM NOTIFICATIONS</h2>"
           "<p>Telegram delivers your render alerts through a bot of your own. Talvex needs two "
           "things: the bot's <strong>Bot Token</strong> and your own <strong>Chat "
           "ID</strong>.</p>"
           "<ol>"
           "<li><strong>Create a Bot:</strong> In the Telegram app, search for "
           "<code>@BotFather</code> and send it <code>/newbot</code>.</li>"
           "<li>Follow its instructions to pick a display name and a username for your bot.</li>"
           "<li>BotFather then hands you the <strong>HTTP API Token</strong>, a long string such "
           "as <code>123456789:ABCdefGhIJKlmNoPQRsTUVwxyZ...</code>. Copy it exactly as "
           "shown.</li>"
           "<li><strong>Get your Chat ID:</strong> Search for <code>@userinfobot</code> and start "
           "a chat with it. It answers at once with your personal <strong>Id</strong>, a number "
           "such as <code>123456789</code>. Copy it.</li>"
           "<li><em>(Optional) Group Chat:</em> To be notified in a group, add your bot to the "
           "group and forward any message of the group to <code>@userinfobot</code>. It reveals "
           "the group's chat ID, which usually begins with a minus sign.</li>"
           "<li><strong>Final Step:</strong> Send your new bot a <code>/start</code> message to "
           "open the conversation, then paste the token and the chat ID into Talvex and test the "
           "connection.</li>"
           "</ol>"),
       .guide_tabs = {{"iOS", "https://apps.apple.com/app/telegram-messenger/id686449807",
                       "Download iOS App"},
                      {"Android",
                       "https://play.google.com/store/apps/details?id=org.telegram.messenger",
                       "Download Android App"},
                      {"Desktop", "https://desktop.telegram.org/", "Download Desktop App"}}},
      {.key = "pushover",
       .note_heading = QStringLiteral("Pushover Setup:"),
       .note_lines = {QStringLiteral("1. Download Pushover on your phone and create an account."),
                      QStringLiteral("2. Copy your <b>User Key</b> from the dashboard."),
                      QStringLiteral("3. Create a new Application/API Token to get your <b>App "
                                     "Token</b>.")},
       .editor_tabs = {{"iOS", "https://pushover.net/clients/ios", "Get iOS App"},
                       {"Android", "https://pushover.net/clients/android", "Get Android App"}},
       .guide =
           QStringLiteral(
               "<h2>HOW TO SET UP PUSHOVER NOTIFICATIONS</h2>"
               "<p>Pushover is a dependable push service for your phone, tablet or desktop.</p>"
               "<ol>"
               "<li>Install the <strong>Pushover</strong> app and create an account, or sign in "
               "at <a href=\"%1\">%1</a>.</li>"
               "<li>In the web dashboard, copy your <strong>User Key</strong> from the main "
               "page.</li>"
               "<li>Scroll down to \"Your Applications\" and click <strong>Create an "
               "Application/API Token</strong>.</li>"
               "<li>Name the application <code>Talvex</code>, give it an icon if you like, and "
               "click Create.</li>"
               "<li>Copy the new <strong>API Token/Key</strong>.</li>"
               "<li>Paste the <strong>User Key</strong> and the <strong>API Token</strong> into "
               "Talvex and run a test.</li>"
               "</ol>"
               "<p class=\"note\"><strong>Note:</strong> Pushover becomes paid after a 30-day "
               "free trial, as a one-time purchase per platform.</p>")
               .arg(QString::fromLatin1(kPushoverSite)),
       .guide_tabs = {{"iOS", "https://pushover.net/clients/ios", "Download iOS App"},
                      {"Android", "https://pushover.net/clients/android", "Get Android App"},
                      {"Desktop", "https://pushover.net/clients/desktop", "Get Desktop App"}}},
      {.key = "gotify",
       .note_heading = QStringLiteral("Gotify Setup:"),
       .note_lines = {QStringLiteral("1. Self-host your Gotify server and access the web UI."),
                      QStringLiteral("2. Create a new App and copy the <b>App Token</b>."),
                      QStringLiteral("3. Provide your server's full URL and the token.")},
       .editor_tabs = {{"Docs", "https://gotify.net/docs/", "Gotify Docs"}},
       .guide = QStringLiteral(
           "<h2>HOW TO SET UP GOTIFY NOTIFICATIONS</h2>"
           "<p>Gotify is a self-hosted push server for those who want full control of their "
           "data.</p>"
           "<ol>"
           "<li>Run a Gotify server (Docker is the easiest way) and make sure this computer can "
           "reach it.</li>"
           "<li>Log in to its web dashboard.</li>"
           "<li>Open the <strong>Apps</strong> tab in the navigation menu.</li>"
           "<li>Click <strong>Create Application</strong>, name it <code>Talvex</code> and "
           "save.</li>"
           "<li>Reveal and copy the new <strong>App Token</strong> with the eye icon or the copy "
           "button.</li>"
           "<li>In Talvex, enter your server's full URL, such as "
           "<code>https://gotify.yourdomain.com</code>, and paste the App Token.</li>"
           "</ol>"),
       .guide_tabs = {{"Android", "https://play.google.com/store/apps/details?id=com.github.gotify",
                       "Download Android App"}}},
      {.key = "discord",
       .note_heading = QStringLiteral("Discord Setup:"),
       .note_lines = {QStringLiteral("1. Go to your Discord Server <b>Settings</b> &gt; "
                                     "<b>Integrations</b> &gt; <b>Webhooks</b>."),
                      QStringLiteral("2. Click <b>New Webhook</b>, customize it, and choose a "
                                     "channel."),
                      QStringLiteral("3. Click <b>Copy Webhook URL</b> and paste it above.")},
       .editor_tabs = {{"Download", "https://discord.com/download", "Download Discord"}},
       .guide = QStringLiteral(
           "<h2>HOW TO SET UP DISCORD NOTIFICATIONS</h2>"
           "<p>Discord lets outside applications post into a channel of your choice through "
           "<strong>Webhooks</strong>. One webhook link is all Talvex needs.</p>"
           "<ol>"
           "<li>Right-click your server's name at the top left and choose <strong>Server "
           "Settings</strong>.</li>"
           "<li>Open the <strong>Integrations</strong> tab in the left sidebar.</li>"
           "<li>Click <strong>Webhooks</strong>, then the <strong>New Webhook</strong> "
           "button.</li>"
           "<li><strong>Customize it:</strong> Give the webhook a name you will recognise, such "
           "as <code>Talvex Alerts</code>, and pick the text channel in the drop-down.</li>"
           "<li>Click <strong>Copy Webhook URL</strong>. The link looks like "
           "<code>https://discord.com/api/webhooks/...</code></li>"
           "<li>Click <strong>Save Changes</strong> at the bottom of the window.</li>"
           "<li>Paste the link into the Webhook URL field of Talvex and run a test.</li>"
           "</ol>"),
       .guide_tabs = {{"All Platforms", "https://discord.com/download", "Download Discord"}}},
      {.key = "slack",
       .note_heading = QStringLiteral("Slack Setup:"),
       .note_lines = {QStringLiteral("1. Go to <b>%1</b> and create an App.").arg(slack_apps),
                      QStringLiteral("2. Enable <b>Incoming Webhooks</b>."),
                      QStringLiteral("3. Click <b>Add New Webhook to Workspace</b>, select a "
                                     "channel, and paste the URL here.")},
       .editor_tabs = {{"iOS", "https://slack.com/downloads/ios", "Download iOS App"},
                       {"Android", "https://slack.com/downloads/android", "Download Android App"},
                       {"Mac", "https://slack.com/downloads/mac", "Download Mac App"},
                       {"Windows", "https://slack.com/downloads/windows", "Download Windows App"},
                       {"Linux", "https://slack.com/downloads/linux", "Download Linux App"}},
       .guide =
           QStringLiteral(
               "<h2>HOW TO SET UP SLACK NOTIFICATIONS</h2>"
               "<p>Slack needs a small custom app in your workspace to produce an "
               "<strong>Incoming Webhook URL</strong>.</p>"
               "<ol>"
               "<li>Open <a href=\"%1\">%1</a> in your browser and sign in to your "
               "workspace.</li>"
               "<li>Click <strong>Create New App</strong>, choose <strong>From scratch</strong>, "
               "name it <code>Talvex</code> and choose your workspace.</li>"
               "<li>On the next page, under the \"Add features and functionality\" section, "
               "click <strong>Incoming Webhooks</strong>.</li>"
               "<li>Switch <strong>Activate Incoming Webhooks</strong> to \"On\".</li>"
               "<li>At the bottom of the page click <strong>Add New Webhook to "
               "Workspace</strong>.</li>"
               "<li>Choose the channel for the notifications and click "
               "<strong>Allow</strong>.</li>"
               "<li>Copy the new webhook URL and paste it into Talvex.</li>"
               "</ol>")
               .arg(slack_apps),
       .guide_tabs = {{"iOS", "https://slack.com/downloads/ios", "Download iOS App"},
                      {"Android", "https://slack.com/downloads/android", "Download Android App"},
                      {"Mac", "https://slack.com/downloads/mac", "Download Mac App"},
                      {"Windows", "https://slack.com/downloads/windows", "Download Windows App"},
                      {"Linux", "https://slack.com/downloads/linux", "Download Linux App"}}},
      {.key = "ntfy",
       .note_heading = QStringLiteral("Ntfy Setup:"),
       .note_lines = {QStringLiteral("1. We generated a secure random topic for you (or you can "
                                     "type your own)."),
                      QStringLiteral("2. Download the Ntfy app on your phone."),
                      QStringLiteral("3. Tap the <b>+</b> button in the app and subscribe to this "
                                     "exact Topic Name.")},
       .server_note_line = QStringLiteral("4. Your own server: choose to use another server when "
                                          "subscribing and enter <b>%1</b>."),
       .editor_tabs = {{"iOS", "https://apps.apple.com/app/ntfy/id1625396347", "Get iOS App"},
                       {"Android", "https://play.google.com/store/apps/details?id=io.heckel.ntfy",
                        "Get Android App"}},
       .field_qr = {"topic", "Topic QR", "Scan to copy topic name", "server_url",
                    "Scan to copy topic address"},
       .guide = QStringLiteral(
           "<h2>HOW TO SET UP NTFY NOTIFICATIONS</h2>"
           "<p>ntfy delivers through a public server without an account. Messages are addressed "
           "by a unique <strong>Topic Name</strong>, and every phone subscribed to it receives "
           "them.</p>"
           "<ol>"
           "<li>Install the <strong>Ntfy</strong> app on your phone from the iOS App Store or "
           "Google Play.</li>"
           "<li>When you choose Ntfy as the target type in Talvex, a random <strong>Topic "
           "Name</strong> from a cryptographically secure source is generated for you "
           "automatically, for example <code>talvex-1a2b3c4d</code>.</li>"
           "<li>In the Ntfy app, tap the <strong>+ (Plus) button</strong> at the bottom right to "
           "subscribe to a new topic.</li>"
           "<li>Type the exact Topic Name, or scan the QR code that Talvex shows with your "
           "phone's camera.</li>"
           "<li>Tap <strong>Subscribe</strong>. Notifications sent to the topic now reach your "
           "phone.</li>"
           "</ol>"
           "<p class=\"note\"><strong>Security Note:</strong> Topics on the public server have "
           "no authentication: whoever knows a topic's name can read it. The long random name "
           "that Talvex generates keeps others from guessing yours.</p>"),
       .guide_tabs = {{"iOS", "https://apps.apple.com/app/ntfy/id1625396347", "Download iOS App"},
                      {"Android", "https://play.google.com/store/apps/details?id=io.heckel.ntfy",
                       "Get Android App"}}},
      {.key = "mqtt",
       .note_heading = QStringLiteral("MQTT Setup:"),
       .note_lines = {QStringLiteral(
                          "1. Enter your broker, e.g. <b>mqtt://homeassistant.local:1883</b> "
                          "(<b>mqtts://</b> for TLS)."),
                      QStringLiteral("2. Each event is a JSON document on "
                                     "<b>talvex/&lt;hostname&gt;/events</b>, QoS 1."),
                      QStringLiteral("3. <b>talvex/&lt;hostname&gt;/status</b> is retained: what "
                                     "this computer watches and what waits.")},
       .editor_tabs = {{"Home Assistant", "https://www.home-assistant.io/integrations/mqtt/",
                        "Home Assistant MQTT"},
                       {"Node-RED", "https://nodered.org/docs/", "Node-RED Docs"}},
       .guide = QStringLiteral(
           "<h2>MQTT: HOME ASSISTANT, NODE-RED AND YOUR OWN SCRIPTS</h2>"
           "<p>An MQTT target publishes every event it takes to the studio's broker as one JSON "
           "document, for programs rather than people: <code>kind</code>, <code>file</code>, "
           "<code>folder</code>, <code>time</code>, <code>sequence</code>, <code>job</code>, "
           "<code>metadata</code> and the human <code>text</code>.</p>"
           "<ol>"
           "<li>Choose <strong>MQTT</strong> as the target type and enter the broker's address "
           "(<code>mqtt://host:1883</code> or <code>mqtts://host:8883</code>), with a user and "
           "password when the broker asks for one.</li>"
           "<li>Events go to <code>talvex/&lt;hostname&gt;/events</code> unless you name another "
           "topic; <code>{hostname}</code> in a topic is this computer's name.</li>"
           "<li>In Home Assistant, an MQTT trigger on that topic starts an automation; in "
           "Node-RED, an <strong>mqtt in</strong> node with a JSON parser feeds a flow.</li>"
           "</ol>"
           "<p class=\"note\"><strong>Note:</strong> the retained "
           "<code>talvex/&lt;hostname&gt;/status</code> document turns "
           "<code>\"online\": false</code> when Talvex loses the broker without saying "
           "goodbye. The documents' schema is <code>docs/mqtt-event.schema.json</code>.</p>"),
       .guide_tabs = {{"Home Assistant", "https://www.home-assistant.io/integrations/mqtt/",
                       "Home Assistant MQTT"},
                      {"Node-RED", "https://nodered.org/docs/", "Node-RED Docs"}}},
      {.key = "desktop",
       .note_heading = QStringLiteral("Desktop Pop-ups:"),
       .note_lines = {QStringLiteral("1. Nothing to set up: notifications show on this computer."),
                      QStringLiteral("2. Press <b>Test Notification</b> to see one now."),
                      QStringLiteral("3. A pop-up's <b>Open folder</b> opens the render's "
                                     "folder.")},
       .guide = QStringLiteral(
           "<h2>DESKTOP POP-UPS</h2>"
           "<p>A Desktop target shows each notification as a pop-up on this computer, through "
           "the desktop's own notification service. It needs no account and no app, so it is "
           "the quickest way to see Talvex at work: add it, press <strong>Test "
           "Notification</strong>, and a pop-up appears.</p>"
           "<ol>"
           "<li>Choose <strong>Desktop</strong> as the target type and save it.</li>"
           "<li>A finished render shows its thumbnail or still image in the pop-up.</li>"
           "<li>The pop-up's <strong>Open folder</strong> action opens the folder of the "
           "render.</li>"
           "</ol>"
           "<p class=\"note\"><strong>Note:</strong> Pop-ups reach only this computer, and only "
           "while someone is signed in to its desktop. For a phone or a team's chat, add one of "
           "the other targets beside it. Without a desktop session (a server, the headless mode "
           "over SSH) Talvex says at start that no notification service is there.</p>")},
  };
}

}  // namespace

const std::vector<ServiceUi>& service_ui_table() {
  // A function-local static, so the table is built on the first call, with initialisation the
  // language makes thread-safe, and never changed afterwards. References and the pointers
  // find_service_ui returns therefore stay valid for the rest of the program.
  static const std::vector<ServiceUi> table = make_table();
  return table;
}

// A linear search over the table in its order, comparing the whole key exactly and with case
// counting: "Slack" finds nothing where "slack" finds the entry.
const ServiceUi* find_service_ui(QStringView key) {
  for (const ServiceUi& service : service_ui_table())
    if (key == QLatin1String(service.key)) return &service;
  // An unknown or empty key gives nullptr, since no entry has an empty key; callers must check
  // before dereferencing.
  return nullptr;
}

// The note for the target editor is the bold heading followed by the note lines joined with line
// breaks inside one styled div. The server line is added only when both a server is given and the
// entry has such a line, which here means only ntfy.
QString setup_note_html(const ServiceUi& service, const QString& server) {
  QStringList lines = service.note_lines;
  // The server is user input and is HTML-escaped before arg puts it into the bold tag: a server
  // "a&b" appears as "a&amp;b", so it shows as typed instead of being read as markup. With an
  // empty server, or for any other service, the note has exactly its three listed lines.
  if (!server.isEmpty() && !service.server_note_line.isEmpty())
    lines << service.server_note_line.arg(server.toHtmlEscaped());
  // The heading goes in unescaped, so it is markup just like the note lines.
  return QStringLiteral("<b style='font-size: 14px;'>") + service.note_heading +
         QStringLiteral("</b><br><div style='margin-top: 6px; line-height: 1.5;'>") +
         lines.join(QStringLiteral("<br>")) + QStringLiteral("</div>");
}

// The text a field's QR code encodes. With no server it is the bare value, such as the topic name
// itself. Otherwise it is the server joined to the value by one slash.
QString field_qr_text(const QString& value, const QString& server) {
  if (server.isEmpty()) return value;
  // Every trailing slash is stripped first, so "host/" and "host//" with the value "t1" both give
  // "host/t1" and never produce a doubled slash.
  QString base = server;
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base + QLatin1Char('/') + value;
}

}  // namespace talvex
