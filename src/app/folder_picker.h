// The folder picker behind the thirteen folder fields.
#pragma once

#include <QString>

class QCoreApplication;
class QWidget;

namespace sz::app {

// Shows the folder dialog ("Selecione o Diretório", confirm button
// "Selecione", existing folders only) opened at `start`. Returns the chosen
// folder's full path, or empty text when cancelled.
QString SelectFolder(QWidget* parent, const QString& start);

// Qt's own texts (the folder dialog's buttons, columns and places) in the
// user's language when Qt has a translation for it, else in Brazilian
// Portuguese, the language of the program's own texts. False when no
// translation could be loaded (the package qt6-translations-l10n is missing):
// the dialog then speaks English.
bool InstallQtTranslations(QCoreApplication& app);

}  // namespace sz::app
