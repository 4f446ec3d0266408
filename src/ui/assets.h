// Where the program's own images are found. They are compiled into the program as Qt resources,
// so they are there wherever the program is started from and however it is installed.
#pragma once

#include <QString>

namespace talvex {

// The resource path ":/assets/{file_name}" of an asset, for example "favicon-16x16.png". It is
// returned whether or not such an asset exists; QFile::exists tells.
QString get_asset_path(const QString& file_name);

}  // namespace talvex
