#include "ui/pages/guide_page.h"

#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include <initializer_list>

#include "ui/fonts.h"
#include "ui/glass_utils.h"
#include "ui/qr_utils.h"
#include "ui/service_links.h"

namespace talvex {

namespace {

struct DownloadTab {
  const char* title;
  const char* link;
  const char* caption;
};

struct Guide {
  const char* tab_title;
  const char* key;
  std::initializer_list<DownloadTab> downloads;
};

const Guide kGuides[] = {
    {"Telegram (Recommended)",
     "telegram",
     {{"iOS", links::TELEGRAM_IOS, "Download iOS App"},
      {"Android", links::TELEGRAM_ANDROID, "Download Android App"},
      {"Desktop", links::TELEGRAM_DESKTOP, "Download Desktop App"}}},
    {"Discord", "discord", {{"All Platforms", links::DISCORD_DOWNLOAD, "Download Discord"}}},
    {"Slack",
     "slack",
     {{"iOS", links::SLACK_IOS, "Download iOS App"},
      {"Android", links::SLACK_ANDROID, "Download Android App"},
      {"Mac", links::SLACK_MAC, "Download Mac App"},
      {"Windows", links::SLACK_WINDOWS, "Download Windows App"},
      {"Linux", links::SLACK_LINUX, "Download Linux App"}}},
    {"Ntfy (Recommended)",
     "ntfy",
     {{"iOS", links::NTFY_APP_STORE, "Download iOS App"},
      {"Android", links::NTFY_GOOGLE_PLAY, "Get Android App"}}},
    {"Pushover (Robust)",
     "pushover",
     {{"iOS", links::PUSHOVER_IOS, "Download iOS App"},
      {"Android", links::PUSHOVER_ANDROID, "Get Android App"},
      {"Desktop", links::PUSHOVER_DESKTOP, "Get Desktop App"}}},
    {"Gotify (Self-hosted)",
     "gotify",
     {{"Android", links::GOTIFY_GOOGLE_PLAY, "Download Android App"}}},
};

QString style_block() {
  const QString sans = QString::fromUtf8(SANS.data(), qsizetype(SANS.size()));
  const QString mono = QString::fromUtf8(MONO.data(), qsizetype(MONO.size()));
  return QStringLiteral(
             "<style>"
             "body { font-family: '%1'; font-size: 14px; line-height: 1.6; padding: 10px 15px; }"
             "h2 { font-size: 18px; margin-top: 10px; margin-bottom: 15px; letter-spacing: 1px; "
             "font-weight: bold; border-bottom: 1px solid #333; padding-bottom: 8px; }"
             "p { font-size: 14px; margin-bottom: 16px; }"
             "li { font-size: 14px; margin-bottom: 12px; }"
             "strong { font-weight: bold; }"
             "code { font-family: '%2'; padding: 3px 6px; border-radius: 5px; font-size: 13px; "
             "font-weight: bold; background: #88888844; }"
             ".note { padding: 14px 18px; border-radius: 10px; margin-top: 25px; "
             "border-left: 4px solid #888; }"
             "a { font-weight: bold; text-decoration: underline; }"
             "a:hover { text-decoration: none; }"
             "</style>")
      .arg(sans, mono);
}

QString telegram_guide() {
  return QStringLiteral(
      "<h2>HOW TO SET UP TELEGRAM NOTIFICATIONS</h2>"
      "<p>Telegram delivers your render alerts through a bot of your own. Talvex needs two "
      "things: the bot's <strong>Bot Token</strong> and your own <strong>Chat ID</strong>.</p>"
      "<ol>"
      "<li><strong>Create a Bot:</strong> In the Telegram app, search for <code>@BotFather</code> "
      "and send it <code>/newbot</code>.</li>"
      "<li>Follow its instructions to pick a display name and a username for your bot.</li>"
      "<li>BotFather then hands you the <strong>HTTP API Token</strong>, a long string such as "
      "<code>123456789:ABCdefGhIJKlmNoPQRsTUVwxyZ...</code>. Copy it exactly as shown.</li>"
      "<li><strong>Get your Chat ID:</strong> Search for <code>@userinfobot</code> and start a "
      "chat with it. It answers at once with your personal <strong>Id</strong>, a number such as "
      "<code>123456789</code>. Copy it.</li>"
      "<li><em>(Optional) Group Chat:</em> To be notified in a group, add your bot to the group "
      "and forward any message of the group to <code>@userinfobot</code>. It reveals the group's "
      "chat ID, which usually begins with a minus sign.</li>"
      "<li><strong>Final Step:</strong> Send your new bot a <code>/start</code> message to open "
      "the conversation, then paste the token and the chat ID into Talvex and test the "
      "connection.</li>"
      "</ol>");
}

QString discord_guide() {
  return QStringLiteral(
      "<h2>HOW TO SET UP DISCORD NOTIFICATIONS</h2>"
      "<p>Discord lets outside applications post into a channel of your choice through "
      "<strong>Webhooks</strong>. One webhook link is all Talvex needs.</p>"
      "<ol>"
      "<li>Right-click your server's name at the top left and choose <strong>Server "
      "Settings</strong>.</li>"
      "<li>Open the <strong>Integrations</strong> tab in the left sidebar.</li>"
      "<li>Click <strong>Webhooks</strong>, then the <strong>New Webhook</strong> button.</li>"
      "<li><strong>Customize it:</strong> Give the webhook a name you will recognise, such as "
      "<code>Talvex Alerts</code>, and pick the text channel in the drop-down.</li>"
      "<li>Click <strong>Copy Webhook URL</strong>. The link looks like "
      "<code>https://discord.com/api/webhooks/...</code></li>"
      "<li>Click <strong>Save Changes</strong> at the bottom of the window.</li>"
      "<li>Paste the link into the Webhook URL field of Talvex and run a test.</li>"
      "</ol>");
}

QString slack_guide() {
  return QStringLiteral(
             "<h2>HOW TO SET UP SLACK NOTIFICATIONS</h2>"
             "<p>Slack needs a small custom app in your workspace to produce an "
             "<strong>Incoming Webhook URL</strong>.</p>"
             "<ol>"
             "<li>Open <a href=\"%1\">%1</a> in your browser and sign in to your workspace.</li>"
             "<li>Click <strong>Create New App</strong>, choose <strong>From scratch</strong>, "
             "name it <code>Talvex</code> and choose your workspace.</li>"
             "<li>On the next page, under the \"Add features and functionality\" section, click "
             "<strong>Incoming Webhooks</strong>.</li>"
             "<li>Switch <strong>Activate Incoming Webhooks</strong> to \"On\".</li>"
             "<li>At the bottom of the page click <strong>Add New Webhook to "
             "Workspace</strong>.</li>"
             "<li>Choose the channel for the notifications and click <strong>Allow</strong>.</li>"
             "<li>Copy the new webhook URL and paste it into Talvex.</li>"
             "</ol>")
      .arg(QString::fromLatin1(links::SLACK_APPS));
}

QString ntfy_guide() {
  return QStringLiteral(
      "<h2>HOW TO SET UP NTFY NOTIFICATIONS</h2>"
      "<p>ntfy delivers through a public server without an account. Messages are addressed by a "
      "unique <strong>Topic Name</strong>, and every phone subscribed to it receives them.</p>"
      "<ol>"
      "<li>Install the <strong>Ntfy</strong> app on your phone from the iOS App Store or Google "
      "Play.</li>"
      "<li>When you choose Ntfy as the target type in Talvex, a random <strong>Topic "
      "Name</strong> from a cryptographically secure source is generated for you automatically, "
      "for example <code>talvex-1a2b3c4d</code>.</li>"
      "<li>In the Ntfy app, tap the <strong>+ (Plus) button</strong> at the bottom right to "
      "subscribe to a new topic.</li>"
      "<li>Type the exact Topic Name, or scan the QR code that Talvex shows with your phone's "
      "camera.</li>"
      "<li>Tap <strong>Subscribe</strong>. Notifications sent to the topic now reach your "
      "phone.</li>"
      "</ol>"
      "<p class=\"note\"><strong>Security Note:</strong> Topics on the public server have no "
      "authentication: whoever knows a topic's name can read it. The long random name that "
      "Talvex generates keeps others from guessing yours.</p>");
}

QString pushover_guide() {
  return QStringLiteral(
             "<h2>HOW TO SET UP PUSHOVER NOTIFICATIONS</h2>"
             "<p>Pushover is a dependable push service for your phone, tablet or desktop.</p>"
             "<ol>"
             "<li>Install the <strong>Pushover</strong> app and create an account, or sign in at "
             "<a href=\"%1\">%1</a>.</li>"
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
             "<p class=\"note\"><strong>Note:</strong> Pushover becomes paid after a 30-day free "
             "trial, as a one-time purchase per platform.</p>")
      .arg(QString::fromLatin1(links::PUSHOVER_SITE));
}

QString gotify_guide() {
  return QStringLiteral(
      "<h2>HOW TO SET UP GOTIFY NOTIFICATIONS</h2>"
      "<p>Gotify is a self-hosted push server for those who want full control of their "
      "data.</p>"
      "<ol>"
      "<li>Run a Gotify server (Docker is the easiest way) and make sure this computer can reach "
      "it.</li>"
      "<li>Log in to its web dashboard.</li>"
      "<li>Open the <strong>Apps</strong> tab in the navigation menu.</li>"
      "<li>Click <strong>Create Application</strong>, name it <code>Talvex</code> and save.</li>"
      "<li>Reveal and copy the new <strong>App Token</strong> with the eye icon or the copy "
      "button.</li>"
      "<li>In Talvex, enter your server's full URL, such as "
      "<code>https://gotify.yourdomain.com</code>, and paste the App Token.</li>"
      "</ol>");
}

}  // namespace

GuidePage::GuidePage(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(18);

  auto [card, card_layout] = _make_card(QStringLiteral("SETUP GUIDE"));
  _tabs = new QTabWidget(card);

  for (const Guide& guide : kGuides) {
    auto* tab = new QWidget();
    auto* tab_layout = new QVBoxLayout(tab);

    auto* browser = new QTextBrowser(tab);
    // Every link goes to the system browser; the guide itself never navigates away.
    browser->setOpenLinks(false);
    connect(browser, &QTextBrowser::anchorClicked, browser,
            [](const QUrl& url) { QDesktopServices::openUrl(url); });
    browser->setHtml(_get_guide_html(QString::fromLatin1(guide.key)));
    tab_layout->addWidget(browser, 1);

    auto* downloads = new QTabWidget(tab);
    downloads->setMaximumHeight(290);
    for (const DownloadTab& d : guide.downloads) {
      QWidget* qr_page = create_qr_tab(QString::fromLatin1(d.link), QString::fromUtf8(d.caption));
      // Within the 290 px the code and its caption only fit without the layout's margins.
      qr_page->layout()->setContentsMargins(0, 0, 0, 0);
      downloads->addTab(qr_page, QString::fromUtf8(d.title));
    }
    tab_layout->addWidget(downloads, 0);

    const int index = _tabs->addTab(tab, QString::fromUtf8(guide.tab_title));
    _tabs->tabBar()->setTabData(index, QString::fromLatin1(guide.key));
  }

  card_layout->addWidget(_tabs);
  layout->addWidget(card);
}

std::pair<QFrame*, QVBoxLayout*> GuidePage::_make_card(const QString& title) {
  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("Card"));
  auto* card_layout = new QVBoxLayout(card);
  card_layout->setContentsMargins(18, 18, 18, 18);
  card_layout->setSpacing(12);
  auto* title_label = new QLabel(title, card);
  title_label->setObjectName(QStringLiteral("SectionTitle"));
  card_layout->addWidget(title_label);
  return {card, card_layout};
}

QString GuidePage::_get_guide_html(const QString& service_key) {
  QString content;
  if (service_key == QLatin1String("telegram"))
    content = telegram_guide();
  else if (service_key == QLatin1String("discord"))
    content = discord_guide();
  else if (service_key == QLatin1String("slack"))
    content = slack_guide();
  else if (service_key == QLatin1String("ntfy"))
    content = ntfy_guide();
  else if (service_key == QLatin1String("pushover"))
    content = pushover_guide();
  else if (service_key == QLatin1String("gotify"))
    content = gotify_guide();
  return QStringLiteral("<html><head>") + style_block() + QStringLiteral("</head><body>") +
         content + QStringLiteral("</body></html>");
}

void GuidePage::show_service(const QString& service_key) {
  for (int i = 0; i < _tabs->count(); ++i)
    if (_tabs->tabBar()->tabData(i).toString() == service_key) _tabs->setCurrentIndex(i);
}

GuideWindow::GuideWindow(QWidget* parent) : QDialog(parent), _page(new GuidePage(this)) {
  setWindowTitle(QStringLiteral("Setup Guide"));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  resize(760, 640);
  apply_glass_to_dialog(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(_page);
}

void GuideWindow::paintEvent(QPaintEvent*) {
  paint_window_background(this);
}

}  // namespace talvex
