/*
 * One watch's settings page: it builds cards for the watched path, file types, custom extensions,
 * ignore patterns, notification targets, options, start and stop, and a log, fills them from the
 * folder's record, and writes them back into that same record. Edits call _trigger_autosave, which
 * restarts a 500 ms single-shot timer; when it fires the controls are collected into the record
 * and config_changed is emitted, and while _loading_config is set filling the controls triggers no
 * save. Path edits also restart a 300 ms timer whose check runs on a worker thread and shows the
 * poll-interval row only for folders that must be polled. set_buttons_state locks the editable
 * cards while watching; free functions keep each log bounded and recolour engine colours to the
 * theme in force.
 */
#include "ui/pages/folder_config_widget.h"

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTime>
#include <QTimeEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/console.h"
#include "common/palette.h"
#include "core/file_types.h"
#include "core/ignore_rules.h"
#include "core/notifier_choice.h"
#include "core/verify.h"
#include "ui/components/combo_box.h"
#include "ui/components/flow_layout.h"
#include "ui/components/toggle_switch.h"
#include "ui/message_box.h"
#include "ui/styles.h"

namespace talvex {

namespace {

// A running image sequence's progress messages: the folder record key and its control's label.
constexpr std::pair<const char*, const char*> kProgressControls[] = {
    {"progress_every_frames", "Sequence progress every (frames):"},
    {"progress_every_minutes", "or every (minutes):"},
    {"progress_expected_frames", "Frames expected (for the time left):"}};

// The check of finished renders: the choice's label, its key, and what it costs.
struct VerifyChoice {
  const char* label;
  VerifyMode mode;
  const char* cost;
};
// The order here is the order of the segments; the label text is the only link between a segment
// and its mode, both when loading and when saving.
constexpr VerifyChoice kVerifyChoices[] = {
    {"Off", VerifyMode::off, "Files are announced as soon as they stop growing; nothing is read."},
    {"Complete", VerifyMode::complete,
     "Reads each file's headers and index: a few milliseconds per file."},
    {"Full", VerifyMode::full,
     "Also decodes every frame to find black, NaN or mismatched frames: about one full read "
     "per file."}};

// The explicit length means the view needs no terminator and may hold any UTF-8 slice.
QString qs(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// A label and the control it names, kept together when a row wraps.
QWidget* labelled(const QString& text, QWidget* control, QWidget* parent) {
  // The control is moved into the group, so the group, not the caller's parent, owns it from here
  // on.
  auto* group = new QWidget(parent);
  auto* layout = new QHBoxLayout(group);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(new QLabel(text, group));
  control->setParent(group);
  layout->addWidget(control);
  return group;
}

// Past 500 blocks the first 100 lines are cut before the next line is appended, so the log holds
// roughly 400 to 500 lines at any time.
constexpr int kLogBlockLimit = 500;
constexpr int kLogCutLines = 100;

// These labels are both what the unit selector shows and what is compared on load and save;
// renaming one changes which unit a record maps to.
const QString kFrame = QStringLiteral("Frame");
const QString kSeconds = QStringLiteral("Seconds");
const QString kPercentage = QStringLiteral("Percentage");

}  // namespace

namespace {

// A log role: the engine's colour for it and where each theme keeps its own.
struct LogRole {
  // engine_key is looked up in P for the colour the engine writes; text points at the matching
  // colour field of a ThemePalette.
  std::string_view engine_key;
  QString ThemePalette::*text;
};
constexpr LogRole kLogRoles[] = {
    {"green", &ThemePalette::ok_text},
    {"red", &ThemePalette::error_text},
    {"code", &ThemePalette::warning_text},
    {"accent", &ThemePalette::accent_text},
};

QColor engine_colour(const LogRole& role) {
  const std::string_view hex = P.get(role.engine_key, "");
  return QColor(QString::fromLatin1(hex.data(), static_cast<qsizetype>(hex.size())));
}

// The role a log colour stands for, from the engine or either theme; nullptr for other colours.
const LogRole* log_role_of(const QColor& colour) {
  // A colour is matched against the engine's value and against both themes, so a log already
  // recoloured to one theme can be mapped again to the other; the first role in table order wins.
  for (const LogRole& role : kLogRoles)
    if (colour == engine_colour(role) || colour == QColor(DARK_THEME().*role.text) ||
        colour == QColor(LIGHT_THEME().*role.text))
      return &role;
  return nullptr;
}

// Plain text replacement, case-insensitive, of "color:" followed by the engine's hex; a colour
// written with a space after the colon or in another notation is left as it is.
QString themed_log_html(QString html, const ThemePalette& theme) {
  for (const LogRole& role : kLogRoles) {
    const std::string_view hex = P.get(role.engine_key, "");
    html.replace(QStringLiteral("color:") +
                     QString::fromLatin1(hex.data(), static_cast<qsizetype>(hex.size())),
                 QStringLiteral("color:") + theme.*role.text, Qt::CaseInsensitive);
  }
  return html;
}

}  // namespace

// Changes only fragments that carry an explicit foreground mapped to a known role; uncoloured text
// and unrecognised colours keep their format, and mergeCharFormat leaves every other property of
// the fragment in place.
void recolour_log(QTextEdit* log, const ThemePalette& theme) {
  QTextDocument* document = log->document();
  // Collected first: changing a format splits and merges the fragments being walked.
  std::vector<std::pair<QTextFragment, const LogRole*>> coloured;
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextCharFormat format = it.fragment().charFormat();
      if (!format.hasProperty(QTextFormat::ForegroundBrush)) continue;
      if (const LogRole* role = log_role_of(format.foreground().color()))
        coloured.emplace_back(it.fragment(), role);
    }
  // A fresh cursor per fragment selects exactly its span by position, which stays valid because
  // positions are not shifted by a format change.
  for (const auto& [fragment, role] : coloured) {
    QTextCursor cursor(document);
    cursor.setPosition(fragment.position());
    cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
    QTextCharFormat format;
    format.setForeground(QColor(theme.*role->text));
    cursor.mergeCharFormat(format);
  }
}

// The trim runs before the append: with 501 blocks, about the first 100 lines are removed, and
// then the new line goes at the end.
void append_log_line(QTextEdit* log, const QString& html) {
  if (log->document()->blockCount() > kLogBlockLimit) {
    QTextCursor cursor(log->document());
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::Down, QTextCursor::KeepAnchor, kLogCutLines);
    cursor.removeSelectedText();
  }
  // With no theme in force the line keeps the engine's own colours; recolour_log can map them
  // later.
  const ThemePalette* theme = theme_in_force(log);
  log->append(theme ? themed_log_html(html, *theme) : html);
}

// Everything after the last slash: "/a/b/c" gives "c", a path with no slash is returned whole, and
// one ending in a slash gives an empty string.
QString last_path_component(const QString& path) {
  return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// Folder mode starts the dialog at whatever was typed, even if empty. File mode uses the home
// folder for an empty entry, the entry itself if it is a folder or has no slash, and otherwise its
// parent: "/a/b.exr" gives "/a", "/b.exr" gives "/".
QString browse_start_location(const QString& text, const QString& watch_mode) {
  const QString typed = text.trimmed();
  if (watch_mode != QLatin1String("file")) return typed;
  if (typed.isEmpty()) return QDir::homePath();
  if (QFileInfo(typed).isDir()) return typed;
  const qsizetype slash = typed.lastIndexOf(QLatin1Char('/'));
  if (slash < 0) return typed;
  // The parent part keeps a root of slashes but loses trailing ones ("/a//b" -> "/a").
  QString parent = typed.left(slash + 1);
  while (parent.size() > 1 && parent.endsWith(QLatin1Char('/'))) parent.chop(1);
  return parent;
}

// _loading_config is raised before _build_ui so that signals fired while controls are created and
// filled start no save; _load_from_config lowers it at the end.
FolderConfigWidget::FolderConfigWidget(const QString& folder_id_, Record& config,
                                       const QString& watch_mode_, Record& global_config,
                                       std::shared_ptr<Record> keep_alive, QWidget* parent)
    : QWidget(parent),
      folder_id(folder_id_),
      watch_mode(watch_mode_),
      _keep_alive(std::move(keep_alive)),
      _config(config),
      _global_config(global_config) {
  // The watching state is read from the record first, so _load_from_config can lock the cards to
  // match it.
  _is_watching = get_bool(_config, "is_watching", false);
  _loading_config = true;
  // Each change restarts this timer, so a burst of edits ends in one save 500 ms after the last of
  // them.
  _save_timer = new QTimer(this);
  _save_timer->setSingleShot(true);
  _save_timer->setInterval(500);
  connect(_save_timer, &QTimer::timeout, this, &FolderConfigWidget::_autosave);
  // The watch method check also waits for typing to pause: 300 ms after the last change to the
  // path.
  _method_timer = new QTimer(this);
  _method_timer->setSingleShot(true);
  _method_timer->setInterval(300);
  connect(_method_timer, &QTimer::timeout, this, &FolderConfigWidget::_check_watch_method);
  _build_ui();
  _load_from_config();
}

// The title label is always the first item of a QVBoxLayout; the builders below cast the card's
// layout back to QVBoxLayout and rely on that.
QFrame* FolderConfigWidget::_make_card(const QString& title, QWidget* parent) {
  auto* card = new QFrame(parent);
  card->setObjectName(QStringLiteral("Card"));
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(18, 18, 18, 18);
  layout->setSpacing(12);
  auto* label = new QLabel(title, card);
  label->setObjectName(QStringLiteral("SectionTitle"));
  layout->addWidget(label);
  return card;
}

QPushButton* FolderConfigWidget::_make_button(const QString& text, QWidget* parent,
                                              const char* variant) {
  auto* button = new QPushButton(text, parent);
  button->setProperty("variant", QString::fromLatin1(variant));
  return button;
}

// Builds every control and connects its signals; nothing is read from the record here, so every
// control shows its built-in default until _load_from_config fills it.
void FolderConfigWidget::_build_ui() {
  const bool file_mode = watch_mode == QLatin1String("file");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);

  _banner = new QWidget(this);
  auto* banner_layout = new QVBoxLayout(_banner);
  banner_layout->setContentsMargins(0, 0, 0, 0);
  auto* banner_label =
      new QLabel(QStringLiteral("🔒 <b>Settings Locked:</b> Please stop watching to make changes to "
                                "configuration."),
                 _banner);
  banner_label->setObjectName(QStringLiteral("DisabledBanner"));
  banner_label->setWordWrap(true);
  banner_layout->addWidget(banner_label);
  _banner->setVisible(false);
  outer->addWidget(_banner);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // The rows wrap to follow the window's width, so the horizontal bar shows only when even a
  // single control is wider than the view (a very large system font).
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* page = new QWidget(scroll);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 10, 0, 10);
  column->setSpacing(18);
  scroll->setWidget(page);
  outer->addWidget(scroll);

  // 1. What to watch.
  _target_card = _make_card(QStringLiteral("WATCH TARGET"), page);
  {
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    _path_edit = new QLineEdit(_target_card);
    use_monospace_font(_path_edit, 11);
    _path_edit->setPlaceholderText(file_mode
                                       ? QStringLiteral("Provide the full file path to watch")
                                       : QStringLiteral("Select the folder where renders land"));
    _browse_btn = _make_button(QStringLiteral("BROWSE"), _target_card);
    row->addWidget(_path_edit, 1);
    row->addWidget(_browse_btn);
    _path_note = new QLabel(
        file_mode
            ? QStringLiteral(
                  "Single-file mode watches one exact file path. Browse selects an existing file.")
            : QStringLiteral("Folder mode watches new files in the selected directory."),
        _target_card);
    _path_note->setObjectName(QStringLiteral("MutedText"));
    _path_note->setWordWrap(true);
    auto* layout = static_cast<QVBoxLayout*>(_target_card->layout());
    layout->addLayout(row);
    layout->addWidget(_path_note);
  }
  column->addWidget(_target_card);

  // 2. Preset file types, five to a row where they fit, fewer in a narrow window.
  _types_card = _make_card(QStringLiteral("FILE TYPES"), page);
  {
    // At most five toggles per row; in a narrower window the flow layout wraps them onto more
    // rows.
    auto* grid = new FlowLayout(nullptr, 14, 10);
    grid->set_grid_columns(5);
    for (const auto& [ext, label] : PRESET_EXTENSIONS) {
      auto* box = new QToggleSwitch(qs(label), _types_card);
      box->setProperty("mono", true);
      grid->addWidget(box);
      // Keyed by the extension string; filling and collecting look each box up by this same key.
      _preset_boxes[std::string(ext)] = box;
    }
    static_cast<QVBoxLayout*>(_types_card->layout())->addLayout(grid);
  }
  column->addWidget(_types_card);

  // 3. Extensions outside the presets.
  _custom_card = _make_card(QStringLiteral("CUSTOM EXTENSIONS"), page);
  {
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    _ext_input = new QLineEdit(_custom_card);
    _ext_input->setPlaceholderText(QStringLiteral(".cin or cin"));
    use_monospace_font(_ext_input, 11);
    _add_ext_btn = _make_button(QStringLiteral("+ ADD"), _custom_card, "accent");
    _remove_ext_btn = _make_button(QStringLiteral("REMOVE SELECTED"), _custom_card);
    row->addWidget(_ext_input, 1);
    row->addWidget(_add_ext_btn);
    row->addWidget(_remove_ext_btn);
    auto* note = new QLabel(
        QStringLiteral("Any extension added here is active until you remove it."), _custom_card);
    note->setObjectName(QStringLiteral("MutedText"));
    _custom_list = new QListWidget(_custom_card);
    _custom_list->setSelectionMode(QAbstractItemView::SingleSelection);
    _custom_list->setMaximumHeight(110);
    use_monospace_font(_custom_list, 11);
    auto* layout = static_cast<QVBoxLayout*>(_custom_card->layout());
    layout->addLayout(row);
    layout->addWidget(note);
    layout->addWidget(_custom_list);
  }
  column->addWidget(_custom_card);

  // 3b. Stray files of other tools that are never reported.
  _ignore_card = _make_card(QStringLiteral("IGNORED FILES"), page);
  {
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    _ignore_input = new QLineEdit(_ignore_card);
    _ignore_input->setPlaceholderText(QStringLiteral("*.tmp, cache/ or !.keep"));
    use_monospace_font(_ignore_input, 11);
    _add_ignore_btn = _make_button(QStringLiteral("+ ADD"), _ignore_card, "accent");
    _remove_ignore_btn = _make_button(QStringLiteral("REMOVE SELECTED"), _ignore_card);
    row->addWidget(_ignore_input, 1);
    row->addWidget(_add_ignore_btn);
    row->addWidget(_remove_ignore_btn);
    auto* note = new QLabel(QStringLiteral("Files and folders matching these patterns are never "
                                           "watched or reported. A pattern with a slash starts "
                                           "at the watched folder; ! takes a match back. The "
                                           "last matching pattern wins."),
                            _ignore_card);
    note->setObjectName(QStringLiteral("MutedText"));
    note->setWordWrap(true);
    _ignore_list = new QListWidget(_ignore_card);
    _ignore_list->setSelectionMode(QAbstractItemView::SingleSelection);
    _ignore_list->setMaximumHeight(110);
    use_monospace_font(_ignore_list, 11);
    auto* layout = static_cast<QVBoxLayout*>(_ignore_card->layout());
    layout->addLayout(row);
    layout->addWidget(note);
    layout->addWidget(_ignore_list);
  }
  column->addWidget(_ignore_card);

  // 4. Where notifications go.
  _notify_card = _make_card(QStringLiteral("NOTIFICATIONS"), page);
  {
    auto* row = new QHBoxLayout();
    _target_status = new QLabel(_notify_card);
    _target_status->setObjectName(QStringLiteral("MutedText"));
    _target_status->setWordWrap(true);
    _setup_btn = _make_button(QStringLiteral("SETUP NOTIFICATIONS"), _notify_card, "accent");
    row->addWidget(_target_status, 1);
    row->addWidget(_setup_btn);
    static_cast<QVBoxLayout*>(_notify_card->layout())->addLayout(row);
  }
  column->addWidget(_notify_card);

  // 5. Options.
  _options_card = _make_card(QStringLiteral("OPTIONS"), page);
  {
    auto* layout = static_cast<QVBoxLayout*>(_options_card->layout());
    _recursive_cb = new QToggleSwitch(QStringLiteral("Include subdirectories"), _options_card);
    _send_file_cb = new QToggleSwitch(QStringLiteral("Attach file to notification"), _options_card);
    _thumb_cb =
        new QToggleSwitch(QStringLiteral("Generate and send video thumbnails"), _options_card);
    layout->addWidget(_recursive_cb);
    layout->addWidget(_send_file_cb);
    layout->addWidget(_thumb_cb);

    // Each row below wraps at a narrow width, a label staying with the control it names.
    _thumb_row = new QWidget(_options_card);
    auto* thumb_layout = new FlowLayout(_thumb_row);
    thumb_layout->setContentsMargins(20, 0, 0, 0);
    _thumb_spin = new QSpinBox(_thumb_row);
    // The built-in range matches the Frame unit, 0 to 99999; _update_thumb_spin_box narrows it for
    // the other units.
    _thumb_spin->setRange(0, 99999);
    _thumb_spin->setValue(1);
    _thumb_unit = new SegmentedControl(_thumb_row);
    _thumb_unit->addItems({kFrame, kSeconds, kPercentage});
    auto* warning =
        new QLabel(QStringLiteral("⚠️ Generating thumbnails may cause a delay"), _thumb_row);
    warning->setStyleSheet(QStringLiteral("font-size: 11px;"));
    set_tone(warning, "warning");
    thumb_layout->addWidget(labelled(QStringLiteral("Location:"), _thumb_spin, _thumb_row));
    thumb_layout->addWidget(_thumb_unit);
    thumb_layout->addWidget(warning);
    layout->addWidget(_thumb_row);

    auto* wait_row = new FlowLayout();
    _wait_spin = new QSpinBox(_options_card);
    _wait_spin->setRange(1, 999);
    _wait_spin->setValue(20);
    _reset_wait_btn = _make_button(QStringLiteral("Reset to 20"), _options_card);
    wait_row->addWidget(
        labelled(QStringLiteral("Wait time to ensure file is fully saved (seconds):"), _wait_spin,
                 _options_card));
    wait_row->addWidget(_reset_wait_btn);
    layout->addLayout(wait_row);

    // Progress of long image sequences, off at 0; the spin boxes are named by their keys.
    auto* progress_row = new FlowLayout();
    // _progress_spins[i] pairs with kProgressControls[i]; the same index links a spin box to its
    // record key on load and on save.
    for (std::size_t i = 0; i < std::size(kProgressControls); ++i) {
      const auto& [key, text] = kProgressControls[i];
      auto* spin = _progress_spins[i] = new QSpinBox(_options_card);
      spin->setObjectName(QLatin1String(key));
      spin->setRange(0, 9999);
      spin->setSpecialValueText(QStringLiteral("Off"));
      // Each progress box is connected here, inside the loop, rather than with the other autosave
      // signals below.
      connect(spin, &QSpinBox::valueChanged, this, &FolderConfigWidget::_trigger_autosave);
      progress_row->addWidget(labelled(QString::fromUtf8(text), spin, _options_card));
    }
    layout->addLayout(progress_row);

    auto* verify_row = new FlowLayout();
    _verify_choice = new SegmentedControl(_options_card);
    for (const VerifyChoice& c : kVerifyChoices)
      _verify_choice->addItem(QString::fromUtf8(c.label));
    // Complete is the default segment, kept when the record names no mode that matches a choice.
    _verify_choice->setCurrentText(QStringLiteral("Complete"));
    _verify_cost = new QLabel(_options_card);
    _verify_cost->setStyleSheet(QStringLiteral("font-size: 11px;"));
    _verify_cost->setWordWrap(true);
    verify_row->addWidget(
        labelled(QStringLiteral("Check finished files:"), _verify_choice, _options_card));
    verify_row->addWidget(_verify_cost);
    layout->addLayout(verify_row);
    _poll_row = new QWidget(_options_card);
    auto* poll_layout = new FlowLayout(_poll_row);
    poll_layout->setContentsMargins(0, 0, 0, 0);
    _poll_spin = new QSpinBox(_poll_row);
    _poll_spin->setRange(kMinPollSeconds, kMaxPollSeconds);
    _poll_spin->setValue(2);
    poll_layout->addWidget(labelled(QStringLiteral("Check this network folder every (seconds):"),
                                    _poll_spin, _poll_row));
    // Hidden until a watch method check reports that the folder must be polled.
    _poll_row->setVisible(false);
    layout->addWidget(_poll_row);

    auto* dnd_row = new FlowLayout();
    _dnd_cb =
        new QToggleSwitch(QStringLiteral("Do Not Disturb (Silent Notifications)"), _options_card);
    _dnd_start = new QTimeEdit(_options_card);
    _dnd_start->setDisplayFormat(QStringLiteral("HH:mm"));
    _dnd_end = new QTimeEdit(_options_card);
    _dnd_end->setDisplayFormat(QStringLiteral("HH:mm"));
    dnd_row->addWidget(_dnd_cb);
    dnd_row->addWidget(labelled(QStringLiteral("Start:"), _dnd_start, _options_card));
    dnd_row->addWidget(labelled(QStringLiteral("End:"), _dnd_end, _options_card));
    layout->addLayout(dnd_row);
  }
  column->addWidget(_options_card);

  // 6. Start and stop.
  _controls_card = _make_card(QStringLiteral("CONTROLS"), page);
  {
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    _start_btn = _make_button(QStringLiteral("START WATCHING"), _controls_card, "positive");
    _stop_btn = _make_button(QStringLiteral("STOP"), _controls_card, "danger");
    row->addWidget(_start_btn);
    row->addWidget(_stop_btn);
    row->addStretch();
    static_cast<QVBoxLayout*>(_controls_card->layout())->addLayout(row);
  }
  column->addWidget(_controls_card);

  // 7. This watch's own log.
  _log_card = _make_card(QStringLiteral("ACTIVITY LOG - %1").arg(folder_id), page);
  _log = new QTextEdit(_log_card);
  _log->setReadOnly(true);
  _log->setAcceptRichText(true);
  _log->setMinimumHeight(120);
  use_monospace_font(_log, 10);
  static_cast<QVBoxLayout*>(_log_card->layout())->addWidget(_log);
  column->addWidget(_log_card);
  column->addStretch();

  // Disabled controls still hold and save their values; only the recursive flag is forced off when
  // collected.
  if (file_mode) {
    // One exact file: neither subdirectories nor file types apply.
    _recursive_cb->setEnabled(false);
    for (auto& [ext, box] : _preset_boxes) box->setEnabled(false);
    _ext_input->setEnabled(false);
    _custom_list->setEnabled(false);
    _add_ext_btn->setEnabled(false);
    _remove_ext_btn->setEnabled(false);
    // One exact file is watched: there is nothing beside it to leave out.
    _ignore_input->setEnabled(false);
    _ignore_list->setEnabled(false);
    _add_ignore_btn->setEnabled(false);
    _remove_ignore_btn->setEnabled(false);
  }

  // The path's textChanged is also connected to the method timer further down, so one edit both
  // schedules a save and schedules a method check.
  connect(_path_edit, &QLineEdit::textChanged, this, &FolderConfigWidget::_trigger_autosave);
  connect(_browse_btn, &QPushButton::clicked, this, &FolderConfigWidget::_browse_target);
  for (auto& [ext, box] : _preset_boxes)
    connect(box, &QCheckBox::stateChanged, this, &FolderConfigWidget::_trigger_autosave);
  connect(_ext_input, &QLineEdit::returnPressed, this, &FolderConfigWidget::_add_custom_ext);
  connect(_ignore_input, &QLineEdit::returnPressed, this, &FolderConfigWidget::_add_ignore_pattern);
  connect(_add_ignore_btn, &QPushButton::clicked, this, &FolderConfigWidget::_add_ignore_pattern);
  connect(_remove_ignore_btn, &QPushButton::clicked, this,
          &FolderConfigWidget::_remove_selected_ignore_pattern);
  connect(_add_ext_btn, &QPushButton::clicked, this, &FolderConfigWidget::_add_custom_ext);
  connect(_remove_ext_btn, &QPushButton::clicked, this,
          &FolderConfigWidget::_remove_selected_custom_ext);
  // Only emits the request with the key "telegram"; the listener decides which page that opens.
  connect(_setup_btn, &QPushButton::clicked, this,
          [this] { emit request_navigation(QStringLiteral("telegram")); });
  for (QToggleSwitch* box : {_recursive_cb, _send_file_cb, _thumb_cb, _dnd_cb})
    connect(box, &QCheckBox::stateChanged, this, &FolderConfigWidget::_trigger_autosave);
  // toggled, not stateChanged, drives the row's visibility and the unit range; both signals fire
  // on a real change.
  connect(_thumb_cb, &QCheckBox::toggled, this, &FolderConfigWidget::_update_thumb_settings_ui);
  // Connected before the autosave below, so the new range and any reset value are in place when
  // the save is scheduled.
  connect(_thumb_unit, &SegmentedControl::currentTextChanged, this,
          &FolderConfigWidget::_update_thumb_spin_box);
  connect(_thumb_unit, &SegmentedControl::currentTextChanged, this,
          &FolderConfigWidget::_trigger_autosave);
  connect(_thumb_spin, &QSpinBox::valueChanged, this, &FolderConfigWidget::_trigger_autosave);
  connect(_wait_spin, &QSpinBox::valueChanged, this, &FolderConfigWidget::_trigger_autosave);
  connect(_poll_spin, &QSpinBox::valueChanged, this, &FolderConfigWidget::_trigger_autosave);
  // Looks up the cost text by label, then schedules a save like every other control.
  connect(_verify_choice, &SegmentedControl::currentTextChanged, this, [this](const QString& text) {
    for (const VerifyChoice& c : kVerifyChoices)
      if (text == QString::fromUtf8(c.label)) _verify_cost->setText(QString::fromUtf8(c.cost));
    _trigger_autosave();
  });
  connect(_path_edit, &QLineEdit::textChanged, _method_timer, qOverload<>(&QTimer::start));
  // setValue fires valueChanged only when the value differs, so pressing reset at 20 schedules no
  // save.
  connect(_reset_wait_btn, &QPushButton::clicked, this, [this] { _wait_spin->setValue(20); });
  connect(_dnd_start, &QTimeEdit::timeChanged, this, &FolderConfigWidget::_trigger_autosave);
  connect(_dnd_end, &QTimeEdit::timeChanged, this, &FolderConfigWidget::_trigger_autosave);
  connect(_start_btn, &QPushButton::clicked, this, &FolderConfigWidget::_on_start_watching);
  connect(_stop_btn, &QPushButton::clicked, this, &FolderConfigWidget::_on_stop_watching);
}

// An exception from filling is written to the console and leaves the controls partly filled; the
// flag is cleared and the buttons set either way.
void FolderConfigWidget::_load_from_config() {
  _loading_config = true;
  try {
    _fill_controls();
  } catch (const std::exception& e) {
    console_line(std::string("Error loading folder settings: ") + e.what());
  }
  _loading_config = false;
  set_buttons_state(_is_watching);
}

void FolderConfigWidget::_fill_controls() {
  // The count comes from the global record, which lists every target; a missing or non-array entry
  // counts as none.
  const Record* targets = find_key(_global_config, "targets");
  const std::size_t count = targets && targets->is_array() ? targets->size() : 0;
  if (count == 0) {
    _target_status->setText(
        QStringLiteral("⚠️ No targets configured. You won't receive alerts."));
    set_tone(_target_status, "warning");
  } else {
    _target_status->setText(
        QStringLiteral("✅ %1 target(s) configured for notifications.").arg(count));
    set_tone(_target_status, "ok");
  }

  // The path falls back to the older watch_folder key when path is empty.
  std::string path = get_string(_config, "path");
  if (path.empty()) path = get_string(_config, "watch_folder");
  _path_edit->setText(QString::fromStdString(path));

  // Stored extensions that name a preset tick its box; all others go to the custom list in their
  // stored order.
  const std::vector<std::string> exts = get_string_list(_config, "file_extensions");
  const std::set<std::string> stored(exts.begin(), exts.end());
  for (auto& [ext, box] : _preset_boxes) box->setChecked(stored.count(ext) > 0);
  _custom_list->clear();
  for (const std::string& ext : exts)
    if (!_preset_boxes.count(ext)) _custom_list->addItem(QString::fromStdString(ext));

  _ignore_list->clear();
  // A record from before ignore rules existed starts with the usual ones.
  const std::vector<std::string> ignored = find_key(_config, "ignore_patterns")
                                               ? get_string_list(_config, "ignore_patterns")
                                               : default_ignore_patterns();
  for (const std::string& pattern : ignored) _ignore_list->addItem(QString::fromStdString(pattern));

  _recursive_cb->setChecked(get_bool(_config, "recursive", true));
  _send_file_cb->setChecked(get_bool(_config, "send_file", false));
  _thumb_cb->setChecked(get_bool(_config, "generate_thumbnails", false));

  // The unit selector reports its selection, which applies the range rule for that unit.
  if (get_bool(_config, "thumbnail_is_frame", true))
    _thumb_unit->setCurrentText(kFrame);
  else if (get_bool(_config, "thumbnail_is_percentage", false))
    _thumb_unit->setCurrentText(kPercentage);
  else
    _thumb_unit->setCurrentText(kSeconds);

  // Stored numbers are clamped to each box's current range: render_wait_time 5000 shows as 999,
  // and 0 shows as 1.
  const auto clamp_to = [](std::int64_t v, const QSpinBox* spin) {
    return static_cast<int>(std::clamp<std::int64_t>(v, spin->minimum(), spin->maximum()));
  };
  // Set after the unit, so the unit's reset to frame 1 is replaced by the stored value.
  _thumb_spin->setValue(clamp_to(get_int(_config, "thumbnail_value", 1), _thumb_spin));
  _wait_spin->setValue(clamp_to(get_int(_config, "render_wait_time", 20), _wait_spin));
  for (std::size_t i = 0; i < std::size(kProgressControls); ++i)
    _progress_spins[i]->setValue(
        clamp_to(get_int(_config, kProgressControls[i].first, 0), _progress_spins[i]));
  // The interval is truncated to whole seconds; the spin box then keeps it inside its own range.
  _poll_spin->setValue(static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(poll_interval_of(_config)).count()));
  // A mode that matches no choice leaves the previous segment and cost text as they were.
  for (const VerifyChoice& c : kVerifyChoices)
    if (c.mode == verify_mode_of(_config)) {
      _verify_choice->setCurrentText(QString::fromUtf8(c.label));
      _verify_cost->setText(QString::fromUtf8(c.cost));
    }

  // Set directly: setChecked emits toggled only on a change, so a box already in the stored state
  // would not update the row.
  _thumb_row->setVisible(_thumb_cb->isChecked());

  _dnd_cb->setChecked(get_bool(_config, "dnd_enabled", false));
  const QString fmt = QStringLiteral("HH:mm");
  // A time that does not parse as HH:mm leaves the control at its current time.
  const QTime start = QTime::fromString(
      QString::fromStdString(get_string(_config, "dnd_start_time", "22:00")), fmt);
  if (start.isValid()) _dnd_start->setTime(start);
  const QTime end =
      QTime::fromString(QString::fromStdString(get_string(_config, "dnd_end_time", "08:00")), fmt);
  if (end.isValid()) _dnd_end->setTime(end);
}

// During loading the call is ignored entirely; afterwards each call restarts the 500 ms wait.
void FolderConfigWidget::_trigger_autosave() {
  if (_loading_config) return;
  _save_timer->start();
}

// The record is updated in place before the signal, so listeners read the new values from the
// shared record.
void FolderConfigWidget::_autosave() {
  collect_config();
  emit config_changed();
}

// Writes every control into the folder's record and returns it; the path goes under both keys, so
// the fallback in _fill_controls finds it either way.
Record& FolderConfigWidget::collect_config() {
  const std::string path = _path_edit->text().trimmed().toStdString();
  _config["path"] = path;
  _config["watch_folder"] = path;
  _config["watch_mode"] = watch_mode.toStdString();
  // Copied first: in single modes the own record is the top-level record itself.
  const Record* targets = find_key(_global_config, "targets");
  // Every target of the global record is copied into this folder's record each time, so its list
  // follows the global one.
  Record target_copy = targets ? *targets : Record::array();
  _config["targets"] = std::move(target_copy);

  Record exts = Record::array();
  // Presets are written in PRESET_EXTENSIONS order, then custom extensions in list order, so the
  // saved list keeps a stable order.
  for (const auto& [ext, label] : PRESET_EXTENSIONS) {
    (void)label;
    if (_preset_boxes.at(std::string(ext))->isChecked()) exts.push_back(std::string(ext));
  }
  for (int i = 0; i < _custom_list->count(); ++i)
    exts.push_back(_custom_list->item(i)->text().toStdString());
  _config["file_extensions"] = std::move(exts);

  const QString unit = _thumb_unit->currentText();
  // Recursive is always saved as false in file mode, whatever the disabled toggle shows.
  _config["recursive"] = watch_mode != QLatin1String("file") && _recursive_cb->isChecked();
  _config["send_file"] = _send_file_cb->isChecked();
  _config["generate_thumbnails"] = _thumb_cb->isChecked();
  _config["thumbnail_value"] = _thumb_spin->value();
  _config["thumbnail_is_percentage"] = unit == kPercentage;
  _config["thumbnail_is_frame"] = unit == kFrame;
  _config["render_wait_time"] = _wait_spin->value();
  _config["dnd_enabled"] = _dnd_cb->isChecked();
  _config["dnd_start_time"] = _dnd_start->time().toString(QStringLiteral("HH:mm")).toStdString();
  _config["dnd_end_time"] = _dnd_end->time().toString(QStringLiteral("HH:mm")).toStdString();
  _config["is_watching"] = _is_watching;
  Record ignored = Record::array();
  for (int i = 0; i < _ignore_list->count(); ++i)
    ignored.push_back(_ignore_list->item(i)->text().toStdString());
  _config["ignore_patterns"] = std::move(ignored);
  // Written once chosen, so a record that never used them stays as it was.
  for (std::size_t i = 0; i < std::size(kProgressControls); ++i) {
    const char* key = kProgressControls[i].first;
    // A zero is written only over an existing key, so turning a progress message back off is still
    // saved.
    if (_progress_spins[i]->value() != 0 || _config.contains(key))
      _config[key] = _progress_spins[i]->value();
  }
  _config["poll_interval_seconds"] = _poll_spin->value();
  // Complete is written only if the record already has the key, so records without it stay without
  // it; Off and Full are always written.
  for (const VerifyChoice& c : kVerifyChoices)
    if (_verify_choice->currentText() == QString::fromUtf8(c.label) &&
        (c.mode != VerifyMode::complete || _config.contains("verify_renders")))
      _config["verify_renders"] = std::string(verify_mode_key(c.mode));
  return _config;
}

// Runs on every unit change, during loading too. Frame always resets to frame 1; Seconds allows 0
// to 9999, so 50000 becomes 9999.
void FolderConfigWidget::_update_thumb_spin_box() {
  const QString unit = _thumb_unit->currentText();
  if (unit == kPercentage) {
    // Read before the new range clamps it: a frame number above 100 is no percentage.
    const int before = _thumb_spin->value();
    _thumb_spin->setRange(0, 100);
    if (before > 100) _thumb_spin->setValue(50);
  } else if (unit == kFrame) {
    _thumb_spin->setRange(0, 99999);
    _thumb_spin->setValue(1);
  } else {
    _thumb_spin->setRange(0, 9999);
  }
}

// While loading, the unit selection and stored value set the range themselves, so turning
// thumbnails on must not reset them.
void FolderConfigWidget::_update_thumb_settings_ui() {
  const bool on = _thumb_cb->isChecked();
  _thumb_row->setVisible(on);
  if (on && !_loading_config) _update_thumb_spin_box();
}

// File mode checks the folder that holds the file. Each call takes a new check number, so only the
// most recent check may change the row; an empty path hides the row at once and starts no thread.
void FolderConfigWidget::_check_watch_method() {
  QString path = _path_edit->text().trimmed();
  if (watch_mode == QLatin1String("file") && !path.isEmpty()) path = QFileInfo(path).path();
  const quint64 check = ++_method_checks;
  if (path.isEmpty()) {
    _poll_row->setVisible(false);
    return;
  }
  QPointer<FolderConfigWidget> self(this);
  // The check runs on a detached thread, so a slow or unreachable folder does not freeze the
  // window.
  std::thread([self, check, dir = path.toStdString()] {
    const bool polled = choose_watch_method_for(dir).method == WatchMethod::polling;
    QCoreApplication* app = QCoreApplication::instance();
    // With no application object left there is nowhere to deliver the result, so it is dropped.
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [self, check, polled] {
          // Queued to the application object, this runs on the GUI thread; it does nothing if the
          // widget is gone or a newer check has started since.
          if (self && self->_method_checks == check) self->_poll_row->setVisible(polled);
        },
        Qt::QueuedConnection);
  }).detach();
}

// A cancelled dialog returns an empty string, which leaves the path unchanged.
void FolderConfigWidget::_browse_target() {
  const QString start = browse_start_location(_path_edit->text(), watch_mode);
  QString chosen;
  if (watch_mode == QLatin1String("file"))
    chosen = QFileDialog::getOpenFileName(this, QStringLiteral("Select File to Watch"), start,
                                          QStringLiteral("All Files (*)"));
  else
    chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("Select Watch Folder"), start);
  if (!chosen.isEmpty()) _path_edit->setText(chosen);
}

// Lowercases and strips any leading run of "*" and ".", then adds one dot: "*.CIN" gives ".cin",
// "..exr" gives ".exr", and "*" or "." give an empty string.
QString FolderConfigWidget::_normalize_extension(const QString& text) {
  QString ext = text.trimmed().toLower();
  qsizetype lead = 0;
  while (lead < ext.size() && (ext[lead] == QLatin1Char('*') || ext[lead] == QLatin1Char('.')))
    ++lead;
  ext = ext.mid(lead);
  return ext.isEmpty() ? QString() : QStringLiteral(".") + ext;
}

// Counts as already active only if a ticked preset or a listed custom entry matches. An unticked
// preset extension is added to the custom list; on the next load it ticks the preset box instead
// of appearing in the list.
void FolderConfigWidget::_add_custom_ext() {
  const QString ext = _normalize_extension(_ext_input->text());
  if (ext.isEmpty()) return;
  auto preset = _preset_boxes.find(ext.toStdString());
  bool active = preset != _preset_boxes.end() && preset->second->isChecked();
  for (int i = 0; !active && i < _custom_list->count(); ++i)
    active = _custom_list->item(i)->text() == ext;
  if (active) {
    CustomMessageBox::information(this, QStringLiteral("Already exists"),
                                  QStringLiteral("%1 is already active.").arg(ext));
    return;
  }
  _custom_list->addItem(ext);
  _ext_input->clear();
  _trigger_autosave();
}

void FolderConfigWidget::_remove_selected_custom_ext() {
  _remove_current_row(_custom_list);
}

void FolderConfigWidget::_add_ignore_pattern() {
  const QString pattern = _ignore_input->text().trimmed();
  if (pattern.isEmpty()) return;
  // Duplicates are exact, case-sensitive matches, so "*.TMP" and "*.tmp" may both be added.
  if (!_ignore_list->findItems(pattern, Qt::MatchExactly | Qt::MatchCaseSensitive).isEmpty()) {
    CustomMessageBox::information(this, QStringLiteral("Already exists"),
                                  QStringLiteral("%1 is already in the list.").arg(pattern));
    return;
  }
  _ignore_list->addItem(pattern);
  _ignore_input->clear();
  _trigger_autosave();
}

void FolderConfigWidget::_remove_selected_ignore_pattern() {
  _remove_current_row(_ignore_list);
}

// With no current row nothing is removed and no save is scheduled.
void FolderConfigWidget::_remove_current_row(QListWidget* list) {
  const int row = list->currentRow();
  if (row < 0) return;
  delete list->takeItem(row);
  _trigger_autosave();
}

// Collects first so the emitted record holds the latest edits even while a save is still waiting
// on its timer.
void FolderConfigWidget::_on_start_watching() {
  collect_config();
  emit start_watching(folder_id, _config);
}

void FolderConfigWidget::_on_stop_watching() {
  emit stop_watching(folder_id);
}

// Writes is_watching straight into the record; the notifications, controls and log cards stay
// enabled, so Setup and Stop remain usable while watching.
void FolderConfigWidget::set_buttons_state(bool watching) {
  _is_watching = watching;
  _config["is_watching"] = watching;
  _start_btn->setEnabled(!watching);
  _stop_btn->setEnabled(watching);
  for (QWidget* w :
       std::initializer_list<QWidget*>{_target_card, _types_card, _custom_card, _ignore_card,
                                       _options_card, _wait_spin, _reset_wait_btn, _poll_spin})
    w->setEnabled(!watching);
  _banner->setVisible(watching);
}

// Goes through append_log_line, so this log is trimmed and themed like every other.
void FolderConfigWidget::append_log(const QString& html) {
  append_log_line(_log, html);
}

}  // namespace talvex
