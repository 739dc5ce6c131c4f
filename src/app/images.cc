#include "app/images.h"

#include <QPainter>
#include <QSvgRenderer>

// The images are compiled into this library; a static library needs the
// explicit registration call.
static void RegisterImages() {
  static const bool done = [] {
    Q_INIT_RESOURCE(resources);
    return true;
  }();
  (void)done;
}

namespace sz::app {

QPixmap SvgPixmap(const QString& name, QSize size) {
  RegisterImages();
  QPixmap pixmap(size);
  pixmap.fill(Qt::transparent);
  QSvgRenderer renderer(QStringLiteral(":/images/%1.svg").arg(name));
  if (renderer.isValid()) {
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Keep the drawing's proportions, centred in the box.
    QSizeF drawn = renderer.defaultSize().scaled(size, Qt::KeepAspectRatio);
    QRectF box((size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2,
               drawn.width(), drawn.height());
    renderer.render(&painter, box);
  }
  return pixmap;
}

QIcon SvgIcon(const QString& name, std::initializer_list<int> sides) {
  QIcon icon;
  for (int side : sides) icon.addPixmap(SvgPixmap(name, QSize(side, side)));
  return icon;
}

}  // namespace sz::app
