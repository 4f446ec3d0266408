/*
 * Maps asset names to resource paths and reads each image with its format fixed by the file
 * suffix. window_icon reads one PNG that way and scales it into a QIcon at seven square sizes.
 */
#include "ui/assets.h"

#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPixmap>

namespace talvex {

QString get_asset_path(const QString& file_name) {
  return QStringLiteral(":/assets/") + file_name;
}

QImage asset_image(const QString& file_name) {
  QImageReader reader(get_asset_path(file_name));
  reader.setFormat(QFileInfo(file_name).suffix().toLower().toLatin1());
  reader.setAutoDetectImageFormat(false);
  return reader.read();
}

QIcon window_icon() {
  const QImage original = asset_image(QStringLiteral("logotoptransparent_512.png"));
  QIcon icon;
  if (original.isNull()) return icon;
  // KeepAspectRatio fits the original inside each square, so a square 512 px original gives
  // exactly 16×16 up to 256×256.
  for (const int side : {16, 24, 32, 48, 64, 128, 256})
    icon.addPixmap(QPixmap::fromImage(
        original.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  return icon;
}

}  // namespace talvex
