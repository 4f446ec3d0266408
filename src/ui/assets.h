// Where the program's own images are found. They are compiled into the program as Qt resources,
// so they are there wherever the program is started from and however it is installed.
#pragma once

#include <QIcon>
#include <QImage>
#include <QString>

namespace talvex {

// The resource path ":/assets/{file_name}" of an asset, for example "favicon-16x16.png". It is
// returned whether or not such an asset exists; QFile::exists tells.
QString get_asset_path(const QString& file_name);

// An asset image, read by the format its name ends in. Qt's own reader would load every image
// plugin installed on the machine to guess the format first.
QImage asset_image(const QString& file_name);

// The program's icon at the sizes window managers and task switchers use; null when the asset is
// missing. Not the 512 px original: each size given is kept as a pixmap and sent to the display.
QIcon window_icon();

}  // namespace talvex
