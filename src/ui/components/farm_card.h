// The Notifications page's FARM card: the render-farm manager whose jobs join the watched files,
// edited in the settings record's `farm_sources` (its first entry), its form made from the farm
// kinds' table.
#pragma once

#include <QFrame>
#include <QString>

#include <map>
#include <string>

#include "common/record.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace talvex {

class FarmCard : public QFrame {
  Q_OBJECT

 public:
  // `settings` is held by reference for the card's whole life.
  FarmCard(Record& settings, QWidget* parent = nullptr);

  // Writes the form into the record: an entry with the manager and broker, none without them.
  // False, with the reason on the card, when only one of the two is given.
  bool save();

  std::map<std::string, QLineEdit*> _fields;  // by record key
  QCheckBox* _fold = nullptr;
  QPushButton* _save_btn = nullptr;
  QLabel* _note = nullptr;

 signals:
  void save_config(const talvex::Record& settings);

 private:
  Record& _config;
};

}  // namespace talvex
