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
#include "core/main_presenter.h"
#include "sync/folders.h"

namespace sz::app {

namespace {

// One folder row of the "Caminhos" tabs: caption, the field (named after its
// settings key) and the picker button with its handler.
struct FolderRow {
  int tab;
  const char* caption;
  std::string_view key;
  const char* button;
  void (TForm1::*on_click)();
};

constexpr const char* kTabs[] = {"Config. NFe", "Config. NFCe", "Config. CTe", "Config. MDFe"};

// Top to bottom within each tab.
constexpr FolderRow kRows[] = {
    {0, "Pasta Arquivos Enviadas", "nfenfce_upload_xml_1", "btn_nfe_xml", &TForm1::btn_nfe_xmlClick},
    {0, "Pasta Arquivos Cancelamentos", "events_upload_nfenfce_xml_1", "btn_nfe_cancel",
     &TForm1::btn_nfe_cancelClick},
    {0, "Pasta Arquivos Inutilização", "inutilization_upload_nfenfce_xml_1", "btn_nfe_inutili",
     &TForm1::btn_nfe_inutiliClick},
    {0, "Pasta Arquivos Compra", "nfe_upload_xml_1", "btn_nfe_entrada", &TForm1::btn_nfe_entradaClick},
    {1, "Pasta Arquivos Enviadas", "nfenfce_upload_xml_2", "btn_nfce_xml", &TForm1::btn_nfce_xmlClick},
    {1, "Pasta Arquivos Cancelamentos", "events_upload_nfenfce_xml_2", "btn_nfce_cancel",
     &TForm1::btn_nfce_cancelClick},
    {1, "Pasta Arquivos Inutilização", "inutilization_upload_nfenfce_xml_2", "btn_nfce_inutili",
     &TForm1::btn_nfce_inutiliClick},
    {2, "Pasta Arquivos Enviadas", "cte_upload_xml", "btn_cte_xml", &TForm1::btn_cte_xmlClick},
    {2, "Pasta Arquivos Cancelamentos", "events_upload_cte_xml_1", "btn_cte_cancel",
     &TForm1::btn_cte_cancelClick},
    {2, "Pasta Arquivos Carta Correção", "events_upload_cte_xml_2", "btn_cte_carta",
     &TForm1::btn_cte_cartaClick},
    {2, "Pasta Arquivos Inutilização", "inutilization_upload_cte_xml", "btn_cte_inutili",
     &TForm1::btn_cte_inutiliClick},
    {2, "Pasta Arquivos Eventos", "events_upload_cte_xml_3", "btn_cte_eventos", &TForm1::btn_cte_eventosClick},
    {3, "Pasta Arquivos Enviadas", "mdfe_upload_xml", "btn_mdfe_xml", &TForm1::btn_mdfe_xmlClick},
};

static_assert(EachWatchedFolderHasOneRow(kRows), "each watched folder needs one row in the window");

QToolButton* MakeCommandButton(QWidget* parent, const char* name, const char* caption, const char* image,
                               int x) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setText(QString::fromUtf8(caption));
  b->setIcon(SvgIcon(image, {32, 64}));
  b->setIconSize(QSize(32, 32));
  b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  b->setGeometry(x, 20, 100, 62);
  return b;
}

}  // namespace

TForm1::TForm1(QWidget* parent)
    : QWidget(parent), view_(std::make_unique<FormView>(*this)), presenter_(std::make_unique<MainPresenter>(*view_)) {
  BuildWindow();
  BuildTray();

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(int(MainPresenter::kRunInterval.count()));
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

  FormCreate();
}

TForm1::~TForm1() {
  // A run in progress is stopped and waited for before any widget goes.
  presenter_.reset();
}

bool TForm1::SyncRunning() const { return presenter_->SyncRunning(); }

void TForm1::BuildWindow() {
  setObjectName("Form1");
  setWindowTitle(QStringLiteral("Sync - Zelcora"));
  setWindowIcon(SvgIcon("globe_upload", {16, 32, 64}));
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  QFont base;
  base.setFamilies({"Tahoma", "Verdana", "DejaVu Sans", "Liberation Sans"});
  base.setPointSize(8);
  setFont(base);
  resize(932, 448);

  GroupBox1 = new QGroupBox(QStringLiteral("Caminhos"), this);
  GroupBox1->setObjectName("GroupBox1");
  GroupBox1->setGeometry(8, 4, 449, 337);
  PageControl1 = new QTabWidget(GroupBox1);
  PageControl1->setObjectName("PageControl1");
  PageControl1->setGeometry(8, 20, 433, 309);
  const QIcon folder_glyph = SvgIcon("folder_search", {16, 32});
  std::vector<QWidget*> pages;
  for (int t = 0; t < int(std::size(kTabs)); ++t) {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("TabSheet%1").arg(t + 1));
    PageControl1->addTab(page, QString::fromUtf8(kTabs[t]));
    pages.push_back(page);
  }
  int row_in_tab[std::size(kTabs)] = {};
  for (const FolderRow& row : kRows) {
    QWidget* page = pages[row.tab];
    const int y = 10 + row_in_tab[row.tab]++ * 52;
    const QString key = QString::fromLatin1(row.key.data(), qsizetype(row.key.size()));
    auto* label = new QLabel(QString::fromUtf8(row.caption), page);
    label->setObjectName("lbl_" + key);
    label->setGeometry(12, y, 337, 16);
    auto* edit = new QLineEdit(page);
    edit->setObjectName(key);
    edit->setGeometry(12, y + 18, 337, 23);
    label->setBuddy(edit);
    auto* button = new QToolButton(page);
    button->setObjectName(row.button);
    button->setIcon(folder_glyph);
    button->setIconSize(QSize(16, 16));
    button->setToolTip(QStringLiteral("Selecione o Diretório"));
    button->setGeometry(355, y + 17, 32, 25);
    connect(button, &QToolButton::clicked, this, [this, h = row.on_click] { (this->*h)(); });
  }
  PageControl1->setCurrentIndex(0);

  GroupBox2 = new QGroupBox(QStringLiteral("Log."), this);
  GroupBox2->setObjectName("GroupBox2");
  GroupBox2->setGeometry(475, 4, 449, 337);
  Memo1 = new QPlainTextEdit(GroupBox2);
  Memo1->setObjectName("Memo1");
  Memo1->setReadOnly(true);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setGeometry(8, 20, 433, 309);

  Label1 = new QLabel(QStringLiteral("URL do painel Zelcora"), this);
  Label1->setObjectName("Label1");
  QFont bold = base;
  bold.setBold(true);
  Label1->setFont(bold);
  Label1->setGeometry(8, 352, 240, 16);
  Edit1 = new QLineEdit(QStringLiteral("Edit1"), this);
  Edit1->setObjectName("Edit1");
  Edit1->setGeometry(8, 370, 240, 23);
  Label1->setBuddy(Edit1);
  chkIniciarWindows = new QCheckBox(QStringLiteral("Iniciar com Windows "), this);
  chkIniciarWindows->setObjectName("chkIniciarWindows");
  chkIniciarWindows->setGeometry(8, 404, 180, 20);

  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Image1->setGeometry(262, 352, 130, 88);
  Image1->setPixmap(SvgPixmap("logo", Image1->size()));
  Image1->setAlignment(Qt::AlignCenter);

  ActivityIndicator1 = new ActivityIndicator(this);
  ActivityIndicator1->setObjectName("ActivityIndicator1");
  ActivityIndicator1->setGeometry(400, 362, 64, 64);

  GroupBox3 = new QGroupBox(this);
  GroupBox3->setObjectName("GroupBox3");
  GroupBox3->setGeometry(475, 345, 449, 95);
  Button1 = MakeCommandButton(GroupBox3, "Button1", "Executar Sync.", "globe_upload", 14);
  Button2 = MakeCommandButton(GroupBox3, "Button2", "Apagar LOG", "eraser", 122);
  Button3 = MakeCommandButton(GroupBox3, "Button3", "LOG.TXT", "log_document", 230);
  Button12 = MakeCommandButton(GroupBox3, "Button12", "Gravar Config.", "check", 338);
  connect(Button1, &QToolButton::clicked, this, &TForm1::Button1Click);
  connect(Button2, &QToolButton::clicked, this, &TForm1::Button2Click);
  connect(Button3, &QToolButton::clicked, this, &TForm1::Button3Click);
  connect(Button12, &QToolButton::clicked, this, &TForm1::Button12Click);

  // Centre on the screen.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(area.center());
    move(frame.topLeft());
  }
}

void TForm1::BuildTray() {
  tray_images_[0] = SvgIcon("disc_red", {16, 32});
  tray_images_[1] = SvgIcon("disc_green", {16, 32});
  TrayIcon1 = new QSystemTrayIcon(tray_images_[tray_image_], this);
  TrayIcon1->setObjectName("TrayIcon1");
  TrayIcon1->setToolTip(QStringLiteral("Sync - Zelcora"));
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  Sair1 = PopupMenu1->addAction(QStringLiteral("Sair"));
  Sair1->setObjectName("Sair1");
  connect(Sair1, &QAction::triggered, this, &TForm1::Sair1Click);
  TrayIcon1->setContextMenu(PopupMenu1);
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
  return findChild<QLineEdit*>(QString::fromLatin1(key.data(), qsizetype(key.size())));
}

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
  if (!TrayAnimation->isActive()) TrayAnimation->start();
}

void TForm1::StepTrayImage() {
  if (!TrayIcon1->isVisible()) return;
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
      if (isVisible() && isMinimized()) ApplicationEvents1Minimize();
    });
  }
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (FecharPrograma) {
    event->accept();
    return;
  }
  event->ignore();
  HideToTrayIcon();
}

void TForm1::Sair1Click() { QCoreApplication::quit(); }

void TForm1::ShowNotification(const QString& title, const QString& text) {
  if (!HasTray()) return;
  if (!TrayIcon1->isVisible()) TrayIcon1->show();
  TrayIcon1->showMessage(title, text, QSystemTrayIcon::Warning, 20000);
}

void TForm1::LoadConfig() { presenter_->LoadConfig(); }

void TForm1::AppendLine(const QString& line) {
  // The newest line stays in view unless the user scrolled up to read.
  QScrollBar* bar = Memo1->verticalScrollBar();
  const bool follow = !Memo1->isVisible() || bar->value() == bar->maximum();
  Memo1->appendPlainText(line);
  if (follow) {
    Memo1->moveCursor(QTextCursor::End);
    Memo1->ensureCursorVisible();
  }
}

void TForm1::execute() { presenter_->Execute(); }
void TForm1::StartRun() { presenter_->StartRun(); }
void TForm1::Timer1Timer() { presenter_->TimerTick(); }
void TForm1::OnSyncStarted() { presenter_->OnSyncStarted(); }
void TForm1::OnSyncFinished(const RunSummary& summary) { presenter_->OnSyncFinished(summary); }

void TForm1::Button1Click() { presenter_->Execute(); }
void TForm1::Button2Click() { presenter_->DeleteLogs(); }
void TForm1::Button3Click() { presenter_->OpenLogFolder(); }
void TForm1::Button12Click() { presenter_->SaveConfig(); }

void TForm1::PickFolderInto(std::string_view key) { presenter_->PickFolder(std::string(key)); }

#define SZ_PICKER(handler)                                        \
  void TForm1::handler() {                                        \
    for (const FolderRow& row : kRows)                            \
      if (row.on_click == &TForm1::handler) PickFolderInto(row.key); \
  }
SZ_PICKER(btn_nfe_xmlClick)
SZ_PICKER(btn_nfce_xmlClick)
SZ_PICKER(btn_cte_xmlClick)
SZ_PICKER(btn_mdfe_xmlClick)
SZ_PICKER(btn_nfe_cancelClick)
SZ_PICKER(btn_nfce_cancelClick)
SZ_PICKER(btn_cte_cancelClick)
SZ_PICKER(btn_cte_cartaClick)
SZ_PICKER(btn_cte_eventosClick)
SZ_PICKER(btn_nfe_inutiliClick)
SZ_PICKER(btn_nfce_inutiliClick)
SZ_PICKER(btn_cte_inutiliClick)
SZ_PICKER(btn_nfe_entradaClick)
#undef SZ_PICKER

}  // namespace sz::app
