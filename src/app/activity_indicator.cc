/*
 * Draws a ring of kSectors spokes whose highlight advances one sector per 80 ms timer tick, so a
 * full turn takes 12 × 80 = 960 ms. Whether the timer runs is the only animation state: animate()
 * reads it, and painting draws nothing while it is stopped.
 */
#include "app/activity_indicator.h"

#include <QPainter>
#include <QPainterPath>

namespace sz::app {

ActivityIndicator::ActivityIndicator(QWidget* parent) : QWidget(parent) {
  timer_.setInterval(80);
  connect(&timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % kSectors;
    update();
  });
}

void ActivityIndicator::setAnimate(bool on) {
  if (on == animate()) return;
  if (on) {
    step_ = 0;
    timer_.start();
  } else {
    timer_.stop();
  }
  update();
}

void ActivityIndicator::paintEvent(QPaintEvent*) {
  if (!animate()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal side = qMin(width(), height());
  p.translate(width() / 2.0, height() / 2.0);
  const qreal outer = side / 2.0 - 1;
  const qreal inner = outer * 0.45;
  // 360 / 12 / 2 - 4 = 11 degrees, so each sector covers 22 of its 30 degrees.
  const qreal half_angle = 360.0 / kSectors / 2.0 - 4;  // gap between sectors
  const QColor base(0x1e, 0x6f, 0xc8);
  for (int i = 0; i < kSectors; ++i) {
    // The sector at step_ is the head; the ones behind it fade out.
    const int behind = (step_ - i + kSectors) % kSectors;
    QColor c = base;
    // Alpha drops 0.12 per step behind the head: 1.0, 0.88, down to 0.16 at seven behind, and it
    // stays at 0.12 from eight behind.
    c.setAlphaF(qMax(0.12, 1.0 - behind * 0.12));
    // Qt's arc angles run counterclockwise, hence the negated angles: i = 0 sits at the top, and
    // higher i go clockwise.
    const qreal mid = -90.0 + i * 360.0 / kSectors;
    QPainterPath path;
    const QRectF out(-outer, -outer, 2 * outer, 2 * outer);
    const QRectF in(-inner, -inner, 2 * inner, 2 * inner);
    path.arcMoveTo(out, -(mid - half_angle));
    path.arcTo(out, -(mid - half_angle), -2 * half_angle);
    path.arcTo(in, -(mid + half_angle), 2 * half_angle);
    path.closeSubpath();
    p.fillPath(path, c);
  }
}

}  // namespace sz::app
