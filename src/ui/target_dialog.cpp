/*
 * Builds the target editor's form with one input per record key across all services, so services
 * that read the same key share one input, plus a folded form of optional values; the chosen type
 * then decides which rows show. The constructor fills every input from the given record, selects
 * its type, and only then wires the signals and calls _on_type_changed once to set rows, setup
 * note and QR tabs. After that, edits to a service's QR field refresh its code, and edits to its
 * server option refresh both note and code. Test and Save check required fields, then option
 * conflicts, in that order, and data() gathers the record the caller keeps.
 */
#include "ui/target_dialog.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integrations/client_factory.h"
#include "integrations/service_table.h"
#include "integrations/target.h"
#include "ui/components/combo_box.h"
#include "ui/components/target_events_section.h"
#include "ui/glass_utils.h"
#include "ui/message_box.h"
#include "ui/pages/guide_page.h"
#include "ui/qr_utils.h"
#include "ui/service_ui_table.h"
#include "ui/styles.h"
#include "ui/theme.h"

namespace talvex {

namespace {

// Prefills from the target's value for this key, or leaves the input empty when there is no target
// or the key is absent; the row's placeholder and masking come from the service table row.
QLineEdit* make_field(QWidget* parent, const Record* target, const ServiceField& field_row) {
  auto* field = new QLineEdit(parent);
  if (target)
    field->setText(QString::fromStdString(target_field(*target, field_row.key).value_or("")));
  field->setPlaceholderText(to_qstring(field_row.placeholder));
  if (field_row.masked) field->setEchoMode(QLineEdit::Password);
  use_monospace_font(field, 11);
  return field;
}

// False for an empty list.
bool has_key(const std::vector<ServiceField>& rows, std::string_view key) {
  return std::any_of(rows.begin(), rows.end(),
                     [key](const ServiceField& field) { return field.key == key; });
}

// True when `key` is one of the service's own fields, as opposed to its options (see offers).
bool reads(const Service& service, std::string_view key) {
  return has_key(service.fields, key);
}

bool offers(const Service& service, std::string_view key) {
  return has_key(service.options, key);
}

void set_form_spacing(QFormLayout* form) {
  form->setLabelAlignment(Qt::AlignLeft);
  form->setFormAlignment(Qt::AlignTop);
  form->setHorizontalSpacing(14);
  form->setVerticalSpacing(12);
}

// An empty type skips the lookup; callers treat a null result as "no service chosen".
const Service* service_of(const QString& type) {
  return type.isEmpty() ? nullptr : find_service(type.toStdString());
}

std::string trimmed(const QLineEdit* field) {
  return field->text().trimmed().toStdString();
}

}  // namespace

// Text that Qt would not take as rich text is returned unchanged. Otherwise it is escaped, and
// newlines become <br> because rich text would fold them into spaces. Example: "x<b>y" becomes
// "<span>x&lt;b&gt;y</span>", which the label shows as x<b>y.
QString literal_label_text(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  QString html = text.toHtmlEscaped();
  html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
  // A leading element keeps the label's automatic format on rich text, so the entities show as
  // the characters they stand for.
  return QStringLiteral("<span>") + html + QStringLiteral("</span>");
}

// Width 8 with '0' fill pads short values, so 0x1a2b gives "talvex-00001a2b".
QString random_topic() {
  const quint32 value = QRandomGenerator::system()->generate();
  return QStringLiteral("talvex-%1").arg(value, 8, 16, QLatin1Char('0'));
}

TargetDialog::TargetDialog(QWidget* parent, const Record* target, ThemeManager* theme_manager)
    : QDialog(parent) {
  setWindowTitle(target ? QStringLiteral("Edit Target") : QStringLiteral("Add Target"));
  setModal(true);
  resize(780, 520);
  apply_glass_to_dialog(this);

  // The sheet is reapplied on every theme change; with `this` as the context, the connection ends
  // when the dialog is destroyed.
  if (theme_manager) {
    setStyleSheet(theme_manager->get_stylesheet());
    connect(theme_manager, &ThemeManager::theme_changed, this,
            [this, theme_manager] { setStyleSheet(theme_manager->get_stylesheet()); });
  }

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  auto* background = new QWidget(this);
  background->setObjectName(QStringLiteral("AppBackground"));
  root->addWidget(background);
  auto* columns = new QHBoxLayout(background);
  columns->setContentsMargins(20, 20, 20, 20);
  columns->setSpacing(24);

  auto* left = new QWidget(background);
  auto* left_layout = new QVBoxLayout(left);
  left_layout->setContentsMargins(0, 0, 0, 0);
  left_layout->setSpacing(16);

  _form = new QFormLayout();
  set_form_spacing(_form);

  _name_input = new QLineEdit(left);
  if (target)
    _name_input->setText(QString::fromStdString(target_field(*target, "name").value_or("")));
  _name_input->setPlaceholderText(QStringLiteral("Studio Group, My Phone, Supervisor…"));

  // Lists only services that have both a UI entry and a service-table entry, in UI-table order;
  // each item's data is the service key that _current_type returns.
  _type_list = new SelectionList(left);
  for (const ServiceUi& ui : service_ui_table())
    if (const Service* service = find_service(ui.key))
      _type_list->addItem(to_qstring(service->label), QString::fromLatin1(ui.key));

  _form->addRow(QStringLiteral("Name"), _name_input);
  _form->addRow(QStringLiteral("Type"), _type_list);
  for (const Service& service : services()) {
    for (const ServiceField& field_row : service.fields) {
      // A key that an earlier service already placed keeps that service's input, label and
      // placeholder, so the form holds one input per key.
      if (_field(field_row.key)) continue;
      QLineEdit* field = make_field(left, target, field_row);
      _fields.emplace_back(std::string(field_row.key), field);
      _form->addRow(to_qstring(field_row.label), field);
    }
  }
  // A value the phone scans must not be guessable, so an empty one starts random.
  for (const ServiceUi& ui : service_ui_table())
    if (QLineEdit* field = ui.field_qr.field ? _field(ui.field_qr.field) : nullptr)
      if (field->text().isEmpty()) field->setText(random_topic());
  left_layout->addLayout(_form);

  // Most targets need none of these, so they stay folded unless the record uses one.
  _options_box = new QWidget(left);
  auto* options_layout = new QVBoxLayout(_options_box);
  options_layout->setContentsMargins(0, 0, 0, 0);
  options_layout->setSpacing(8);
  _options_toggle = new QPushButton(_options_box);
  _options_toggle->setCheckable(true);
  _options_toggle->setCursor(Qt::PointingHandCursor);
  _options_toggle->setStyleSheet(
      QStringLiteral("background: transparent; border: none; text-align: left; padding: 2px 0;"));
  _options_body = new QWidget(_options_box);
  _options_form = new QFormLayout(_options_body);
  _options_form->setContentsMargins(0, 0, 0, 0);
  set_form_spacing(_options_form);
  // Becomes true when any option input starts with text, which opens the fold below.
  bool any_option = false;
  for (const Service& service : services()) {
    for (auto option_row = service.options.begin(); option_row != service.options.end();
         ++option_row) {
      // _field searches fields as well as options, so a key that is already a field or an earlier
      // option is not added again.
      if (_field(option_row->key)) continue;
      // Before the first later option of this row that another service placed already, so that
      // every service lists its options in its own order.
      int at = _options_form->rowCount();
      // `at` defaults to the end. Example: this service offers [x, y] and another service already
      // placed y at row 2; x is then inserted at row 2, above y.
      for (auto later = option_row + 1; later != service.options.end(); ++later) {
        if (QLineEdit* placed = _field(later->key)) {
          QFormLayout::ItemRole role;
          _options_form->getWidgetPosition(placed, &at, &role);
          break;
        }
      }
      QLineEdit* field = make_field(_options_body, target, *option_row);
      any_option = any_option || !field->text().trimmed().isEmpty();
      _options.emplace_back(std::string(option_row->key), field);
      _options_form->insertRow(at, to_qstring(option_row->label), field);
    }
  }
  options_layout->addWidget(_options_toggle);
  options_layout->addWidget(_options_body);
  connect(_options_toggle, &QPushButton::toggled, this, &TargetDialog::_show_options);
  _options_toggle->setChecked(any_option);
  // setChecked(false) on an unchecked button emits no toggled signal, so this direct call sets the
  // body's visibility and the arrow text in every case.
  _show_options(any_option);
  left_layout->addWidget(_options_box);
  _events = new TargetEventsSection(left);
  // A new target loads an empty object, so the section starts from its own defaults.
  _events->load(target ? *target : Record::object());
  left_layout->addWidget(_events);

  _help_label = new QTextBrowser(left);
  // Links go to the system browser; the note itself never navigates.
  _help_label->setOpenLinks(false);
  connect(_help_label, &QTextBrowser::anchorClicked, _help_label,
          [](const QUrl& url) { QDesktopServices::openUrl(url); });
  _help_label->setMaximumHeight(120);
  left_layout->addWidget(_help_label);

  _guide_btn = new QPushButton(QStringLiteral("📖 View Detailed Guide"), left);
  _guide_btn->setStyleSheet(
      QStringLiteral("background: transparent; color: #007aff; text-align: left; padding: 5px;"));
  _guide_btn->setCursor(Qt::PointingHandCursor);
  connect(_guide_btn, &QPushButton::clicked, this, &TargetDialog::_show_guide);
  left_layout->addWidget(_guide_btn);

  left_layout->addStretch();

  auto* buttons = new QHBoxLayout();
  _test_btn = new QPushButton(QStringLiteral("TEST NOTIFICATION"), left);
  _test_btn->setProperty("variant", QStringLiteral("accent"));
  connect(_test_btn, &QPushButton::clicked, this, &TargetDialog::_run_test);
  buttons->addWidget(_test_btn);
  buttons->addStretch();
  auto* box = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, left);
  // Save goes through _on_save, which calls accept() only after its checks pass; Cancel rejects
  // directly.
  connect(box, &QDialogButtonBox::accepted, this, &TargetDialog::_on_save);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  buttons->addWidget(box);
  left_layout->addLayout(buttons);

  auto* right = new QWidget(background);
  right->setFixedWidth(300);
  auto* right_layout = new QVBoxLayout(right);
  right_layout->setContentsMargins(0, 0, 0, 0);
  _qr_tabs = new QTabWidget(right);
  right_layout->addWidget(_qr_tabs);

  columns->addWidget(left, 1);
  columns->addWidget(right);

  if (target) {
    // An absent type is the default service; a type that is not text names none.
    const Record* type = find_key(*target, "type");
    if (!type || type->is_string()) {
      // A saved type that is not in the list leaves the list's selection as it is.
      const int index = _type_list->findData(QString::fromStdString(target_type(*target)));
      if (index >= 0) _type_list->setCurrentIndex(index);
    }
  }
  // Connected only after the saved type is selected, so the selection above does not trigger the
  // handler; the single explicit call below does the first update.
  connect(_type_list, &SelectionList::currentIndexChanged, this, &TargetDialog::_on_type_changed);
  for (const ServiceUi& ui : service_ui_table())
    if (QLineEdit* field = ui.field_qr.field ? _field(ui.field_qr.field) : nullptr)
      connect(field, &QLineEdit::textChanged, this, &TargetDialog::_update_topic_qr);
  for (const ServiceUi& ui : service_ui_table())
    if (QLineEdit* field = ui.field_qr.server_option ? _field(ui.field_qr.server_option) : nullptr)
      connect(field, &QLineEdit::textChanged, this, &TargetDialog::_on_server_changed);
  _on_type_changed();
}

void TargetDialog::paintEvent(QPaintEvent*) {
  paint_window_background(this);
}

void TargetDialog::_show_guide() {
  if (!_guide_window) {
    _guide_window = new GuideWindow(this);
    connect(this, &QDialog::finished, _guide_window, &QWidget::close);
    // Beside the editor, on the side where it covers the least of it, so the form stays in sight
    // while reading.
    if (const QScreen* screen = this->screen()) {
      const QRect room = screen->availableGeometry();
      const QRect editor = frameGeometry();
      const QSize size = _guide_window->frameGeometry().size();
      // QRect::right() is left + width - 1, hence the +1 terms. Example: screen 0..1919, editor
      // 400..1199, guide 600 wide: right = max(0, min(1212, 1320)) = 1212, left = max(0, -212) =
      // 0, covered_right = 0, covered_left = 200, so the guide goes to x = 1212.
      const int right =
          std::max(room.left(), std::min(editor.right() + 13, room.right() + 1 - size.width()));
      const int left = std::max(room.left(), editor.left() - 12 - size.width());
      const int covered_right = std::max(0, editor.right() + 1 - right);
      const int covered_left = std::max(0, left + size.width() - editor.left());
      // Starts level with the editor but is pulled up so its bottom stays on screen, never above
      // the screen's top.
      const int top = std::clamp(editor.top(), room.top(),
                                 std::max(room.top(), room.bottom() + 1 - size.height()));
      _guide_window->move(covered_right <= covered_left ? right : left, top);
    }
  }
  // Runs on every press, so an already open guide switches to the service now chosen.
  _guide_window->page()->show_service(_current_type());
  _guide_window->show();
  _guide_window->raise();
  _guide_window->activateWindow();
}

QString TargetDialog::_current_type() const {
  return _type_list->currentData().toString();
}

// Fields are searched before options, and the first match wins.
QLineEdit* TargetDialog::_field(std::string_view key) const {
  for (const auto* inputs : {&_fields, &_options})
    for (const auto& [field_key, field] : *inputs)
      if (field_key == key) return field;
  return nullptr;
}

void TargetDialog::_show_options(bool shown) {
  _options_body->setVisible(shown);
  _options_toggle->setText(shown ? QStringLiteral("▾ Optional settings")
                                 : QStringLiteral("▸ Optional settings"));
}

void TargetDialog::_on_type_changed() {
  const QString type = _current_type();
  const Service* service = service_of(type);
  // Only rows of keys that the chosen service reads or offers stay visible; with no service, every
  // row and the whole options box are hidden.
  for (const auto& [key, field] : _fields)
    _form->setRowVisible(field, service && reads(*service, key));
  for (const auto& [key, field] : _options)
    _options_form->setRowVisible(field, service && offers(*service, key));
  _options_box->setVisible(service && !service->options.empty());
  if (_events) _events->set_service(service);

  // removeTab does not delete the page, so each old QR page is deleted here; the topic label
  // pointers are cleared because they lived on those pages.
  while (_qr_tabs->count() > 0) {
    QWidget* page = _qr_tabs->widget(0);
    _qr_tabs->removeTab(0);
    page->deleteLater();
  }
  _topic_qr_label = nullptr;
  _topic_qr_caption = nullptr;

  // A type with no UI entry keeps the note's previous text.
  if (const ServiceUi* ui = find_service_ui(type)) {
    _help_label->setHtml(setup_note_html(*ui, _own_server()));
    const FieldQr& code = ui->field_qr;
    if (code.field)
      _add_topic_qr_tab(QString::fromUtf8(code.tab_title), QString::fromUtf8(code.caption));
    for (const QrLink& tab : ui->editor_tabs)
      _qr_tabs->addTab(
          create_qr_tab(QString::fromLatin1(tab.address), QString::fromUtf8(tab.caption)),
          QString::fromUtf8(tab.tab_title));
    // Runs after the tab exists, because _update_topic_qr does nothing while _topic_qr_label is
    // null.
    if (code.field) _update_topic_qr();
  }
  _help_label->setVisible(true);
}

void TargetDialog::_add_topic_qr_tab(const QString& title, const QString& caption) {
  // Created without a parent; addTab reparents it to the tab widget.
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  layout->setAlignment(Qt::AlignCenter);
  _topic_qr_label = new QLabel(page);
  _topic_qr_label->setFixedSize(220, 220);
  _topic_qr_label->setAlignment(Qt::AlignCenter);
  _topic_qr_label->setStyleSheet(
      QStringLiteral("background: white; border-radius: 8px; padding: 10px;"));
  _topic_qr_caption = new QLabel(caption, page);
  _topic_qr_caption->setAlignment(Qt::AlignCenter);
  layout->addWidget(_topic_qr_label);
  layout->addWidget(_topic_qr_caption);
  _qr_tabs->addTab(page, title);
}

// Empty unless the service's UI names a server option and the service actually offers it. In that
// case the option has an input, because every offered key was given one in the constructor.
QString TargetDialog::_own_server() const {
  const ServiceUi* ui = find_service_ui(_current_type());
  const Service* service = service_of(_current_type());
  if (!ui || !service || !ui->field_qr.server_option ||
      !offers(*service, ui->field_qr.server_option))
    return {};
  return _field(ui->field_qr.server_option)->text().trimmed();
}

void TargetDialog::_on_server_changed() {
  if (const ServiceUi* ui = find_service_ui(_current_type()))
    _help_label->setHtml(setup_note_html(*ui, _own_server()));
  _update_topic_qr();
}

void TargetDialog::_update_topic_qr() {
  const ServiceUi* ui = find_service_ui(_current_type());
  if (!ui || !ui->field_qr.field || !_topic_qr_label) return;
  const QString server = _own_server();
  // The server caption replaces the usual one only when an own server is named and the UI supplies
  // such a caption.
  _topic_qr_caption->setText(QString::fromUtf8(!server.isEmpty() && ui->field_qr.server_caption
                                                   ? ui->field_qr.server_caption
                                                   : ui->field_qr.caption));
  const QString text = _field(ui->field_qr.field)->text().trimmed();
  // An empty field clears the code instead of encoding nothing.
  if (text.isEmpty()) {
    _topic_qr_label->clear();
    return;
  }
  try {
    _topic_qr_label->setPixmap(qr_code_pixmap(field_qr_text(text, server)));
  } catch (const std::exception&) {
    // Longer than a QR code holds (a paste gone wrong): no code rather than a crash mid-typing.
    _topic_qr_label->clear();
  }
}

QString TargetDialog::_missing_fields_text(const QString& type) const {
  const Service* service = service_of(type);
  if (!service) return {};
  // The first empty required field returns the service's single missing text; every field key has
  // an input, so _field is not null here.
  for (const ServiceField& field_row : service->fields)
    if (field_row.required && _field(field_row.key)->text().trimmed().isEmpty())
      return to_qstring(service->missing_text);
  return {};
}

QString TargetDialog::_option_problem(const QString& type) const {
  const Service* service = service_of(type);
  if (!service) return {};
  // Keys the service does not offer read as empty, so their checks below pass.
  const auto value = [&](std::string_view key) {
    return offers(*service, key) ? _field(key)->text().trimmed() : QString();
  };
  if (const QString server = value("server_url"); !server.isEmpty()) {
    const QUrl url(server);
    if ((url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) ||
        url.host().isEmpty())
      return QStringLiteral("Server URL must be an http:// or https:// address.");
  }
  const bool token = !value("access_token").isEmpty();
  const bool user = !value("username").isEmpty();
  const bool password = !value("password").isEmpty();
  // The server gets one way of signing in; sending both would leave it to guess.
  if (token && (user || password))
    return QStringLiteral("Use either an Access Token or a User Name and Password, not both.");
  // True when exactly one of the two is filled, such as a user name without a password.
  if (user != password)
    return QStringLiteral("User Name and Password go together: fill in both or neither.");
  if (const QString ca = value("ca_file"); !ca.isEmpty()) {
    const QFileInfo file(ca);
    if (!file.isFile() || !file.isReadable())
      return QStringLiteral("The CA certificate file cannot be read: ") + ca;
  }
  return {};
}

void TargetDialog::_run_test() {
  const QString type = _current_type();
  if (type.isEmpty()) return;
  // The same checks as Save, minus the name, so a test runs only on values that could be saved.
  QString problem = _missing_fields_text(type);
  if (problem.isEmpty()) problem = _option_problem(type);
  if (!problem.isEmpty()) {
    CustomMessageBox::critical(this, QStringLiteral("Error"), literal_label_text(problem));
    return;
  }
  // A null client ends the test silently.
  std::unique_ptr<NotificationClient> client = make_client(data());
  if (!client) return;

  _test_btn->setText(QStringLiteral("TESTING..."));
  _test_btn->setEnabled(false);
  // The test runs on the UI thread and blocks it, so the "TESTING..." state is painted now, before
  // the wait.
  repaint();
  // The button comes back however the test ends.
  struct Restore {
    QPushButton* button;
    ~Restore() {
      button->setText(QStringLiteral("TEST NOTIFICATION"));
      button->setEnabled(true);
    }
  };
  std::pair<bool, std::string> result;
  {
    // Its destructor runs when this block ends, whether test_connection returns or throws.
    Restore restore{_test_btn};
    result = client->test_connection();
  }

  const QString message = QString::fromStdString(result.second);
  if (result.first)
    CustomMessageBox::information(this, QStringLiteral("Success"),
                                  literal_label_text(QStringLiteral("✅ ") + message));
  else
    CustomMessageBox::critical(this, QStringLiteral("Failed"),
                               literal_label_text(QStringLiteral("❌ ") + message));
}

void TargetDialog::_on_save() {
  // Checks run in order (name, type, required fields, options), and the first failure is the only
  // one reported.
  if (_name_input->text().trimmed().isEmpty()) {
    CustomMessageBox::critical(this, QStringLiteral("Error"), QStringLiteral("Name is required."));
    return;
  }
  const QString type = _current_type();
  if (type.isEmpty()) {
    CustomMessageBox::critical(this, QStringLiteral("Error"),
                               QStringLiteral("Please choose a service type."));
    return;
  }
  QString problem = _missing_fields_text(type);
  if (problem.isEmpty()) problem = _option_problem(type);
  if (!problem.isEmpty()) {
    CustomMessageBox::critical(this, QStringLiteral("Error"), literal_label_text(problem));
    return;
  }
  // Reached only when every check passes, so an accepted exec() means data() holds a checked
  // record.
  accept();
}

Record TargetDialog::data() const {
  const QString type = _current_type();
  Record record = Record::object();
  record["name"] = trimmed(_name_input);
  record["type"] = type.isEmpty() ? Record(nullptr) : Record(type.toStdString());
  // Every field key is written, including those hidden for this service.
  for (const auto& [key, field] : _fields) record[key] = trimmed(field);
  if (const Service* service = service_of(type))
    for (const ServiceField& option_row : service->options)
      if (std::string value = trimmed(_field(option_row.key)); !value.empty())
        record[std::string(option_row.key)] = std::move(value);
  // The events section writes its own keys into the same record, after the fields.
  _events->write(record);
  return record;
}

}  // namespace talvex
