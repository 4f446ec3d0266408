/*
 * Tests the guide page: each service tab's title, single heading and download sub-tabs with their
 * captions, the one-to-one match between the service table and its window rows, the bare wrapper
 * returned for an unknown key, how the guide text shares height with the downloads, link clicks
 * that go to the system browser without navigating, and fixed-pitch inline code. guide_cases lists
 * the expected tabs in display order. The small helpers find a tab's text browser and its download
 * strip. A URL recorder takes the place of the https handler during the link test.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFontInfo>
#include <QLabel>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>

#include <string>
#include <vector>

#include "integrations/service_table.h"
#include "support/widget_helpers.h"
#include "ui/pages/guide_page.h"
#include "ui/service_ui_table.h"

namespace talvex {
namespace {

// Stands in for the system browser: records what would have been opened.
class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  std::vector<QUrl> opened;
  // Q_INVOKABLE is needed because QDesktopServices::setUrlHandler calls the handler by method name
  // through Qt's meta-object system.
  Q_INVOKABLE void open(const QUrl& url) { opened.push_back(url); }
};

// One entry per guide tab, in display order; download_tabs and captions are parallel lists, and
// both are empty when there is nothing to install.
struct GuideCase {
  const char* tab_title;
  const char* key;
  const char* heading;
  QStringList download_tabs;
  QStringList captions;
};

// Built once on first use and shared by every test that reads it.
const std::vector<GuideCase>& guide_cases() {
  static const std::vector<GuideCase> cases = {
      {"Telegram (Recommended)",
       "telegram",
       "HOW TO SET UP TELEGRAM NOTIFICATIONS",
       {"iOS", "Android", "Desktop"},
       {"Download iOS App", "Download Android App", "Download Desktop App"}},
      {"Discord",
       "discord",
       "HOW TO SET UP DISCORD NOTIFICATIONS",
       {"All Platforms"},
       {"Download Discord"}},
      {"Slack",
       "slack",
       "HOW TO SET UP SLACK NOTIFICATIONS",
       {"iOS", "Android", "Mac", "Windows", "Linux"},
       {"Download iOS App", "Download Android App", "Download Mac App", "Download Windows App",
        "Download Linux App"}},
      {"Ntfy (Recommended)",
       "ntfy",
       "HOW TO SET UP NTFY NOTIFICATIONS",
       {"iOS", "Android"},
       {"Download iOS App", "Get Android App"}},
      {"Pushover (Robust)",
       "pushover",
       "HOW TO SET UP PUSHOVER NOTIFICATIONS",
       {"iOS", "Android", "Desktop"},
       {"Download iOS App", "Get Android App", "Get Desktop App"}},
      {"Gotify (Self-hosted)",
       "gotify",
       "HOW TO SET UP GOTIFY NOTIFICATIONS",
       {"Android"},
       {"Download Android App"}},
      {"MQTT (Home Assistant, Node-RED)",
       "mqtt",
       "MQTT: HOME ASSISTANT, NODE-RED AND YOUR OWN SCRIPTS",
       {"Home Assistant", "Node-RED"},
       {"Home Assistant MQTT", "Node-RED Docs"}},
      // Nothing to download for pop-ups on this computer.
      {"Desktop", "desktop", "DESKTOP POP-UPS", {}, {}},
  };
  return cases;
}

QTextBrowser* browser_of(QWidget* guide_tab) {
  return guide_tab->findChild<QTextBrowser*>();
}

QTabWidget* downloads_of(QWidget* guide_tab) {
  // FindDirectChildrenOnly limits the search to the strip placed directly under the tab.
  return guide_tab->findChild<QTabWidget*>(QString(), Qt::FindDirectChildrenOnly);
}

// The visible text of a rich-text label: what the user reads, markup gone.
QString shown_text(const QLabel* label) {
  // Parsing the label's markup into a document and taking its plain text gives what the user
  // actually reads.
  QTextDocument doc;
  doc.setHtml(label->text());
  return doc.toPlainText();
}

TEST(GuidePage, EveryGuideWithItsHeadingAndDownloadTabs) {
  GuidePage page;
  const auto& cases = guide_cases();
  // The count must match before the loop, since each case is paired with the tab at its index.
  ASSERT_EQ(page._tabs->count(), int(cases.size()));
  for (int i = 0; i < int(cases.size()); ++i) {
    const GuideCase& c = cases[std::size_t(i)];
    SCOPED_TRACE(c.key);
    EXPECT_EQ(page._tabs->tabText(i), QString::fromUtf8(c.tab_title));

    const QString html = GuidePage::_get_guide_html(QString::fromLatin1(c.key));
    // The lazy .*? stops each match at the first closing tag, so every heading is captured
    // separately and exactly one is expected.
    const QRegularExpression h2(QStringLiteral("<h2>(.*?)</h2>"));
    auto headings = h2.globalMatch(html);
    ASSERT_TRUE(headings.hasNext());
    EXPECT_EQ(headings.next().captured(1), QString::fromLatin1(c.heading));
    EXPECT_FALSE(headings.hasNext());

    QWidget* tab = page._tabs->widget(i);
    QTextBrowser* browser = browser_of(tab);
    ASSERT_NE(browser, nullptr);
    // Nothing may come before the heading in the rendered text.
    EXPECT_TRUE(browser->toPlainText().startsWith(QString::fromLatin1(c.heading)));

    QTabWidget* downloads = downloads_of(tab);
    if (c.download_tabs.isEmpty()) {  // nothing to install: no empty strip
      EXPECT_EQ(downloads, nullptr);
      continue;
    }
    ASSERT_NE(downloads, nullptr);
    // The strip is capped at 290 px so that the guide text gets the rest of the height.
    EXPECT_EQ(downloads->maximumHeight(), 290);
    ASSERT_EQ(downloads->count(), c.download_tabs.size());
    for (int d = 0; d < downloads->count(); ++d) {
      EXPECT_EQ(downloads->tabText(d), c.download_tabs[d]);
      QStringList shown;
      // Labels with no text are skipped, so each download tab must show exactly its one caption.
      for (QLabel* label : downloads->widget(d)->findChildren<QLabel*>())
        if (!label->text().isEmpty()) shown << shown_text(label);
      EXPECT_EQ(shown, QStringList{c.captions[d]});
    }
  }
}

// A service without its row here would vanish from the guide and the editor's type list.
TEST(GuidePage, EveryServiceHasItsWindowRowAndNoRowIsAStray) {
  // Every service in the integration table needs a row in the window table.
  for (const Service& service : services()) {
    SCOPED_TRACE(std::string(service.key));
    const ServiceUi* ui = find_service_ui(to_qstring(service.key));
    ASSERT_NE(ui, nullptr);
    EXPECT_FALSE(ui->note_heading.isEmpty());
    // Each note has exactly three lines.
    EXPECT_EQ(ui->note_lines.size(), 3);
    // Only a service on this computer has no app to fetch.
    EXPECT_EQ(ui->editor_tabs.empty(), service.unavailable != nullptr);
    EXPECT_EQ(ui->guide_tabs.empty(), service.unavailable != nullptr);
    EXPECT_TRUE(ui->guide.startsWith(QStringLiteral("<h2>")));
    // A field drawn as a code must be one the service reads.
    if (ui->field_qr.field) {
      bool read = false;
      // The flag is set if any of the service's field keys equals the field drawn as a code.
      for (const ServiceField& field : service.fields) read |= field.key == ui->field_qr.field;
      EXPECT_TRUE(read) << ui->field_qr.field;
    }
  }
  // The reverse check, together with equal sizes, leaves no window row without a service.
  for (const ServiceUi& ui : service_ui_table()) EXPECT_NE(find_service(ui.key), nullptr) << ui.key;
  EXPECT_EQ(service_ui_table().size(), services().size());
}

TEST(GuidePage, UnknownServiceGivesStyleAndEmptyBody) {
  // "email" has no guide, so only the style wrapper comes back, with an empty body.
  const QString html = GuidePage::_get_guide_html(QStringLiteral("email"));
  EXPECT_TRUE(html.startsWith(QStringLiteral("<html><head><style>")));
  EXPECT_TRUE(html.endsWith(QStringLiteral("</style></head><body></body></html>")));
}

TEST(GuidePage, GuideTextTakesTheSpareHeightOverTheDownloads) {
  GuidePage page;
  // A tall window gives the layout spare height to hand out.
  page.resize(1000, 900);
  page.show();
  QApplication::processEvents();
  QWidget* tab = page._tabs->currentWidget();
  // The downloads stay within their cap, and the browser receives the spare height.
  EXPECT_LE(downloads_of(tab)->height(), 290);
  EXPECT_GT(browser_of(tab)->height(), downloads_of(tab)->height());
}

TEST(GuidePage, LinkClickOpensTheBrowserAndStaysOnTheGuide) {
  UrlRecorder recorder;
  // https links go to the recorder instead of the system browser; it is unset again before the
  // assertions, so an early failure leaves no handler behind.
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");

  GuidePage page;
  page.resize(1000, 900);
  page.show();
  // Index 2 is Slack in the order of guide_cases.
  page._tabs->setCurrentIndex(2);  // Slack: its first step links to the app management page
  QApplication::processEvents();
  QTextBrowser* browser = browser_of(page._tabs->currentWidget());
  // Snapshot taken so the click can be shown to leave the content unchanged.
  const QString before = browser->toHtml();

  QString target;
  int anchor_pos = -1;
  // The outer condition stops the block scan once an anchor is found, and the inner break ends the
  // fragment scan.
  for (QTextBlock b = browser->document()->begin(); b.isValid() && anchor_pos < 0; b = b.next())
    for (auto it = b.begin(); !it.atEnd(); ++it)
      if (it.fragment().charFormat().isAnchor()) {
        target = it.fragment().charFormat().anchorHref();
        // One character into the fragment, so the cursor stands inside the link and not on its
        // left edge, next to the text before it.
        anchor_pos = it.fragment().position() + 1;
        break;
      }
  ASSERT_GE(anchor_pos, 0);
  EXPECT_TRUE(target.startsWith(QStringLiteral("https://"))) << target.toStdString();
  QTextCursor cursor(browser->document());
  cursor.setPosition(anchor_pos);
  // The centre of the cursor rectangle is in viewport coordinates, which is where the click has to
  // land.
  test::click(browser->viewport(), browser->cursorRect(cursor).center());
  QApplication::processEvents();

  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  ASSERT_EQ(recorder.opened.size(), 1u);
  EXPECT_EQ(recorder.opened[0], QUrl(target));
  EXPECT_EQ(page._tabs->currentIndex(), 2);
  EXPECT_EQ(browser->toHtml(), before);
  // An empty source shows that the browser never loaded the link itself.
  EXPECT_TRUE(browser->source().isEmpty());
}

}  // namespace
}  // namespace talvex

#include "guide_page_test.moc"

namespace talvex {
namespace {

// Inline code is fixed-pitch also where the named monospace family is not installed.
TEST(GuidePage, InlineCodeIsFixedPitch) {
  GuidePage page;
  QTextDocument* doc = nullptr;
  QTextCursor found;
  for (QTextBrowser* browser : page.findChildren<QTextBrowser*>()) {
    // The first browser whose document contains the text is used.
    found = browser->document()->find(QStringLiteral("@BotFather"));
    if (!found.isNull()) {
      doc = browser->document();
      break;
    }
  }
  ASSERT_NE(doc, nullptr);
  QTextCursor at(doc);
  // charFormat reports the character just before the cursor, so one past the match start reads the
  // first character of the match.
  at.setPosition(found.selectionStart() + 1);
  const QFont font = at.charFormat().font();
  EXPECT_TRUE(QFontInfo(font).fixedPitch()) << QFontInfo(font).family().toStdString();
  // Two positions back reads a character from the prose before the code.
  at.setPosition(found.selectionStart() - 2);  // the text before it stays proportional
  EXPECT_FALSE(QFontInfo(at.charFormat().font()).fixedPitch());
}

}  // namespace
}  // namespace talvex
