// The target editor's section under the service's fields: which events the target takes, and,
// where the service has priorities, how urgent its messages and its failures are.
#pragma once

#include <QWidget>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/record.h"
#include "engine/delivery.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QSpinBox;

namespace talvex {

struct Service;

class TargetEventsSection : public QWidget {
  Q_OBJECT

 public:
  explicit TargetEventsSection(QWidget* parent = nullptr);

  // The choices stored in `target`; absent keys are everything at the usual urgency.
  void load(const Record& target);
  // Shows the urgency controls `service` has (none for null), keeping the values chosen.
  void set_service(const Service* service);
  // Adds to `target` only what differs from everything at the usual urgency, so a record saved
  // without a change here reads as before.
  void write(Record& target) const;

  QCheckBox* event_box(EventKind kind) const;
  QSpinBox* priority_box() const { return _priority; }
  QSpinBox* failure_priority_box() const { return _failure_priority; }
  QLineEdit* tags_input() const { return _tags; }
  // Whether the urgency controls are offered for the chosen service.
  bool urgency_shown() const;

 private:
  void fill_urgency();

  std::vector<std::pair<EventKind, QCheckBox*>> _events;
  QWidget* _urgency = nullptr;
  QSpinBox* _priority = nullptr;
  QSpinBox* _failure_priority = nullptr;
  QLabel* _tags_label = nullptr;
  QLineEdit* _tags = nullptr;
  const Service* _service = nullptr;
  // What is chosen, kept across services without urgency.
  std::optional<int> _chosen_priority;
  std::optional<int> _chosen_failure_priority;
};

}  // namespace talvex
