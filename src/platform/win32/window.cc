/*
 * Builds and runs the program's main Win32 window: four path tabs whose rows come from the caller,
 * a read-only log, a URL field, a start-with-login box, a spinning run indicator and four command
 * buttons, all laid out in 96-DPI units and rescaled when the DPI changes. Create must be called
 * first; it registers the class, places every control and calls the events' StartUp, after which
 * Run pumps messages until the tray menu's quit item posts WM_QUIT. User actions reach
 * WindowEvents through Handle and OnCommand, and the view methods write back into the controls.
 * Other threads hand work to the UI thread through Post, whose queue is drained on a private
 * message. Minimising or closing hides the window behind a notification-area icon that blinks
 * between two images once animated.
 */
#include "platform/window.h"

#include <windows.h>
// After windows.h:
#include <commctrl.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/win32/resource.h"
#include "platform/win32/win_util.h"

namespace sz::platform {

namespace {

using win32::Narrow;
using win32::Widen;

constexpr wchar_t kWindowClass[] = L"SyncZelcoraWindow";
constexpr wchar_t kCaption[] = L"Sync - Zelcora";
// Private messages in the WM_APP range: one wakes the UI thread to drain posted tasks, the other
// carries tray icon clicks in its lParam.
constexpr UINT kPostedTask = WM_APP + 1;
constexpr UINT kTrayMessage = WM_APP + 2;
// Timer ids must differ because one WM_TIMER case tells them apart by wParam: the caller's run
// timer, the tray blink and the indicator step.
constexpr UINT_PTR kRunTimer = 1;
constexpr UINT_PTR kTrayTimer = 2;
constexpr UINT_PTR kIndicatorTimer = 3;
constexpr int kIndicatorSectors = 12;
// Client size in 96-DPI units; Create scales it and adds the frame to get the outer size.
constexpr int kClientWidth = 932;
constexpr int kClientHeight = 448;

constexpr const wchar_t* kTabs[] = {L"Config. NFe", L"Config. NFCe", L"Config. CTe", L"Config. MDFe"};

// x is the button's offset inside the buttons group, which itself starts at 475; image is an icon
// resource loaded at 32 units square.
struct CommandButton {
  int id;
  const wchar_t* caption;
  int image;
  int x;
};
constexpr CommandButton kButtons[] = {
    {SZ_ID_SYNC, L"Executar Sync.", SZ_IDI_SYNC, 14},
    {SZ_ID_ERASE, L"Apagar LOG", SZ_IDI_ERASE, 122},
    {SZ_ID_OPEN_LOG, L"LOG.TXT", SZ_IDI_LOG, 230},
    {SZ_ID_SAVE, L"Gravar Config.", SZ_IDI_SAVE, 338},
};

// The window's DPI where the system can tell (Windows 10 1607 and later).
UINT WindowDpi(HWND hwnd) {
  using Fn = UINT(WINAPI*)(HWND);
  // Looked up once per process; when the export is missing, fn stays null and the screen DPI is
  // used instead.
  static const auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  UINT dpi = fn && hwnd ? fn(hwnd) : 0;
  if (dpi == 0) {
    HDC dc = GetDC(nullptr);
    dpi = static_cast<UINT>(GetDeviceCaps(dc, LOGPIXELSY));
    ReleaseDC(nullptr, dc);
  }
  // A zero from both sources falls back to 96, so Scale never divides by or multiplies with zero.
  return dpi ? dpi : 96;
}

HFONT MakeFont(UINT dpi, bool bold) {
  // An 8-point face: the negative height asks for character height in pixels, 8 * dpi / 72
  // rounded, e.g. -11 at 96 DPI and -16 at 144 DPI.
  return CreateFontW(-MulDiv(8, static_cast<int>(dpi), 72), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE,
                     FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
}

std::wstring WindowText(HWND hwnd) {
  // One extra slot for the terminator that GetWindowTextW writes; the resize then drops it,
  // keeping only the characters copied.
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

// "\n" as the edit control's line break.
std::wstring WithCrLf(const std::string& text) {
  std::wstring w = Widen(text);
  std::wstring out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    // A "\r" is added only where one is not already in front, so "a\nb" becomes "a\r\nb" while
    // "a\r\nb" stays as it is.
    if (w[i] == L'\n' && (i == 0 || w[i - 1] != L'\r')) out += L'\r';
    out += w[i];
  }
  return out;
}

// The run indicator: twelve sectors round a centre, the one at `step` the
// head and those behind it fading into the background, as the Qt window
// draws it. Idle (step < 0) it draws nothing but the background.
void PaintIndicator(HDC dc, const RECT& area, int step) {
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  HBRUSH background = CreateSolidBrush(face);
  FillRect(dc, &area, background);
  DeleteObject(background);
  if (step < 0) return;
  const double pi = 3.14159265358979323846;
  // The ring fits the shorter side, so a non-square area still gets round sectors centred in it.
  const int side = std::min(area.right - area.left, area.bottom - area.top);
  const double cx = (area.left + area.right) / 2.0;
  const double cy = (area.top + area.bottom) / 2.0;
  const double outer = side / 2.0 - 1;
  const double inner = outer * 0.45;
  // Each sector covers 360 / 12 = 30 degrees; half is 15 - 4 = 11, so a sector spans 22 degrees
  // and leaves 8 degrees between neighbours.
  const double half = 360.0 / kIndicatorSectors / 2.0 - 4;  // the gap between sectors
  HGDIOBJ old_pen = SelectObject(dc, GetStockObject(NULL_PEN));
  for (int i = 0; i < kIndicatorSectors; ++i) {
    // How many steps sector i lags the head; with step 2, sector 0 is 2 behind and sector 3 is 11
    // behind.
    const int behind = (step - i + kIndicatorSectors) % kIndicatorSectors;
    // Opacity drops by 0.12 per step behind, floored at 0.12: 2 behind gives 0.76, 11 behind gives
    // 0.12 rather than a negative value.
    const double alpha = std::max(0.12, 1.0 - behind * 0.12);
    // Blends the blue colour toward the button-face colour by alpha per channel, rounding to the
    // nearest byte.
    auto mix = [&](int fg, int bg) { return static_cast<BYTE>(bg + (fg - bg) * alpha + 0.5); };
    HBRUSH brush = CreateSolidBrush(RGB(mix(0x1e, GetRValue(face)), mix(0x6f, GetGValue(face)), mix(0xc8, GetBValue(face))));
    HGDIOBJ old_brush = SelectObject(dc, brush);
    // Sector 0 is centred at -90 degrees, which is the top because screen y grows downward.
    const double mid = -90.0 + i * 360.0 / kIndicatorSectors;
    POINT points[12];
    constexpr int kArc = 6;  // points per arc
    // Outer arc goes clockwise from mid - half to mid + half, inner arc back the other way, so the
    // twelve points trace one closed ring segment for Polygon.
    for (int k = 0; k < kArc; ++k) {
      const double a = (mid - half + 2 * half * k / (kArc - 1)) * pi / 180.0;
      points[k] = {static_cast<LONG>(std::lround(cx + outer * std::cos(a))), static_cast<LONG>(std::lround(cy + outer * std::sin(a)))};
      const double b = (mid + half - 2 * half * k / (kArc - 1)) * pi / 180.0;
      points[kArc + k] = {static_cast<LONG>(std::lround(cx + inner * std::cos(b))), static_cast<LONG>(std::lround(cy + inner * std::sin(b)))};
    }
    Polygon(dc, points, 2 * kArc);
    SelectObject(dc, old_brush);
    DeleteObject(brush);
  }
  SelectObject(dc, old_pen);
}

}  // namespace

// The window itself. Everything here runs on the UI thread except Post,
// whose tasks reach the window through PostMessage.
class Win32Window final : public Window {
 public:
  Win32Window() = default;
  ~Win32Window() override;
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  bool Create(WindowEvents& events, std::vector<WindowRow> rows) override;
  int Run() override;
  void Shutdown() override;

  void AppendLine(const std::string& line) override;
  void ClearLines() override;
  void ShowMessage(const std::string& text) override;
  void ShowStartUpError(const std::string& text) override;
  void SetRunning(bool running) override;
  void HideToTray() override;
  void ShowFields(const WindowFields& fields) override;
  WindowFields ReadFields() const override;
  void ShowStatus(const std::string& text) override;
  std::optional<std::string> PickFolder(const std::string& start) override;
  void ShowNotification(const std::string& title, const std::string& text) override;
  void ArmTimer(std::chrono::milliseconds interval) override;
  void DisarmTimer() override;
  void Post(std::function<void()> task) override;

 private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);

  // A control with its place in 96-DPI client coordinates.
  struct Control {
    // design keeps the 96-DPI rectangle so Layout can rescale the control on every DPI change
    // without rounding drift.
    HWND hwnd;
    RECT design;
    bool bold;
  };
  HWND AddControl(const wchar_t* cls, const std::wstring& text, DWORD style, int x, int y, int w, int h, int id,
                  bool bold = false, DWORD ex_style = 0);
  void BuildControls();
  void Layout();
  int Scale(int v) const { return MulDiv(v, static_cast<int>(dpi_), 96); }
  void ShowTab(int tab);
  void OnCommand(int id);
  void RunPostedTasks();

  bool AddTrayIcon();
  void RemoveTrayIcon();
  void SetTrayImage(int image);
  void StartTrayAnimation();
  void RestoreFromTray();

  WindowEvents* events_ = nullptr;  // none after Shutdown
  std::vector<WindowRow> rows_;
  HINSTANCE instance_ = nullptr;
  HWND hwnd_ = nullptr;
  HWND tabs_ = nullptr;
  HWND log_ = nullptr;
  HWND url_ = nullptr;
  HWND start_with_windows_ = nullptr;
  HWND indicator_ = nullptr;
  int indicator_step_ = -1;  // the head sector while a run goes on; -1 idle
  // Index i matches rows_[i], which is how ShowFields, ReadFields and the SZ_ID_FIELD + i ids map
  // back to a row key.
  std::vector<HWND> folder_fields_;           // in the rows' order
  std::vector<std::vector<HWND>> tab_rows_;  // each tab's row controls
  std::vector<Control> controls_;
  UINT dpi_ = 96;
  HFONT font_ = nullptr;
  HFONT bold_font_ = nullptr;
  // Index 0 is the red image and 1 the green; tray_image_ selects between them.
  HICON tray_images_[2] = {};
  // Destroyed in the destructor; button icons are not kept here because the image lists hold their
  // own copies.
  std::vector<HICON> owned_icons_;
  HIMAGELIST button_images_[4] = {};
  HMENU tray_menu_ = nullptr;
  bool tray_shown_ = false;
  int tray_image_ = 1;  // green first
  bool tray_animated_ = false;  // from the first minimise on
  std::wstring tray_tip_ = L"Sync - Zelcora";

  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
  bool closing_ = false;  // guarded by posted_mutex_: no task is queued any more
};

// Callable from any thread holding the object; afterwards Post drops new tasks, queued ones are
// discarded, and commands and timer ticks no longer reach the events.
void Win32Window::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    closing_ = true;
    posted_.clear();
  }
  events_ = nullptr;
}

Win32Window::~Win32Window() {
  Shutdown();
  // The icon must be deleted from the notification area before the window goes, since it is
  // identified by this window's handle and id 1.
  RemoveTrayIcon();
  if (hwnd_) DestroyWindow(hwnd_);
  for (HIMAGELIST list : button_images_)
    if (list) ImageList_Destroy(list);
  for (HICON icon : owned_icons_) DestroyIcon(icon);
  if (tray_menu_) DestroyMenu(tray_menu_);
  if (font_) DeleteObject(font_);
  if (bold_font_) DeleteObject(bold_font_);
}

// Returns false only when the class cannot be registered or the window cannot be made; a failing
// StartUp still returns true with the window shown.
bool Win32Window::Create(WindowEvents& events, std::vector<WindowRow> rows) {
  events_ = &events;
  rows_ = std::move(rows);
  instance_ = GetModuleHandleW(nullptr);  // the module that holds the resources
  const HINSTANCE instance = instance_;
  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &Win32Window::WndProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(SZ_IDI_APP));
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(SZ_IDI_APP), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&wc)) return false;

  // Minimise box, system menu and a sizing border (the controls keep their
  // places); no maximise box.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_THICKFRAME;
  // this travels in lpCreateParams so WndProc can bind the object during WM_NCCREATE, before
  // CreateWindowExW returns.
  hwnd_ = CreateWindowExW(0, kWindowClass, kCaption, style, CW_USEDEFAULT, CW_USEDEFAULT, kClientWidth,
                          kClientHeight, nullptr, nullptr, instance, this);
  if (!hwnd_) return false;
  dpi_ = WindowDpi(hwnd_);

  // The client area's size at this DPI, the window centred on the work area.
  RECT frame{0, 0, Scale(kClientWidth), Scale(kClientHeight)};
  // Turns the scaled client size into the outer size for this style; at 144 DPI the client becomes
  // 1398 by 672 before the frame is added.
  AdjustWindowRectEx(&frame, style, FALSE, 0);
  const int w = frame.right - frame.left;
  const int h = frame.bottom - frame.top;
  RECT work{};
  HMONITOR monitor = MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  if (monitor && GetMonitorInfoW(monitor, &mi)) {
    work = mi.rcWork;
  } else {
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  }
  // Centres on the work area of the window's monitor, falling back to the primary work area when
  // the monitor cannot be asked.
  SetWindowPos(hwnd_, nullptr, work.left + (work.right - work.left - w) / 2,
               work.top + (work.bottom - work.top - h) / 2, w, h, SWP_NOZORDER | SWP_NOACTIVATE);

  BuildControls();

  tray_images_[0] = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(SZ_IDI_TRAY_RED), IMAGE_ICON,
                                                  GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  tray_images_[1] = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(SZ_IDI_TRAY_GREEN), IMAGE_ICON,
                                                  GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  owned_icons_.push_back(tray_images_[0]);
  owned_icons_.push_back(tray_images_[1]);
  tray_menu_ = CreatePopupMenu();
  AppendMenuW(tray_menu_, MF_STRING, SZ_ID_QUIT, L"Sair");

  // A null events pointer counts as a failed start-up, so the window is shown normally.
  const bool started = events_ && events_->StartUp();
  if (started) {
    // Minimised on the taskbar, with the tray icon, not activated: the
    // program's first minimise, which starts the tray icon's steps.
    if (!tray_shown_) AddTrayIcon();
    StartTrayAnimation();
    ShowWindow(hwnd_, SW_SHOWMINNOACTIVE);
  } else {
    // A failed step: the window shows itself with the error on screen.
    RemoveTrayIcon();
    ShowWindow(hwnd_, SW_SHOWNORMAL);
  }
  return true;
}

HWND Win32Window::AddControl(const wchar_t* cls, const std::wstring& text, DWORD style, int x, int y, int w, int h,
                            int id, bool bold, DWORD ex_style) {
  // Position and size are scaled from design units; the id goes through the menu parameter, which
  // is how child controls receive their control id.
  HWND c = CreateWindowExW(ex_style, cls, text.c_str(), WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style, Scale(x), Scale(y), Scale(w),
                           Scale(h), hwnd_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, nullptr);
  controls_.push_back({c, {x, y, x + w, y + h}, bold});
  // FALSE skips a repaint because the control is only just created; the fonts must exist before
  // any AddControl call.
  SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(bold ? bold_font_ : font_), FALSE);
  return c;
}

void Win32Window::BuildControls() {
  font_ = MakeFont(dpi_, false);
  bold_font_ = MakeFont(dpi_, true);

  // "Caminhos": a group with the tab control, the rows over its pages.
  HWND paths = AddControl(L"BUTTON", L"Caminhos", BS_GROUPBOX, 8, 4, 449, 337, -1);
  tabs_ = AddControl(WC_TABCONTROLW, L"", WS_TABSTOP, 16, 24, 433, 309, SZ_ID_TABS);
  for (int t = 0; t < static_cast<int>(std::size(kTabs)); ++t) {
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = const_cast<wchar_t*>(kTabs[t]);
    SendMessageW(tabs_, TCM_INSERTITEMW, static_cast<WPARAM>(t), reinterpret_cast<LPARAM>(&item));
  }
  // The pages' origin: the tab control's display area.
  RECT page{0, 0, 433, 309};
  // TCM_ADJUSTRECT with FALSE shrinks the tab control's rectangle to its display area, leaving the
  // tab strip's height in page.top.
  SendMessageW(tabs_, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&page));
  const int page_x = 16 + page.left;
  // page.top is a pixel offset from the scaled control, so it is converted back to 96-DPI units
  // before being used as a design coordinate.
  const int page_y = 24 + MulDiv(page.top, 96, static_cast<int>(dpi_));

  const HICON folder = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(SZ_IDI_FOLDER), IMAGE_ICON, Scale(16),
                                                     Scale(16), 0));
  owned_icons_.push_back(folder);
  // row.tab indexes into kTabs, so each row's tab must be below the four tabs.
  tab_rows_.assign(std::size(kTabs), {});
  int row_in_tab[std::size(kTabs)] = {};
  for (int i = 0; i < static_cast<int>(rows_.size()); ++i) {
    const WindowRow& row = rows_[static_cast<size_t>(i)];
    // Rows stack 52 units apart inside their own tab: the third row of a tab sits at page_y + 10 +
    // 104.
    const int y = page_y + 10 + row_in_tab[row.tab]++ * 52;
    HWND label = AddControl(L"STATIC", Widen(row.caption), SS_LEFT, page_x + 12, y, 337, 16, -1);
    // The edit and picker ids are offset by the row's overall index i, not its index inside the
    // tab, so OnCommand can find rows_[i] directly.
    HWND edit = AddControl(L"EDIT", L"", ES_AUTOHSCROLL | WS_TABSTOP, page_x + 12, y + 18, 337, 23, SZ_ID_FIELD + i,
                           false, WS_EX_CLIENTEDGE);
    HWND button = AddControl(L"BUTTON", L"", BS_PUSHBUTTON | BS_ICON | WS_TABSTOP, page_x + 355, y + 17, 32, 25,
                             SZ_ID_PICK + i);
    // One folder icon is shared by every picker button; it is kept in owned_icons_ and destroyed
    // once in the destructor.
    SendMessageW(button, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(folder));
    folder_fields_.push_back(edit);
    tab_rows_[row.tab].insert(tab_rows_[row.tab].end(), {label, edit, button});
  }
  ShowTab(0);

  HWND log_group = AddControl(L"BUTTON", L"Log.", BS_GROUPBOX, 475, 4, 449, 337, -1);
  log_ = AddControl(L"EDIT", L"", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL, 483, 24, 433, 309,
                    SZ_ID_LOG, false, WS_EX_CLIENTEDGE);
  // A limit of 0 lifts the edit control's default text cap so a long log is not cut off.
  SendMessageW(log_, EM_SETLIMITTEXT, 0, 0);

  AddControl(L"STATIC", L"URL do painel Zelcora", SS_LEFT, 8, 352, 240, 16, -1, true);
  url_ = AddControl(L"EDIT", L"Edit1", ES_AUTOHSCROLL | WS_TABSTOP, 8, 370, 240, 23, SZ_ID_URL, false,
                    WS_EX_CLIENTEDGE);
  start_with_windows_ =
      AddControl(L"BUTTON", L"Iniciar com Windows ", BS_AUTOCHECKBOX | WS_TABSTOP, 8, 404, 180, 20,
                 SZ_ID_START_WITH_WINDOWS);

  HWND logo = AddControl(L"STATIC", L"", SS_ICON | SS_CENTERIMAGE | SS_REALSIZECONTROL, 262, 352, 130, 88, SZ_ID_LOGO);
  const HICON logo_image =
      static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(SZ_IDI_LOGO), IMAGE_ICON, Scale(130), Scale(88), 0));
  owned_icons_.push_back(logo_image);
  SendMessageW(logo, STM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(logo_image));

  indicator_ = AddControl(L"STATIC", L"", SS_OWNERDRAW, 400, 362, 64, 64, SZ_ID_INDICATOR);

  HWND buttons_group = AddControl(L"BUTTON", L"", BS_GROUPBOX, 475, 345, 449, 95, -1);
  for (int b = 0; b < static_cast<int>(std::size(kButtons)); ++b) {
    const CommandButton& command = kButtons[b];
    HWND button = AddControl(L"BUTTON", command.caption, BS_PUSHBUTTON | WS_TABSTOP, 475 + command.x, 365, 100, 62, command.id);
    const int side = Scale(32);
    button_images_[b] = ImageList_Create(side, side, ILC_COLOR32 | ILC_MASK, 1, 0);
    HICON image = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(command.image), IMAGE_ICON, side, side, 0));
    // The image list copies the icon, so the loaded one is destroyed right after.
    ImageList_AddIcon(button_images_[b], image);
    DestroyIcon(image);
    BUTTON_IMAGELIST list{button_images_[b], {2, 4, 2, 0}, BUTTON_IMAGELIST_ALIGN_TOP};
    SendMessageW(button, BCM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(&list));
  }

  // Painted first, under what they hold: the groups, then the tab control.
  for (HWND under : {tabs_, paths, log_group, buttons_group}) {
    // Each window moved to the bottom goes under the ones moved before, so buttons_group ends
    // lowest and the tab control stays just under the row controls placed on its pages.
    SetWindowPos(under, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }
}

void Win32Window::Layout() {
  // New fonts are made before the old ones are deleted because the controls keep using the old
  // fonts until WM_SETFONT replaces them.
  HFONT old_font = font_;
  HFONT old_bold = bold_font_;
  font_ = MakeFont(dpi_, false);
  bold_font_ = MakeFont(dpi_, true);
  for (const Control& c : controls_) {
    SetWindowPos(c.hwnd, nullptr, Scale(c.design.left), Scale(c.design.top), Scale(c.design.right - c.design.left),
                 Scale(c.design.bottom - c.design.top), SWP_NOZORDER | SWP_NOACTIVATE);
    // TRUE makes each control redraw with the new font.
    SendMessageW(c.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(c.bold ? bold_font_ : font_), TRUE);
  }
  DeleteObject(old_font);
  DeleteObject(old_bold);
}

// Only the rows are hidden and shown; TCM_SETCURSEL does not send TCN_SELCHANGE, so calling this
// from the notification does not loop.
void Win32Window::ShowTab(int tab) {
  for (int t = 0; t < static_cast<int>(tab_rows_.size()); ++t) {
    for (HWND c : tab_rows_[t]) ShowWindow(c, t == tab ? SW_SHOW : SW_HIDE);
  }
  SendMessageW(tabs_, TCM_SETCURSEL, static_cast<WPARAM>(tab), 0);
}

int Win32Window::Run() {
  MSG msg;
  // GetMessageW returns 0 on WM_QUIT and -1 on error; both end the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // IsDialogMessageW gives Tab-key movement between the WS_TABSTOP controls; messages it handles
    // must not be dispatched again.
    if (IsDialogMessageW(hwnd_, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

LRESULT CALLBACK Win32Window::WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Messages sent before WM_NCCREATE find no object in GWLP_USERDATA and go to DefWindowProcW.
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->Handle(msg, wp, lp);
}

LRESULT Win32Window::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kPostedTask:
      RunPostedTasks();
      return 0;
    case WM_TIMER:
      if (wp == kRunTimer && events_) events_->TimerTick();
      // Flips between image 0 and image 1 each second; SetTrayImage records the choice even while
      // no icon is shown.
      if (wp == kTrayTimer) SetTrayImage(1 - tray_image_);
      // A tick that arrives after SetRunning(false) is ignored because the step is then -1.
      if (wp == kIndicatorTimer && indicator_step_ >= 0) {
        // Advances the head by one sector and wraps after 12, so one full turn takes 12 ticks of
        // 80 ms, 960 ms.
        indicator_step_ = (indicator_step_ + 1) % kIndicatorSectors;
        InvalidateRect(indicator_, nullptr, FALSE);
      }
      return 0;
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      if (item->hwndItem != indicator_) break;
      PaintIndicator(item->hDC, item->rcItem, indicator_step_);
      return TRUE;
    }
    case WM_COMMAND:
      // LOWORD is the control id for buttons and the item id for the tray menu, so both reach
      // OnCommand the same way.
      OnCommand(LOWORD(wp));
      return 0;
    case WM_CTLCOLORSTATIC: {
      // The row captions sit on the tab's page, which has the window colour.
      const HWND control = reinterpret_cast<HWND>(lp);
      // Only the id-less statics that are children of this window are checked, then searched among
      // the tab rows; other statics keep the default colours.
      if (GetDlgCtrlID(control) == -1 && GetParent(control) == hwnd_) {
        for (const auto& rows : tab_rows_) {
          for (HWND c : rows) {
            if (c != control) continue;
            SetBkMode(reinterpret_cast<HDC>(wp), TRANSPARENT);
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
          }
        }
      }
      break;
    }
    case WM_NOTIFY: {
      const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
      if (hdr->hwndFrom == tabs_ && hdr->code == TCN_SELCHANGE) {
        ShowTab(static_cast<int>(SendMessageW(tabs_, TCM_GETCURSEL, 0, 0)));
      }
      return 0;
    }
    case WM_SYSCOMMAND:
      // Minimising hides the window in the notification area.
      if ((wp & 0xFFF0) == SC_MINIMIZE) {
        HideToTray();
        StartTrayAnimation();
        return 0;
      }
      break;
    case WM_CLOSE:
      // Closing only hides the window; "Sair" ends the program.
      HideToTray();
      return 0;
    case kTrayMessage:
      if (lp == WM_LBUTTONUP || lp == NIN_BALLOONUSERCLICK) {
        RestoreFromTray();
      } else if (lp == WM_RBUTTONUP || lp == WM_CONTEXTMENU) {
        POINT at;
        GetCursorPos(&at);
        // Bringing the window to the front before the menu and posting WM_NULL after it lets the
        // menu close when the user clicks elsewhere.
        SetForegroundWindow(hwnd_);
        TrackPopupMenu(tray_menu_, TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd_, nullptr);
        PostMessageW(hwnd_, WM_NULL, 0, 0);
      }
      return 0;
    case WM_DPICHANGED: {
      // HIWORD holds the new vertical DPI; Scale and Layout use it from here on.
      dpi_ = HIWORD(wp);
      const RECT* suggested = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      Layout();
      return 0;
    }
    // Does what Shutdown does to the queue so that Post stops queuing once the window is gone; it
    // does not post WM_QUIT, so only the quit item ends Run.
    case WM_DESTROY: {
      std::lock_guard<std::mutex> lock(posted_mutex_);
      closing_ = true;
      posted_.clear();
      return 0;
    }
    default:
      break;
  }
  // Cases that break out, and every message not handled above, get the default processing.
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

void Win32Window::OnCommand(int id) {
  // After Shutdown every command, including quit, is ignored.
  if (!events_) return;
  // Ids from SZ_ID_PICK up to one less than the row count are the picker buttons; the offset gives
  // the row whose key is passed on.
  if (id >= SZ_ID_PICK && id < SZ_ID_PICK + static_cast<int>(rows_.size())) {
    events_->PickFolderInto(rows_[static_cast<size_t>(id - SZ_ID_PICK)].key);
    return;
  }
  switch (id) {
    case SZ_ID_SYNC:
      events_->Execute();
      break;
    case SZ_ID_ERASE:
      events_->DeleteLogs();
      break;
    case SZ_ID_OPEN_LOG:
      events_->OpenLogFolder();
      break;
    case SZ_ID_SAVE:
      events_->SaveConfig();
      break;
    case SZ_ID_QUIT:
      events_->Close();
      // Ends Run's loop after the events have been told.
      PostQuitMessage(0);
      break;
    default:
      break;
  }
}

// --------------------------------------------------------------- the view

void Win32Window::AppendLine(const std::string& line) {
  std::wstring text = WithCrLf(line);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  const LRESULT end = GetWindowTextLengthW(log_);
  if (end > 0) text.insert(0, L"\r\n");
  // An empty selection at the end puts the caret there, so EM_REPLACESEL appends; FALSE keeps the
  // insertion out of the undo buffer.
  SendMessageW(log_, EM_SETSEL, static_cast<WPARAM>(end), end);
  SendMessageW(log_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  // The newest line stays in view.
  SendMessageW(log_, EM_SCROLLCARET, 0, 0);
}

void Win32Window::ClearLines() { SetWindowTextW(log_, L""); }

void Win32Window::ShowMessage(const std::string& text) {
  MessageBoxW(hwnd_, Widen(text).c_str(), kCaption, MB_OK);
}

void Win32Window::ShowStartUpError(const std::string& text) {
  // The window will be shown normally, so it needs no tray icon.
  RemoveTrayIcon();
  ShowMessage(text);
}

void Win32Window::SetRunning(bool running) {
  // The indicator turns while a run goes on, and is empty between runs.
  if (running == (indicator_step_ >= 0)) return;
  indicator_step_ = running ? 0 : -1;
  if (running) {
    SetTimer(hwnd_, kIndicatorTimer, 80, nullptr);
  } else {
    KillTimer(hwnd_, kIndicatorTimer);
  }
  InvalidateRect(indicator_, nullptr, FALSE);
}

void Win32Window::StartTrayAnimation() {
  // Once started, nothing stops it; it steps only what is shown.
  if (tray_animated_) return;
  // SetTimer returns 0 on failure; the flag then stays false and a later call tries again.
  tray_animated_ = SetTimer(hwnd_, kTrayTimer, 1000, nullptr) != 0;
}

void Win32Window::ShowNotification(const std::string& title, const std::string& text) {
  // Adds the icon when it is missing; the balloon needs an icon with id 1 to attach to.
  if (!tray_shown_ && !AddTrayIcon()) return;  // no notification area
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd_;
  data.uID = 1;
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = NIIF_WARNING;
  lstrcpynW(data.szInfoTitle, Widen(title).c_str(), static_cast<int>(std::size(data.szInfoTitle)));
  std::wstring body = Widen(text);
  // The balloon holds 255 characters: a longer text ends with "…".
  if (body.size() >= std::size(data.szInfo)) body = body.substr(0, std::size(data.szInfo) - 2) + L"\u2026";
  // The title above is cut silently by lstrcpynW at its buffer's size instead.
  lstrcpynW(data.szInfo, body.c_str(), static_cast<int>(std::size(data.szInfo)));
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void Win32Window::HideToTray() {
  if (!tray_shown_ && !AddTrayIcon()) {
    // No notification area: a hidden window could not be reached again, so
    // it stays minimised on the taskbar.
    ShowWindow(hwnd_, SW_SHOWMINNOACTIVE);
    return;
  }
  ShowWindow(hwnd_, SW_HIDE);
}

void Win32Window::RestoreFromTray() {
  RemoveTrayIcon();
  // SW_RESTORE undoes the minimised state the window may have from start-up; SW_SHOW then undoes
  // the hide.
  ShowWindow(hwnd_, SW_RESTORE);
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
}

void Win32Window::ShowFields(const WindowFields& fields) {
  // Keys that match no row are ignored; every row with a matching key is filled.
  for (const auto& [key, folder] : fields.folders) {
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].key == key) SetWindowTextW(folder_fields_[i], Widen(folder).c_str());
    }
  }
  SetWindowTextW(url_, Widen(fields.url).c_str());
  SendMessageW(start_with_windows_, BM_SETCHECK, fields.start_at_login ? BST_CHECKED : BST_UNCHECKED, 0);
}

WindowFields Win32Window::ReadFields() const {
  WindowFields fields;
  for (size_t i = 0; i < rows_.size(); ++i) {
    // Pairs come back in row order, one per row, whatever order ShowFields received.
    fields.folders.emplace_back(rows_[i].key, Narrow(WindowText(folder_fields_[i])));
  }
  fields.url = Narrow(WindowText(url_));
  fields.start_at_login = SendMessageW(start_with_windows_, BM_GETCHECK, 0, 0) == BST_CHECKED;
  return fields;
}

void Win32Window::ShowStatus(const std::string& text) {
  tray_tip_ = Widen(text);
  // Re-sending the current image is what pushes the new tip; when no icon is shown the tip waits
  // for AddTrayIcon.
  if (tray_shown_) SetTrayImage(tray_image_);
}

std::optional<std::string> Win32Window::PickFolder(const std::string& start_folder) {
  IFileOpenDialog* dialog = nullptr;
  // Returns nothing when the dialog cannot be created, for example when COM is not initialised on
  // this thread.
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)))) {
    return std::nullopt;
  }
  std::optional<std::string> chosen;
  FILEOPENDIALOGOPTIONS options = 0;
  // Existing options are kept and folder picking added, limited to paths on the file system that
  // exist.
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  dialog->SetTitle(L"Selecione o Diretório");
  dialog->SetOkButtonLabel(L"Selecione");
  IShellItem* start = nullptr;
  const std::wstring here = Widen(start_folder);
  // A start folder that is empty or cannot be parsed leaves the dialog on its own default folder.
  if (!here.empty() && SUCCEEDED(SHCreateItemFromParsingName(here.c_str(), nullptr, IID_PPV_ARGS(&start)))) {
    dialog->SetFolder(start);
    start->Release();
  }
  // Show fails when the user cancels, which also gives an empty result.
  if (SUCCEEDED(dialog->Show(hwnd_))) {
    IShellItem* item = nullptr;
    if (SUCCEEDED(dialog->GetResult(&item))) {
      PWSTR path = nullptr;
      if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
        chosen = Narrow(path);
        CoTaskMemFree(path);
      }
      item->Release();
    }
  }
  dialog->Release();
  return chosen;
}

void Win32Window::ArmTimer(std::chrono::milliseconds interval) {
  // Re-arming with the same id replaces the running timer, so the new interval takes over instead
  // of adding a second one.
  SetTimer(hwnd_, kRunTimer, static_cast<UINT>(interval.count()), nullptr);
}

void Win32Window::DisarmTimer() { KillTimer(hwnd_, kRunTimer); }

// The only member meant for other threads: the queue is touched under the lock, and PostMessageW
// runs outside it.
void Win32Window::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    // Tasks posted after Shutdown or WM_DESTROY, or before the window exists, are dropped without
    // running.
    if (closing_ || !hwnd_) return;  // dropped unrun
    posted_.push_back(std::move(task));
  }
  PostMessageW(hwnd_, kPostedTask, 0, 0);
}

// One message drains the whole queue, so later messages for tasks already run find it empty and
// return at once.
void Win32Window::RunPostedTasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(posted_mutex_);
      if (posted_.empty()) return;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    // Runs outside the lock, so a task may call Post itself without deadlocking.
    task();
  }
}

// ------------------------------------------------------------- the tray

bool Win32Window::AddTrayIcon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd_;
  data.uID = 1;
  // Id 1 is the one id used by every Shell_NotifyIconW call here; the tip is cut to szTip's size.
  data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = tray_images_[tray_image_];
  lstrcpynW(data.szTip, tray_tip_.c_str(), static_cast<int>(std::size(data.szTip)));
  // Fails where there is no notification area; callers then keep the window reachable on the
  // taskbar.
  tray_shown_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  return tray_shown_;
}

void Win32Window::RemoveTrayIcon() {
  // Without this check a NIM_DELETE would be sent for an icon that was never added.
  if (!tray_shown_) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd_;
  data.uID = 1;
  Shell_NotifyIconW(NIM_DELETE, &data);
  tray_shown_ = false;
}

void Win32Window::SetTrayImage(int image) {
  tray_image_ = image;
  if (!tray_shown_) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd_;
  data.uID = 1;
  data.uFlags = NIF_ICON | NIF_TIP;
  data.hIcon = tray_images_[tray_image_];
  lstrcpynW(data.szTip, tray_tip_.c_str(), static_cast<int>(std::size(data.szTip)));
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

// ------------------------------------------------------------ making one

std::unique_ptr<Window> Window::Make() { return std::make_unique<Win32Window>(); }

// Has no owner window, so it can report a failure before any window exists.
void Window::ShowAlone(const std::string& caption, const std::string& text) {
  MessageBoxW(nullptr, Widen(text).c_str(), Widen(caption).c_str(), MB_OK | MB_SETFOREGROUND);
}

}  // namespace sz::platform
