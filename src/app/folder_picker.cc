/*
 * Builds the folder dialog used by the folder fields and installs Qt's own translations. The
 * dialog runs through the replaceable seam, so tests choose the answer without a desktop.
 */
#include "app/folder_picker.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "app/app_seams.h"
#include "core/main_form.h"

namespace sz::app {

QString SelectFolder(QWidget* parent, const QString& start) {
  QFileDialog dialog(parent, QString::fromUtf8(form::kPickFolderTitle.data(), qsizetype(form::kPickFolderTitle.size())), start);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // The Qt dialog, so the confirm button carries our caption on every desktop.
  dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
  dialog.setLabelText(QFileDialog::Accept, QString::fromUtf8(form::kPickFolderAccept.data(), qsizetype(form::kPickFolderAccept.size())));
  dialog.setDirectory(start);
  return GetSeams().RunFolderDialog(dialog);
}

bool InstallQtTranslations(QCoreApplication& app) {
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  // The application owns the translator, so it lives as long as the installed translation; it is
  // deleted only when nothing loaded.
  auto* translator = new QTranslator(&app);
  // The locale form tries names such as qtbase_de for a German system locale. When none of them
  // loads, the fixed Brazilian Portuguese file is tried.
  if (translator->load(QLocale::system(), QStringLiteral("qtbase"), QStringLiteral("_"), folder) ||
      translator->load(QStringLiteral("qtbase_pt_BR"), folder)) {
    QCoreApplication::installTranslator(translator);
    return true;
  }
  delete translator;
  return false;
}

}  // namespace sz::app
