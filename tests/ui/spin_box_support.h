// Where a spin box draws its arrow buttons, for tests that look at or click them.
#pragma once

#include <QAbstractSpinBox>
#include <QRect>
#include <QStyle>
#include <QStyleOptionSpinBox>

namespace talvex::test {

inline QRect spin_button_rect(QAbstractSpinBox* box, QStyle::SubControl button) {
  QStyleOptionSpinBox option;
  option.initFrom(box);
  option.subControls = QStyle::SC_All;
  option.buttonSymbols = box->buttonSymbols();
  option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
  option.frame = true;
  return box->style()->subControlRect(QStyle::CC_SpinBox, &option, button, box);
}

}  // namespace talvex::test
