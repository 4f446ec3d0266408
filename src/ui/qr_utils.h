// QR codes for links and topic names, and the small page that shows one with its caption.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QString>

class QWidget;

namespace talvex {

// The code for `text` (UTF-8) at error-correction level M in the smallest version that holds
// it: 10 px per module, a quiet zone of 2 modules, black on white. Throws std::runtime_error
// when the text cannot be encoded (too long).
QImage qr_code_image(const QString& text);

// qr_code_image scaled smoothly to fit 200 x 200, as every QR label shows it.
QPixmap qr_code_pixmap(const QString& text);

// A new page (owned by the caller) with the code of `link` on a white label and `caption`
// below it as a link that opens in the browser.
QWidget* create_qr_tab(const QString& link, const QString& caption);

}  // namespace talvex
