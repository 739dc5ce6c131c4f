// The folder picker behind the thirteen folder fields.
#pragma once

#include <QString>

class QWidget;

namespace sz::app {

// Shows the folder dialog ("Selecione o Diretório", confirm button
// "Selecione", existing folders only) opened at the executable's folder.
// Returns the chosen folder's full path, or empty text when cancelled.
QString SelectFolder(QWidget* parent);

}  // namespace sz::app
