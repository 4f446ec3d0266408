/*
 * Builds the "Send" section: one check box per event kind in a three-column grid, and a row of
 * urgency controls (two priority spin boxes and a tags field) shown only when the current service
 * has an urgency range. load and set_service both end in fill_urgency, which reconfigures the spin
 * boxes from that range. The chosen priorities are kept in two optionals, so a service without
 * urgency does not lose them. write puts back only event choices that differ from an empty
 * record's, plus priorities and tags that are set.
 */
#include "ui/components/target_events_section.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

#include "integrations/service_table.h"

namespace talvex {
namespace {

struct EventRow {
  EventKind kind;
  const char* label;
};
// The order here is the check-box order; entry i lands at grid row i / 3, column i % 3, so the
// nine entries fill three rows of three.
constexpr EventRow kEventRows[] = {
    {EventKind::finished, "Render finished"},
    {EventKind::sequence_started, "Sequence started"},
    {EventKind::sequence_completed, "Sequence completed"},
    {EventKind::sequence_progress, "Sequence progress"},
    {EventKind::failed, "Failed / stalled"},
    {EventKind::job_completed, "Farm job completed"},
    {EventKind::job_failed, "Farm job failed"},
    {EventKind::job_canceled, "Farm job canceled"},
    {EventKind::job_progress, "Farm job progress"},
};

QString q(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Yields the integer under key, or nothing when the key is missing or holds any non-integer value,
// such as a string.
std::optional<int> whole(const Record& target, std::string_view key) {
  const Record* v = find_key(target, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  return static_cast<int>(v->get<long long>());
}

// A priority by the service's name for it; its lowest step stands for "not chosen".
class PriorityBox : public QSpinBox {
 public:
  explicit PriorityBox(QWidget* parent) : QSpinBox(parent) {}
  std::vector<std::string_view> names;
  int min = 0;

 protected:
  // With min 1 and names {"low", "normal", "high"}, value 2 is step 1 and reads "normal (2)";
  // value 4 is past the names and reads "4". At the spin box's minimum, min - 1, QSpinBox shows
  // the special value text instead.
  QString textFromValue(int value) const override {
    const int step = value - min;
    if (value >= min && step < static_cast<int>(names.size()))
      return QStringLiteral("%1 (%2)").arg(q(names[std::size_t(step)])).arg(value);
    return QString::number(value);
  }
  // Reads the number inside the last parentheses, so "normal (2)" gives 2 once the closing ")" is
  // chopped; text without "(" is parsed whole, and unparsable text gives 0.
  int valueFromText(const QString& text) const override {
    const int open = text.lastIndexOf('(');
    return (open >= 0 ? text.mid(open + 1).chopped(1) : text).toInt();
  }
  QValidator::State validate(QString&, int&) const override { return QValidator::Acceptable; }
};

}  // namespace

TargetEventsSection::TargetEventsSection(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  auto* heading = new QLabel(QStringLiteral("Send"), this);
  heading->setStyleSheet(QStringLiteral("font-weight: bold;"));
  layout->addWidget(heading);
  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(16);
  grid->setVerticalSpacing(4);
  int i = 0;
  for (const EventRow& row : kEventRows) {
    auto* box = new QCheckBox(QString::fromUtf8(row.label), this);
    // Each box starts as an empty record would take that event, the same baseline write compares
    // against.
    box->setChecked(target_takes(Record::object(), row.kind));
    _events.emplace_back(row.kind, box);
    grid->addWidget(box, i / 3, i % 3);
    ++i;
  }
  layout->addLayout(grid);

  _urgency = new QWidget(this);
  auto* urgency = new QHBoxLayout(_urgency);
  urgency->setContentsMargins(0, 0, 0, 0);
  urgency->setSpacing(8);
  _priority = new PriorityBox(_urgency);
  _failure_priority = new PriorityBox(_urgency);
  _tags_label = new QLabel(QStringLiteral("Tags"), _urgency);
  _tags = new QLineEdit(_urgency);
  _tags->setPlaceholderText(QStringLiteral("e.g. film,warning"));
  urgency->addWidget(new QLabel(QStringLiteral("Priority"), _urgency));
  urgency->addWidget(_priority);
  urgency->addWidget(new QLabel(QStringLiteral("Failures"), _urgency));
  urgency->addWidget(_failure_priority);
  urgency->addWidget(_tags_label);
  urgency->addWidget(_tags, 1);
  layout->addWidget(_urgency);
  // Edits count only while a service with urgency is set; a value below the range minimum is the
  // "Usual" step and clears the choice.
  connect(_priority, &QSpinBox::valueChanged, this, [this](int value) {
    if (_service && _service->urgency)
      _chosen_priority = value < _service->urgency->min ? std::nullopt : std::optional(value);
  });
  connect(_failure_priority, &QSpinBox::valueChanged, this, [this](int value) {
    if (_service && _service->urgency)
      _chosen_failure_priority =
          value < _service->urgency->min ? std::nullopt : std::optional(value);
  });
  set_service(nullptr);
}

QCheckBox* TargetEventsSection::event_box(EventKind kind) const {
  for (const auto& [k, box] : _events)
    if (k == kind) return box;
  return nullptr;
}

bool TargetEventsSection::urgency_shown() const {
  return _service && _service->urgency;
}

void TargetEventsSection::load(const Record& target) {
  for (const auto& [kind, box] : _events) box->setChecked(target_takes(target, kind));
  _chosen_priority = whole(target, "priority");
  _chosen_failure_priority = whole(target, "failure_priority");
  _tags->setText(QString::fromStdString(get_string(target, "tags")));
  fill_urgency();
}

void TargetEventsSection::set_service(const Service* service) {
  _service = service;
  fill_urgency();
}

void TargetEventsSection::fill_urgency() {
  _urgency->setVisible(urgency_shown());
  if (!urgency_shown()) return;
  const UrgencyRange& range = *_service->urgency;
  // Filling the boxes must not overwrite what was chosen.
  const std::optional<int> priority = _chosen_priority, failure = _chosen_failure_priority;
  // The range starts one below min to make room for the "Usual" or "Same" step; a stored value is
  // clamped for display, so 9 with range 1..5 shows 5, and an unset choice sits on min - 1.
  auto fill = [&](QSpinBox* spin, std::optional<int> value, const QString& unset) {
    auto* box = static_cast<PriorityBox*>(spin);
    box->names = range.names;
    box->min = range.min;
    box->setRange(range.min - 1, range.max);
    box->setSpecialValueText(unset);
    box->setValue(value ? std::clamp(*value, range.min, range.max) : range.min - 1);
  };
  fill(_priority, priority, QStringLiteral("Usual"));
  fill(_failure_priority, failure, QStringLiteral("Same"));
  // setRange and setValue fire valueChanged, whose handlers would store the clamped values;
  // restoring the copies keeps a stored 9 as 9 until the user edits.
  _chosen_priority = priority;
  _chosen_failure_priority = failure;
  _tags_label->setVisible(range.tags);
  _tags->setVisible(range.tags);
}

void TargetEventsSection::write(Record& target) const {
  // Only a choice that differs from what a record without one gets is written.
  bool as_default = true;
  Record events = Record::object();
  for (const auto& [kind, box] : _events) {
    // All boxes go into the object, but it is stored only if at least one differs from an empty
    // record's default.
    events[std::string(event_key(kind))] = box->isChecked();
    as_default = as_default && box->isChecked() == target_takes(Record::object(), kind);
  }
  if (!as_default) target["events"] = std::move(events);
  // Without urgency controls, target's priority, failure_priority and tags keys are not touched.
  if (!urgency_shown()) return;
  const int unset = _service->urgency->min - 1;
  // The boxes are read here, not the remembered choices, so a clamped value is what gets written.
  if (_priority->value() != unset) target["priority"] = _priority->value();
  if (_failure_priority->value() != unset) target["failure_priority"] = _failure_priority->value();
  const QString tags = _tags->text().trimmed();
  if (_service->urgency->tags && !tags.isEmpty()) target["tags"] = tags.toStdString();
}

}  // namespace talvex
