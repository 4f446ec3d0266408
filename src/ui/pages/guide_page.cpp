/*
 * Builds a setup guide with one tab per service that has UI data. Each tab shows that service's
 * HTML guide in a styled text browser, with an optional strip of QR download tabs below it. Each
 * service's key is stored as its tab's data, so `show_service` can select a tab by key rather than
 * by position. `GuideWindow` puts the page in a frameless-margin dialog that paints its own
 * background.
 */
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

#include "integrations/service_table.h"
#include "ui/fonts.h"
#include "ui/glass_utils.h"
#include "ui/qr_utils.h"
#include "ui/service_ui_table.h"
#include "ui/styles.h"

namespace talvex {

namespace {

// The stylesheet put in the head of every guide page. `arg` fills `%1` with the sans family and
// `%2` with the monospace families.
QString style_block() {
  const QString sans = QString::fromUtf8(SANS.data(), qsizetype(SANS.size()));
  const QString mono = monospace_families();
  return QStringLiteral(
             "<style>"
             "body { font-family: '%1'; font-size: 14px; line-height: 1.6; padding: 10px 15px; }"
             "h2 { font-size: 18px; margin-top: 10px; margin-bottom: 15px; letter-spacing: 1px; "
             "font-weight: bold; border-bottom: 1px solid #333; padding-bottom: 8px; }"
             "p { font-size: 14px; margin-bottom: 16px; }"
             "li { font-size: 14px; margin-bottom: 12px; }"
             "strong { font-weight: bold; }"
             "code { font-family: %2; padding: 3px 6px; border-radius: 5px; font-size: 13px; "
             "font-weight: bold; background: #88888844; }"
             ".note { padding: 14px 18px; border-radius: 10px; margin-top: 25px; "
             "border-left: 4px solid #888; }"
             "a { font-weight: bold; text-decoration: underline; }"
             "a:hover { text-decoration: none; }"
             "</style>")
      .arg(sans, mono);
}

}  // namespace

GuidePage::GuidePage(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(18);

  auto [card, card_layout] = _make_card(QStringLiteral("SETUP GUIDE"));
  _tabs = new QTabWidget(card);

  // Services without UI data get no tab, so tab indices need not match the order of `services()`.
  // That is why each tab carries its key.
  for (const Service& service : services()) {
    const QString key = to_qstring(service.key);
    const ServiceUi* ui = find_service_ui(key);
    if (!ui) continue;
    auto* tab = new QWidget();
    auto* tab_layout = new QVBoxLayout(tab);

    auto* browser = new QTextBrowser(tab);
    // Every link goes to the system browser; the guide itself never navigates away.
    browser->setOpenLinks(false);
    connect(browser, &QTextBrowser::anchorClicked, browser,
            [](const QUrl& url) { QDesktopServices::openUrl(url); });
    browser->setHtml(_get_guide_html(key));
    tab_layout->addWidget(browser, 1);

    // A service with nothing to install (the desktop's own pop-ups) shows no empty strip.
    if (!ui->guide_tabs.empty()) {
      auto* downloads = new QTabWidget(tab);
      downloads->setMaximumHeight(290);
      for (const QrLink& d : ui->guide_tabs) {
        QWidget* qr_page =
            create_qr_tab(QString::fromLatin1(d.address), QString::fromUtf8(d.caption));
        // Within the 290 px the code and its caption only fit without the layout's margins.
        qr_page->layout()->setContentsMargins(0, 0, 0, 0);
        downloads->addTab(qr_page, QString::fromUtf8(d.tab_title));
      }
      tab_layout->addWidget(downloads, 0);
    }

    const int index = _tabs->addTab(tab, to_qstring(service.label));
    // `show_service` looks for this key to find the tab, whatever the tab's position.
    _tabs->tabBar()->setTabData(index, key);
  }

  card_layout->addWidget(_tabs);
  layout->addWidget(card);
}

// Returns a frame with a title label at the top, plus the frame's layout so the caller can add
// content below the title. The object names give a stylesheet something to match.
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

// An unknown key still yields a styled document, with an empty body.
QString GuidePage::_get_guide_html(const QString& service_key) {
  const ServiceUi* service = find_service_ui(service_key);
  return QStringLiteral("<html><head>") + style_block() + QStringLiteral("</head><body>") +
         (service ? service->guide : QString()) + QStringLiteral("</body></html>");
}

// The loop does not stop at a match, so with duplicate keys the last matching tab is selected. A
// key with no tab leaves the current tab unchanged.
void GuidePage::show_service(const QString& service_key) {
  for (int i = 0; i < _tabs->count(); ++i)
    if (_tabs->tabBar()->tabData(i).toString() == service_key) _tabs->setCurrentIndex(i);
}

// `_page` is created with the dialog as its parent, so the dialog owns it.
GuideWindow::GuideWindow(QWidget* parent) : QDialog(parent), _page(new GuidePage(this)) {
  setWindowTitle(QStringLiteral("Setup Guide"));
  // Clears the context-help button flag from the title bar.
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  resize(760, 640);
  apply_glass_to_dialog(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(_page);
}

// The event is ignored; the whole background is painted by the shared helper on every repaint.
void GuideWindow::paintEvent(QPaintEvent*) {
  paint_window_background(this);
}

}  // namespace talvex
