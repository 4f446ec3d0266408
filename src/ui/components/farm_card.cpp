/*
 * Builds and saves the FARM card. The constructor reads the first object in the settings record's
 * farm_sources array and makes one line edit per field of the flamenco farm kind, keyed by record
 * key. It also adds the fold checkbox, a hidden note and a save button. save requires the manager
 * and broker URLs to be both given or both blank. It then writes or removes that first entry and
 * emits save_config only when the array changed.
 */
#include "ui/components/farm_card.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/record_id.h"
#include "common/text.h"
#include "integrations/farm_source.h"

namespace talvex {
namespace {

// Pointer and length are passed, so a view with no terminating null converts correctly.
QString q(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

constexpr std::string_view kKind = "flamenco";

}  // namespace

FarmCard::FarmCard(Record& settings, QWidget* parent) : QFrame(parent), _config(settings) {
  setObjectName(QStringLiteral("Card"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 18, 18, 18);
  layout->setSpacing(12);
  auto* title = new QLabel(QStringLiteral("FARM"), this);
  title->setObjectName(QStringLiteral("SectionTitle"));
  layout->addWidget(title);
  auto* about = new QLabel(
      QStringLiteral("A render-farm manager: its jobs' endings reach the targets once, joined "
                     "with the frames on disk in their output folders (events job_completed, "
                     "job_failed, job_canceled, job_progress)."),
      this);
  about->setObjectName(QStringLiteral("MutedText"));
  about->setWordWrap(true);
  layout->addWidget(about);

  const Record* list = find_key(_config, "farm_sources");
  const Record stored =
      list && list->is_array() && !list->empty() && (*list)[0].is_object() ? (*list)[0] : Record();
  const farm::FarmKind* kind = farm::find_farm_kind(kKind);
  auto* form = new QFormLayout();
  form->setHorizontalSpacing(14);
  form->setVerticalSpacing(12);
  for (const farm::FarmField& field : kind->fields) {
    auto* edit = new QLineEdit(q(get_string(stored, field.key)), this);
    edit->setPlaceholderText(q(field.placeholder));
    if (field.masked) edit->setEchoMode(QLineEdit::Password);
    form->addRow(q(field.label), edit);
    _fields[std::string(field.key)] = edit;
  }
  layout->addLayout(form);
  _fold = new QCheckBox(QStringLiteral("One message per job: fold its folder's sequence messages"),
                        this);
  _fold->setChecked(get_bool(stored, "fold_sequences", true));
  layout->addWidget(_fold);
  _note = new QLabel(this);
  _note->setWordWrap(true);
  _note->setVisible(false);
  layout->addWidget(_note);
  auto* buttons = new QHBoxLayout();
  _save_btn = new QPushButton(QStringLiteral("SAVE FARM"), this);
  _save_btn->setProperty("variant", QStringLiteral("secondary"));
  buttons->addWidget(_save_btn);
  buttons->addStretch();
  layout->addLayout(buttons);
  connect(_save_btn, &QPushButton::clicked, this, [this] { save(); });
}

bool FarmCard::save() {
  // at() requires the kind's fields to include every key asked for here, manager_url and
  // broker_url among them.
  auto text = [this](const char* key) { return trim(_fields.at(key)->text().toStdString()); };
  const bool manager = !text("manager_url").empty(), broker = !text("broker_url").empty();
  // Exactly one URL is refused: a manager with no broker, or a broker with no manager.
  if (manager != broker) {
    _note->setText(QStringLiteral("Both the Manager URL and the MQTT Broker are needed."));
    _note->setVisible(true);
    return false;
  }
  _note->setVisible(false);
  Record& list = _config["farm_sources"];
  if (!list.is_array()) list = Record::array();
  // A copy is taken before editing, so the signal can be skipped when the save changes nothing.
  Record before = list;
  if (!manager) {
    // When both are blank, only the first entry is removed; any further sources in the array stay.
    if (!list.empty()) list.erase(list.begin());
  } else {
    // A non-object first element is kept and moves to index 1, with the new object in front.
    if (list.empty() || !list[0].is_object()) list.insert(list.begin(), Record::object());
    Record& entry = list[0];
    // An existing id and name are kept across saves; only missing or empty ones are filled.
    if (get_string(entry, "id").empty()) entry["id"] = new_record_id();
    entry["type"] = std::string(kKind);
    if (get_string(entry, "name").empty()) entry["name"] = "Farm";
    for (const auto& [key, edit] : _fields) {
      // The password is stored exactly as typed, while other fields are trimmed. A blank value
      // removes the key instead of storing an empty string.
      const std::string value = key == "password" ? edit->text().toStdString() : text(key.c_str());
      if (value.empty())
        entry.erase(key);
      else
        entry[key] = value;
    }
    entry["fold_sequences"] = _fold->isChecked();
  }
  // The whole array is compared, so re-entering the same URLs with spaces around them emits
  // nothing.
  if (list != before) emit save_config(_config);
  return true;
}

}  // namespace talvex
