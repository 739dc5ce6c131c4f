// The window's images, drawn from the SVG files embedded in the program.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace sz::app {

// ":/images/<name>.svg" rendered at `size` (transparent background).
QPixmap SvgPixmap(const QString& name, QSize size);
// An icon holding the image at each of `sides` (square).
QIcon SvgIcon(const QString& name, std::initializer_list<int> sides);

}  // namespace sz::app
