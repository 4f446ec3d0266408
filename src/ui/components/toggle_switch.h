// An animated on/off switch that stands in for a check box: a rounded track with a sliding
// thumb, the label to its right. Keeps every check-box signal and the keyboard handling.
#pragma once

#include <QCheckBox>
#include <QString>

class QPropertyAnimation;

namespace talvex {

class QToggleSwitch : public QCheckBox {
  Q_OBJECT
  // 0.0 = off, 1.0 = on; overshoots both ends briefly while animating.
  Q_PROPERTY(float thumb_position READ thumb_position WRITE _set_thumb_position)

 public:
  explicit QToggleSwitch(const QString& text = QString(), QWidget* parent = nullptr);
  explicit QToggleSwitch(QWidget* parent);

  float thumb_position() const { return _thumb_position; }
  QSize sizeHint() const override;

  static constexpr int kTrackWidth = 38;
  static constexpr int kTrackHeight = 22;
  static constexpr int kThumbRadius = 9;
  static constexpr int kThumbMargin = 2;
  static constexpr int kTextOffset = 46;

 protected:
  void paintEvent(QPaintEvent* event) override;
  // The track and the text where this switch paints them; the base check box would measure
  // its own (narrower) indicator and leave the end of the label unclickable.
  bool hitButton(const QPoint& pos) const override;

 private:
  void _set_thumb_position(float position);
  void _animate(int state);

  float _thumb_position = 0.0f;
  QPropertyAnimation* _animation;
};

}  // namespace talvex
