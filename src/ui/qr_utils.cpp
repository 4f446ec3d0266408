#include "ui/qr_utils.h"

#include <QLabel>
#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>
#include <QWidget>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <qrencode.h>

namespace talvex {

namespace {

constexpr int kModulePixels = 10;
constexpr int kQuietModules = 2;
constexpr int kShownSize = 200;

using QrCodePtr = std::unique_ptr<QRcode, decltype(&QRcode_free)>;

QrCodePtr encode(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  // Version 0 lets the encoder pick the smallest version that holds the data.
  QrCodePtr code(QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                 &QRcode_free);
  if (!code) {
    const int err = errno;
    throw std::runtime_error("QR encoding failed: " + std::string(std::strerror(err)));
  }
  return code;
}

// Draws its code when first shown: the guide holds a dozen of them and a person looks at one,
// so the others cost no image memory.
class QrLabel final : public QLabel {
 public:
  QrLabel(QString link, QWidget* parent) : QLabel(parent), _link(std::move(link)) {}

 protected:
  void showEvent(QShowEvent* event) override {
    if (!_link.isEmpty()) {
      setPixmap(qr_code_pixmap(_link));
      _link.clear();
    }
    QLabel::showEvent(event);
  }

 private:
  QString _link;
};

}  // namespace

QImage qr_code_image(const QString& text) {
  const QrCodePtr code = encode(text);
  const int modules = code->width;
  const int side = (modules + 2 * kQuietModules) * kModulePixels;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  {
    QPainter painter(&image);
    for (int y = 0; y < modules; ++y) {
      for (int x = 0; x < modules; ++x) {
        // Bit 0 of each module byte is the colour: 1 is dark.
        if (code->data[y * modules + x] & 1)
          painter.fillRect((x + kQuietModules) * kModulePixels, (y + kQuietModules) * kModulePixels,
                           kModulePixels, kModulePixels, Qt::black);
      }
    }
  }
  return image;
}

QPixmap qr_code_pixmap(const QString& text) {
  return QPixmap::fromImage(qr_code_image(text).scaled(kShownSize, kShownSize, Qt::KeepAspectRatio,
                                                       Qt::SmoothTransformation));
}

QWidget* create_qr_tab(const QString& link, const QString& caption) {
  // Encode first: if the encoder fails, nothing has been built that would need cleaning up.
  encode(link);

  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  layout->setAlignment(Qt::AlignCenter);

  auto* qr_label = new QrLabel(link, page);
  qr_label->setFixedSize(220, 220);
  qr_label->setAlignment(Qt::AlignCenter);
  qr_label->setStyleSheet(QStringLiteral("background: white; border-radius: 8px; padding: 10px;"));

  auto* caption_label = new QLabel(page);
  caption_label->setTextFormat(Qt::RichText);
  // The link goes in verbatim: Qt does not decode entities in attribute values, so escaping it
  // would change the address that opens. The caption is text and is escaped as such.
  caption_label->setText(QStringLiteral("<a href='") + link + QStringLiteral("'>") +
                         caption.toHtmlEscaped() + QStringLiteral("</a>"));
  caption_label->setOpenExternalLinks(true);
  caption_label->setAlignment(Qt::AlignCenter);

  layout->addWidget(qr_label);
  layout->addWidget(caption_label);
  return page;
}

}  // namespace talvex
