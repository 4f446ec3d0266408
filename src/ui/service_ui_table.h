// The window's side of each notification service, keyed like the service table
// (integrations/service_table.h): the editor's setup note and QR tabs, and the guide's text and
// download tabs.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <string_view>
#include <vector>

namespace talvex {

// A QR code in a tab of its own that opens `address` on a phone; `caption` links to it below.
struct QrLink {
  const char* tab_title;
  const char* address;
  const char* caption;
};

// A value the phone copies by camera, such as a topic nobody else may guess: the field starts
// with a random value when it is empty, and the editor draws it as a QR code in a tab before the
// download tabs.
struct FieldQr {
  const char* field = nullptr;  // record key; null for none
  const char* tab_title = nullptr;
  const char* caption = nullptr;
  // An option naming the target's own server: once set, the code holds the value's address there,
  // since the phone's app must subscribe on that server and not the public one.
  const char* server_option = nullptr;
  const char* server_caption = nullptr;
};

struct ServiceUi {
  const char* key = nullptr;
  // The editor's setup note: a heading over numbered lines of rich text.
  QString note_heading;
  QStringList note_lines;
  // A line added to the note when the target names its own server (%1).
  QString server_note_line{};
  std::vector<QrLink> editor_tabs{};
  FieldQr field_qr{};
  // The body of the guide document and the download tabs under it.
  QString guide;
  std::vector<QrLink> guide_tabs{};
};

// One row per service, in the order of the editor's type list (the guide follows the service
// table's order).
const std::vector<ServiceUi>& service_ui_table();

// The row of `key`, or null.
const ServiceUi* find_service_ui(QStringView key);

// Text of the service table as Qt holds it.
inline QString to_qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The setup note as the editor shows it, for a target on `server` (empty: the service's own).
QString setup_note_html(const ServiceUi& service, const QString& server = {});

// What the phone scans to reach `value` of the field QR: the bare value, or its address on the
// target's own `server`.
QString field_qr_text(const QString& value, const QString& server);

}  // namespace talvex
