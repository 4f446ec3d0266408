#include "ui/assets.h"

namespace talvex {

QString get_asset_path(const QString& file_name) {
  return QStringLiteral(":/assets/") + file_name;
}

}  // namespace talvex
