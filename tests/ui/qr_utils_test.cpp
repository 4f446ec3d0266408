// QR codes: symbol geometry and level, a round trip through a real QR reader, and the caption.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPixmap>
#include <QProcess>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>

#include <memory>
#include <stdexcept>

#include "support/temp_home.h"
#include "ui/qr_utils.h"

namespace talvex {
namespace {

TEST(QrCode, SmallestVersionAtLevelM) {
  // Byte-mode capacity at level M: version 1 holds 14 bytes, version 2 holds 26. Other levels
  // would switch versions at other lengths (L: 17/32, Q: 11/20).
  struct Case {
    int length;
    int version;
  };
  for (const Case& c : {Case{14, 1}, Case{15, 2}, Case{26, 2}, Case{27, 3}}) {
    SCOPED_TRACE(c.length);
    const QImage image = qr_code_image(QString(c.length, 'a'));
    const int modules = 17 + 4 * c.version;
    // 10 px per module and 2 modules of quiet zone on each side.
    EXPECT_EQ(image.size(), QSize((modules + 4) * 10, (modules + 4) * 10));
    EXPECT_EQ(image.pixelColor(19, 19), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(20, 20), QColor(Qt::black));  // corner of a finder pattern
  }
  EXPECT_THROW(qr_code_image(QString(4000, 'a')), std::runtime_error);
}

// What a real QR reader makes of the pixmap.
QString decode(const QPixmap& pixmap) {
  test::TempDir dir;
  const QString path = QString::fromStdString((dir.path() / "qr.png").string());
  if (!pixmap.save(path)) return "(not saved)";
  QProcess zbar;
  zbar.start("zbarimg", {"--raw", "-q", path});
  if (!zbar.waitForFinished(20000)) return "(zbarimg did not finish)";
  return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

TEST(QrTab, CodeDecodesToTheLinkAndCaptionIsALink) {
  const QString links[] = {
      "https://apps.example.com/app/id1?a=1&b=2",
      "https://example.org/" + QString(300, 'x'),
  };
  for (const QString& link : links) {
    SCOPED_TRACE(link.toStdString());
    std::unique_ptr<QWidget> page(create_qr_tab(link, "Get iOS App & more"));
    const auto labels = page->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 2);
    QLabel* qr = labels[0];
    QLabel* caption = labels[1];

    // A tab nobody opened holds no picture; it is drawn when shown.
    EXPECT_TRUE(qr->pixmap().isNull());
    page->show();
    const QPixmap pixmap = qr->pixmap();
    EXPECT_EQ(std::max(pixmap.width(), pixmap.height()), 200);
    EXPECT_EQ(qr->size(), QSize(220, 220));
    EXPECT_EQ(decode(pixmap), link);

    EXPECT_TRUE(caption->openExternalLinks());
    QTextDocument doc;
    doc.setHtml(caption->text());
    EXPECT_EQ(doc.toPlainText(), "Get iOS App & more");
    const QTextFragment fragment = doc.begin().begin().fragment();
    EXPECT_EQ(fragment.charFormat().anchorHref(), link);
  }
}

}  // namespace
}  // namespace talvex
