// A rotating-sector run indicator: twelve spokes around a centre, one of them
// highlighted and the highlight stepping round while animating. Idle it draws
// nothing, so the spot stays empty between runs.
#pragma once

#include <QTimer>
#include <QWidget>

namespace sz::app {

class ActivityIndicator : public QWidget {
  Q_OBJECT
 public:
  explicit ActivityIndicator(QWidget* parent = nullptr);

  void setAnimate(bool on);
  bool animate() const { return timer_.isActive(); }

  QSize sizeHint() const override { return {64, 64}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  static constexpr int kSectors = 12;
  QTimer timer_;
  int step_ = 0;
};

}  // namespace sz::app
