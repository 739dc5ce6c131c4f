#include "app/folder_picker.h"

#include <QFileDialog>

#include "app/app_seams.h"
#include "config/paths.h"

namespace sz::app {

QString SelectFolder(QWidget* parent) {
  const QString start = QString::fromStdString(ExecutableDir());
  QFileDialog dialog(parent, QStringLiteral("Selecione o Diretório"), start);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // The Qt dialog, so the confirm button carries our caption on every desktop.
  dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Selecione"));
  dialog.setDirectory(start);
  return GetSeams().RunFolderDialog(dialog);
}

}  // namespace sz::app
