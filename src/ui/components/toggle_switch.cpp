/*
 * Paints a check box as a rounded track with a sliding thumb and the label after it. Any
 * check-state change starts a property animation of thumb_position toward 0 (off) or 1 (on) along
 * an overshooting InOutBack curve. Each animation step sets the position and repaints, and
 * paintEvent derives the track colour and the thumb offset from it. sizeHint and hitButton widen
 * the base check box's measures to the track and label drawn here.
 */
#include "ui/components/toggle_switch.h"

#include <QEasingCurve>
#include <QPainter>
#include <QPen>
#include <QPropertyAnimation>

#include <algorithm>

#include "ui/styles.h"

namespace talvex {

namespace {

// Each channel moves linearly from off to on; the easing's overshoot may push it past either.
QColor blend(const QColor& off, const QColor& on, float t) {
  // With off 0, on 255 and an overshooting t of 1.1, 0 + 255 * 1.1 = 280 is clamped to 255; the
  // cast truncates rather than rounds.
  const auto channel = [t](int a, int b) {
    return std::clamp(static_cast<int>(a + (b - a) * t), 0, 255);
  };
  return QColor(channel(off.red(), on.red()), channel(off.green(), on.green()),
                channel(off.blue(), on.blue()));
}

}  // namespace

QToggleSwitch::QToggleSwitch(QWidget* parent) : QToggleSwitch(QString(), parent) {}

QToggleSwitch::QToggleSwitch(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
  setCursor(Qt::PointingHandCursor);
  // Seeding from the initial state lets the first paint show the right end without animating.
  _thumb_position = isChecked() ? 1.0f : 0.0f;
  // The animation writes the property by name, so each step goes through _set_thumb_position and
  // repaints.
  _animation = new QPropertyAnimation(this, "thumb_position", this);
  _animation->setEasingCurve(QEasingCurve::InOutBack);
  _animation->setDuration(300);
  connect(this, &QCheckBox::stateChanged, this, &QToggleSwitch::_animate);
}

QSize QToggleSwitch::sizeHint() const {
  const QSize base = QCheckBox::sizeHint();
  return QSize(base.width() + kTextOffset, std::max(base.height(), kTrackHeight));
}

bool QToggleSwitch::hitButton(const QPoint& pos) const {
  // Without text the hit area is the 38-pixel track; with text it runs from 0 to 46 plus the
  // text's advance, clipped to the widget rect.
  const int text_end =
      text().isEmpty() ? kTrackWidth : kTextOffset + fontMetrics().horizontalAdvance(text());
  return pos.x() >= 0 && pos.x() < text_end && rect().contains(pos);
}

void QToggleSwitch::_set_thumb_position(float position) {
  _thumb_position = position;
  update();
}

void QToggleSwitch::_animate(int state) {
  _animation->stop();
  // The start value is taken from the property, so a reversal mid-flight turns back smoothly.
  _animation->setStartValue(_thumb_position);
  // A partially checked state counts as on.
  _animation->setEndValue(state != Qt::Unchecked ? 1.0f : 0.0f);
  _animation->start();
}

void QToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);

  // A style sheet's transparent background reads as black here, which selects the dark pair.
  const bool dark_palette = palette().color(QPalette::Window).lightness() < 128;
  const QColor off = dark_palette ? QColor(0x39, 0x39, 0x3D) : QColor(0xE5, 0xE5, 0xEA);
  const QColor on = dark_palette ? QColor(0x32, 0xD7, 0x4B) : QColor(0x34, 0xC7, 0x59);
  const QColor track = isEnabled() ? blend(off, on, _thumb_position) : QColor(0xE5, 0xE5, 0xEA);

  const qreal track_y = (height() - kTrackHeight) / 2.0;
  painter.setPen(Qt::NoPen);
  painter.setBrush(track);
  painter.drawRoundedRect(QRectF(0, track_y, kTrackWidth, kTrackHeight), kTrackHeight / 2.0,
                          kTrackHeight / 2.0);

  // travel is 38 - 18 - 4 = 16, so the thumb's x runs from 2 when off to 18 when on, leaving 2
  // pixels each side; 22 - 18 also leaves 2 above and below.
  constexpr int travel = kTrackWidth - 2 * kThumbRadius - 2 * kThumbMargin;
  const qreal thumb_x = kThumbMargin + travel * qreal(_thumb_position);
  const qreal thumb_y = track_y + kThumbMargin;
  constexpr int diameter = 2 * kThumbRadius;
  // A faint black disc one pixel lower, drawn first, shows only below the thumb as its shadow.
  painter.setBrush(QColor(0, 0, 0, 30));
  painter.drawEllipse(QRectF(thumb_x, thumb_y + 1, diameter, diameter));
  painter.setBrush(isEnabled() ? QColor(Qt::white) : QColor(0xF2, 0xF2, 0xF7));
  painter.drawEllipse(QRectF(thumb_x, thumb_y, diameter, diameter));
  if (hasFocus()) {
    // Keyboard focus rings the thumb: the one part that is white in every state and theme.
    const ThemePalette* theme = theme_in_force(this);
    const QColor ring = theme ? QColor(theme->accent_text) : palette().color(QPalette::Highlight);
    painter.setPen(QPen(ring, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QRectF(thumb_x + 1, thumb_y + 1, diameter - 2, diameter - 2));
  }

  if (!text().isEmpty()) {
    painter.setPen(palette().color(QPalette::Text));
    painter.setFont(font());
    // The label starts at 46, 8 pixels past the track's end, and is kept to one vertically centred
    // line.
    painter.drawText(QRect(kTextOffset, 0, width() - kTextOffset, height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
  }
}

}  // namespace talvex
