// TForm1: the program's only window. It shows the thirteen folder fields, the
// portal URL, the start-at-login box, the on-screen log and the four command
// buttons; it owns the 30-second timer and the tray icon, and its creation is
// the program's start-up sequence (FormCreate).
//
// The rules (start-up order, when runs happen, the configuration, the logs)
// are the presenter's (core/main_presenter.h); the window shows and forwards,
// and its handlers keep their names as one-line forwards.
//
// Everything here runs on the UI thread. A sync run reaches the window only
// through the presenter's observer, which posts each call to the UI thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <QIcon>
#include <QTimer>
#include <QWidget>

#include "sync/sync_observer.h"

class QAction;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QSystemTrayIcon;
class QTabWidget;
class QToolButton;

namespace sz {
class MainPresenter;
}

namespace sz::app {

class ActivityIndicator;
class FormView;

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  // Builds the window and runs FormCreate. The window is not shown: the
  // caller shows it with ShowAtStartUp once the application is ready.
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // What the program does once the event loop starts: after a complete
  // FormCreate the window goes to the tray and sits minimised on the taskbar;
  // after one with a failed step it is shown normally, without tray icon.
  void ShowAtStartUp();

  // True from StartRun until SyncFinished was handled.
  bool SyncRunning() const;
  // Whether every step of FormCreate succeeded (a failed step is shown and
  // the others still run).
  bool FormCreated() const { return form_created_; }

  // The start-up sequence (called by the constructor).
  void FormCreate();
  void HideToTrayIcon();
  void ShowFromTrayIcon();
  void ApplicationEvents1Minimize();
  void LoadConfig();
  void AppendLine(const QString& line);
  void StartRun();
  void Timer1Timer();
  void TrayIcon1Click();
  void Sair1Click();
  // The system's notification from the tray icon, which is shown for it if
  // the window was out of the tray (and stays until the window is next
  // restored from it); a click on the balloon opens the window. Nothing
  // without a notification area.
  void ShowNotification(const QString& title, const QString& text);

  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Button12Click();

  void btn_nfe_xmlClick();
  void btn_nfce_xmlClick();
  void btn_cte_xmlClick();
  void btn_mdfe_xmlClick();
  void btn_nfe_cancelClick();
  void btn_nfce_cancelClick();
  void btn_cte_cancelClick();
  void btn_cte_cartaClick();
  void btn_cte_eventosClick();
  void btn_nfe_inutiliClick();
  void btn_nfce_inutiliClick();
  void btn_cte_inutiliClick();
  void btn_nfe_entradaClick();

  // The run's notifications, on the UI thread.
  void OnSyncStarted();
  void OnSyncFinished(const RunSummary& summary);

  // Components, named as their objectName.
  QGroupBox* GroupBox1 = nullptr;  // "Caminhos"
  QTabWidget* PageControl1 = nullptr;
  QGroupBox* GroupBox2 = nullptr;  // "Log."
  QPlainTextEdit* Memo1 = nullptr;
  QLabel* Label1 = nullptr;  // "URL do painel Zelcora"
  QLineEdit* Edit1 = nullptr;
  QLabel* Image1 = nullptr;
  QCheckBox* chkIniciarWindows = nullptr;
  ActivityIndicator* ActivityIndicator1 = nullptr;
  QGroupBox* GroupBox3 = nullptr;  // the command buttons
  QToolButton* Button1 = nullptr;
  QToolButton* Button2 = nullptr;
  QToolButton* Button3 = nullptr;
  QToolButton* Button12 = nullptr;
  QSystemTrayIcon* TrayIcon1 = nullptr;
  QMenu* PopupMenu1 = nullptr;
  QAction* Sair1 = nullptr;
  QTimer* Timer1 = nullptr;
  // Steps the tray icon through its two images once per second.
  QTimer* TrayAnimation = nullptr;

  // The folder field of a DATA key (nullptr for an unknown key).
  QLineEdit* FolderField(std::string_view key) const;

  MainPresenter& Presenter() { return *presenter_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void BuildWindow();
  void BuildPaths();
  void BuildCommandButtons();
  void BuildTray();
  void PickFolderInto(std::string_view key);
  void StepTrayImage();
  bool HasTray() const;

  bool form_created_ = false;
  QIcon tray_images_[2];
  int tray_image_ = 1;  // green first
  std::unique_ptr<FormView> view_;
  // Destroyed first: it stops and waits for a run in progress.
  std::unique_ptr<MainPresenter> presenter_;
};

}  // namespace sz::app
