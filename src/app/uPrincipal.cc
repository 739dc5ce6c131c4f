/*
 * Builds the main window by hand from the fixed layout in core/main_form.h (form::Rect geometries,
 * tab and row tables) and connects each widget's signal to a handler that forwards to
 * MainPresenter. The presenter reaches the widgets back through FormView, which the constructor
 * creates first and hands to it. Minimising or closing hides the window behind the tray icon, a
 * click on the icon or on a notification brings it back, and only the tray menu's quit action ends
 * the event loop.
 */
#include "app/uPrincipal.h"

#include <algorithm>
#include <vector>

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QToolButton>
#include <QWindowStateChangeEvent>

#include "app/activity_indicator.h"
#include "app/app_seams.h"
#include "app/form_view.h"
#include "app/images.h"
#include "core/main_form.h"
#include "core/main_presenter.h"

namespace sz::app {

namespace {

// Passes the length explicitly, so the string_view needs no terminating null.
QString Q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

QRect Place(const form::Rect& r) { return QRect(r.x, r.y, r.w, r.h); }

// Pixmaps at 32 and 64 pixels let Qt pick the sharper one on a high-density screen, while the
// button lays the icon out at 32×32 with the caption underneath.
QToolButton* MakeCommandButton(QWidget* parent, const form::CommandButton& command) {
  auto* b = new QToolButton(parent);
  b->setObjectName(Q(command.name));
  b->setText(Q(command.caption));
  b->setIcon(SvgIcon(Q(command.image), {32, 64}));
  b->setIconSize(QSize(32, 32));
  b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  b->setGeometry(Place(command.place));
  return b;
}

}  // namespace

TForm1::TForm1(QWidget* parent)
    : QWidget(parent), view_(std::make_unique<FormView>(*this)), presenter_(std::make_unique<MainPresenter>(*view_)) {
  BuildWindow();
  BuildTray();

  // Timer1 is created stopped; its interval comes from the presenter's run interval and each tick
  // goes to MainPresenter::TimerTick.
  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(int(MainPresenter::kRunInterval.count()));
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

  // FormCreate runs last, after every widget and the tray exist, so the presenter's start-up can
  // reach any of them through the view.
  FormCreate();
}

TForm1::~TForm1() {
  // A run in progress is stopped and waited for before any widget goes.
  presenter_.reset();
}

bool TForm1::SyncRunning() const { return presenter_->SyncRunning(); }

void TForm1::BuildWindow() {
  setObjectName("Form1");
  setWindowTitle(Q(form::kTitle));
  setWindowIcon(SvgIcon("globe_upload", {16, 32, 64}));
  // CustomizeWindowHint with an explicit list of hints leaves out the maximise button.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  QFont base;
  // The families are tried in order, so the first one installed on the system is used.
  base.setFamilies({"Tahoma", "Verdana", "DejaVu Sans", "Liberation Sans"});
  base.setPointSize(8);
  setFont(base);
  resize(form::kClientWidth, form::kClientHeight);

  BuildPaths();

  GroupBox2 = new QGroupBox(Q(form::kLogCaption), this);
  GroupBox2->setObjectName("GroupBox2");
  GroupBox2->setGeometry(Place(form::kLogGroup));
  Memo1 = new QPlainTextEdit(GroupBox2);
  Memo1->setObjectName("Memo1");
  Memo1->setReadOnly(true);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setGeometry(Place(form::kLogInGroup));

  Label1 = new QLabel(Q(form::kUrlCaption), this);
  Label1->setObjectName("Label1");
  QFont bold = base;
  bold.setBold(true);
  Label1->setFont(bold);
  Label1->setGeometry(Place(form::kUrlLabel));
  Edit1 = new QLineEdit(Q(form::kUrlPlaceholder), this);
  Edit1->setObjectName("Edit1");
  Edit1->setGeometry(Place(form::kUrlField));
  Label1->setBuddy(Edit1);
  chkIniciarWindows = new QCheckBox(Q(form::kStartAtLoginCaption), this);
  chkIniciarWindows->setObjectName("chkIniciarWindows");
  chkIniciarWindows->setGeometry(Place(form::kStartAtLoginBox));

  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Image1->setGeometry(Place(form::kLogo));
  // The pixmap is drawn at the label's current size, so the geometry must be set before this call;
  // SvgPixmap keeps the logo's proportions inside that box.
  Image1->setPixmap(SvgPixmap("logo", Image1->size()));
  Image1->setAlignment(Qt::AlignCenter);

  ActivityIndicator1 = new ActivityIndicator(this);
  ActivityIndicator1->setObjectName("ActivityIndicator1");
  ActivityIndicator1->setGeometry(Place(form::kIndicator));

  BuildCommandButtons();

  // Centre on the screen.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // availableGeometry leaves out panels and taskbars; with no primary screen the window keeps
    // its default position.
    QRect area = screen->availableGeometry();
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(area.center());
    move(frame.topLeft());
  }
}

void TForm1::BuildPaths() {
  GroupBox1 = new QGroupBox(Q(form::kPathsCaption), this);
  GroupBox1->setObjectName("GroupBox1");
  GroupBox1->setGeometry(Place(form::kPathsGroup));
  PageControl1 = new QTabWidget(GroupBox1);
  PageControl1->setObjectName("PageControl1");
  PageControl1->setGeometry(Place(form::kTabsInGroup));
  const QIcon folder_glyph = SvgIcon("folder_search", {16, 32});
  std::vector<QWidget*> pages;
  // Pages are named TabSheet1, TabSheet2 and so on in the order of form::kTabs, and each row
  // refers to its page by that index.
  for (size_t t = 0; t < form::kTabs.size(); ++t) {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("TabSheet%1").arg(t + 1));
    PageControl1->addTab(page, Q(form::kTabs[t]));
    pages.push_back(page);
  }
  // Counts the rows already placed on each tab, so a row's index is its position within its own
  // tab: a first row on tab 1 coming after two rows on tab 0 gets index 0, the top line of its
  // page.
  int row_in_tab[form::kTabs.size()] = {};
  for (const form::FolderRow& row : form::kRows) {
    QWidget* page = pages[row.tab];
    const int index = row_in_tab[row.tab]++;
    const QString key = Q(row.key);
    auto* label = new QLabel(Q(row.caption), page);
    label->setObjectName("lbl_" + key);
    label->setGeometry(Place(form::RowCaption(index)));
    auto* edit = new QLineEdit(page);
    // The field's object name is the row's key, which is how FolderField finds it again.
    edit->setObjectName(key);
    edit->setGeometry(Place(form::RowField(index)));
    label->setBuddy(edit);
    auto* button = new QToolButton(page);
    button->setObjectName(Q(row.button));
    button->setIcon(folder_glyph);
    button->setIconSize(QSize(16, 16));
    button->setToolTip(Q(form::kPickFolderTitle));
    button->setGeometry(Place(form::RowButton(index)));
    // The key is copied into the lambda, so the click handler does not depend on the loop
    // variable.
    connect(button, &QToolButton::clicked, this, [this, key = row.key] { PickFolderInto(key); });
  }
  PageControl1->setCurrentIndex(0);
}

void TForm1::BuildCommandButtons() {
  GroupBox3 = new QGroupBox(this);
  GroupBox3->setObjectName("GroupBox3");
  GroupBox3->setGeometry(Place(form::kButtonsGroup));
  // fields, handlers and form::kButtons are parallel arrays: entry b of each describes the same
  // button, and the static_assert keeps their lengths in step.
  QToolButton** fields[] = {&Button1, &Button2, &Button3, &Button12};
  void (TForm1::*handlers[])() = {&TForm1::Button1Click, &TForm1::Button2Click, &TForm1::Button3Click,
                                  &TForm1::Button12Click};
  static_assert(std::size(handlers) == form::kButtons.size());
  for (size_t b = 0; b < form::kButtons.size(); ++b) {
    *fields[b] = MakeCommandButton(GroupBox3, form::kButtons[b]);
    connect(*fields[b], &QToolButton::clicked, this, handlers[b]);
  }
}

void TForm1::BuildTray() {
  tray_images_[0] = SvgIcon("disc_red", {16, 32});
  tray_images_[1] = SvgIcon("disc_green", {16, 32});
  // tray_image_ starts at 1, so the tray first shows the green disc before StepTrayImage
  // alternates it.
  TrayIcon1 = new QSystemTrayIcon(tray_images_[tray_image_], this);
  TrayIcon1->setObjectName("TrayIcon1");
  TrayIcon1->setToolTip(Q(form::kTitle));
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  Sair1 = PopupMenu1->addAction(Q(form::kQuitCaption));
  Sair1->setObjectName("Sair1");
  connect(Sair1, &QAction::triggered, this, &TForm1::Sair1Click);
  TrayIcon1->setContextMenu(PopupMenu1);
  // Only a plain activation (Trigger) restores the window; the context menu set above serves the
  // menu request.
  connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) TrayIcon1Click();
  });
  connect(TrayIcon1, &QSystemTrayIcon::messageClicked, this, &TForm1::ShowFromTrayIcon);
  TrayAnimation = new QTimer(this);
  TrayAnimation->setObjectName("TrayAnimation");
  TrayAnimation->setInterval(1000);
  connect(TrayAnimation, &QTimer::timeout, this, &TForm1::StepTrayImage);
}

bool TForm1::HasTray() const { return GetSeams().TrayAvailable(); }

QLineEdit* TForm1::FolderField(std::string_view key) const {
  // The key is read as Latin-1 while object names were set from UTF-8, so lookups match for ASCII
  // keys; findChild searches all descendants, including the tab pages.
  return findChild<QLineEdit*>(QString::fromLatin1(key.data(), qsizetype(key.size())));
}

// form_created_ keeps whether every start-up step succeeded, which ShowAtStartUp reads to choose
// between showing the window and going to the tray.
void TForm1::FormCreate() { form_created_ = presenter_->StartUp(); }

void TForm1::ShowAtStartUp() {
  if (!form_created_ || presenter_->FirstStart()) {
    // A step of the start-up failed, or nothing is configured yet: the
    // window shows itself, with the error or what to do on screen, instead
    // of waiting in the tray.
    TrayIcon1->hide();
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    return;
  }
  // The application minimises itself as the event loop starts: the tray icon
  // starts stepping, then the window takes its place minimised on the taskbar
  // without being activated.
  ApplicationEvents1Minimize();
  // The attribute is set only around showMinimized, so later shows of the window activate it as
  // usual.
  setAttribute(Qt::WA_ShowWithoutActivating);
  showMinimized();
  setAttribute(Qt::WA_ShowWithoutActivating, false);
}

void TForm1::HideToTrayIcon() {
  if (!HasTray()) {
    // No notification area: a hidden window could not be reached again, so
    // it stays minimised on the taskbar.
    if (isVisible()) {
      showMinimized();
    } else {
      setWindowState(windowState() | Qt::WindowMinimized);
    }
    return;
  }
  hide();
  // The hidden window is marked minimised, so isMinimized stays true until ShowFromTrayIcon clears
  // the flag.
  setWindowState(windowState() | Qt::WindowMinimized);
  TrayIcon1->show();
}

void TForm1::ShowFromTrayIcon() {
  TrayIcon1->hide();
  // State first: a hidden window shown while still minimised would be mapped
  // iconified by the window manager and then restored, with a flicker.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

void TForm1::TrayIcon1Click() { ShowFromTrayIcon(); }

void TForm1::ApplicationEvents1Minimize() {
  if (!HasTray()) return;  // stays minimised on the taskbar
  hide();
  setWindowState(windowState() | Qt::WindowMinimized);
  TrayIcon1->show();
  // The animation is started once and not stopped on restore; StepTrayImage skips its ticks while
  // the icon is hidden.
  if (!TrayAnimation->isActive()) TrayAnimation->start();
}

void TForm1::StepTrayImage() {
  if (!TrayIcon1->isVisible()) return;
  // Toggles 1 → 0 → 1, alternating the green and red discs once per tick.
  tray_image_ = 1 - tray_image_;
  TrayIcon1->setIcon(tray_images_[tray_image_]);
}

void TForm1::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange) return;
  auto* change = static_cast<QWindowStateChangeEvent*>(event);
  // The user minimised the shown window (title-bar button or taskbar). The
  // reaction hides the window, which must not happen inside the state change
  // itself, so it runs right after it.
  if (isVisible() && (windowState() & Qt::WindowMinimized) && !(change->oldState() & Qt::WindowMinimized)) {
    QTimer::singleShot(0, this, [this] {
      // Checked again because the user may have restored the window before this deferred call
      // runs.
      if (isVisible() && isMinimized()) ApplicationEvents1Minimize();
    });
  }
}

void TForm1::closeEvent(QCloseEvent* event) {
  // A close request only hides the window; "Sair" ends the program.
  event->ignore();
  HideToTrayIcon();
}

void TForm1::Sair1Click() { QCoreApplication::quit(); }

void TForm1::ShowNotification(const QString& title, const QString& text) {
  if (!HasTray()) return;
  if (!TrayIcon1->isVisible()) TrayIcon1->show();
  // The timeout asks for 20000 ms, 20 seconds; the system may show the balloon for a different
  // time.
  TrayIcon1->showMessage(title, text, QSystemTrayIcon::Warning, 20000);
}

void TForm1::LoadConfig() { presenter_->LoadConfig(); }

void TForm1::AppendLine(const QString& line) {
  // The newest line stays in view unless the user scrolled up to read.
  QScrollBar* bar = Memo1->verticalScrollBar();
  // Follows the end when the view is at its bottom, or when the log is hidden and nobody can be
  // reading it; an empty log has value and maximum both 0, so it follows.
  const bool follow = !Memo1->isVisible() || bar->value() == bar->maximum();
  Memo1->appendPlainText(line);
  if (follow) {
    Memo1->moveCursor(QTextCursor::End);
    Memo1->ensureCursorVisible();
  }
}

// Each of these handlers is a one-line forward to the presenter, which holds the behaviour.
void TForm1::StartRun() { presenter_->StartRun(); }
void TForm1::Timer1Timer() { presenter_->TimerTick(); }
void TForm1::OnSyncStarted() { presenter_->OnSyncStarted(); }
void TForm1::OnSyncFinished(const RunSummary& summary) { presenter_->OnSyncFinished(summary); }

void TForm1::Button1Click() { presenter_->Execute(); }
void TForm1::Button2Click() { presenter_->DeleteLogs(); }
void TForm1::Button3Click() { presenter_->OpenLogFolder(); }
void TForm1::Button12Click() { presenter_->SaveConfig(); }

void TForm1::PickFolderInto(std::string_view key) { presenter_->PickFolder(std::string(key)); }

// Each folder button's handler, named after the button, picks its row's folder.
#define SZ_PICKER(name)                                    \
  void TForm1::name##Click() {                             \
    for (const form::FolderRow& row : form::kRows)         \
      if (row.button == #name) PickFolderInto(row.key);    \
  }
// Each expansion scans form::kRows for rows whose button name equals the handler's stringized name
// and picks those rows' folders; a name with no matching row does nothing.
SZ_PICKER(btn_nfe_xml)
SZ_PICKER(btn_nfce_xml)
SZ_PICKER(btn_cte_xml)
SZ_PICKER(btn_mdfe_xml)
SZ_PICKER(btn_nfe_cancel)
SZ_PICKER(btn_nfce_cancel)
SZ_PICKER(btn_cte_cancel)
SZ_PICKER(btn_cte_carta)
SZ_PICKER(btn_cte_eventos)
SZ_PICKER(btn_nfe_inutili)
SZ_PICKER(btn_nfce_inutili)
SZ_PICKER(btn_cte_inutili)
SZ_PICKER(btn_nfe_entrada)
#undef SZ_PICKER

}  // namespace sz::app
