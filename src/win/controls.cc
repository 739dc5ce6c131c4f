// The window's controls, made from the form's description (core/main_form.h)
// at the window's DPI, and laid out again when the DPI changes.
#include <windows.h>
// After windows.h:
#include <commctrl.h>

#include <algorithm>
#include <cmath>

#include "win/main_window.h"
#include "win/text.h"
#include "win/window_parts.h"

namespace sz::win {

namespace {

// `inner`, placed relative to `outer`, in `outer`'s own coordinates.
constexpr form::Rect Within(const form::Rect& outer, const form::Rect& inner) {
  // Adds the outer rectangle's origin to the inner one and keeps the inner size. For example,
  // outer at (10, 20) and inner (5, 6, 30, 12) give (15, 26, 30, 12).
  return {outer.x + inner.x, outer.y + inner.y, inner.w, inner.h};
}

}  // namespace

// Asks GetDpiForWindow for the window's own DPI. If that call is absent, the handle is null, or it
// returns 0, it falls back to the screen's LOGPIXELSY. If that is also 0, it returns 96.
UINT WindowDpi(HWND hwnd) {
  using Fn = UINT(WINAPI*)(HWND);
  // The function is looked up by name once per process and kept in a static. This lets the program
  // still run on a user32 that lacks GetDpiForWindow.
  static const auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  UINT dpi = fn && hwnd ? fn(hwnd) : 0;
  if (dpi == 0) {
    HDC dc = GetDC(nullptr);
    dpi = static_cast<UINT>(GetDeviceCaps(dc, LOGPIXELSY));
    ReleaseDC(nullptr, dc);
  }
  return dpi ? dpi : 96;
}

HFONT MakeFont(UINT dpi, bool bold) {
  // A negative height asks for the character height rather than the cell height. MulDiv rounds 8
  // points to pixels: 11 at 96 DPI, 16 at 144 DPI. The caller owns the font and must delete it.
  return CreateFontW(-MulDiv(8, static_cast<int>(dpi), 72), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE,
                     FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
}

// Always repaints the whole area in the button face colour first. A negative step stops there and
// leaves the indicator blank. Otherwise the sector at `step` is drawn in full colour, and the
// sectors behind it fade.
void PaintIndicator(HDC dc, const RECT& area, int step) {
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  HBRUSH background = CreateSolidBrush(face);
  FillRect(dc, &area, background);
  DeleteObject(background);
  if (step < 0) return;
  const double pi = 3.14159265358979323846;
  const int side = std::min(area.right - area.left, area.bottom - area.top);
  const double cx = (area.left + area.right) / 2.0;
  const double cy = (area.top + area.bottom) / 2.0;
  // The outer radius leaves a one-pixel margin inside the shorter side. The inner radius of 45%
  // leaves a hole in the middle.
  const double outer = side / 2.0 - 1;
  const double inner = outer * 0.45;
  // This is half a sector's width in degrees, 4 less than half the pitch, so neighbours are 8
  // degrees apart. With 12 sectors, the pitch is 30 and half is 11.
  const double half = 360.0 / kIndicatorSectors / 2.0 - 4;  // the gap between sectors
  // The null pen leaves the sectors without an outline. The old pen and brush are selected back
  // before each brush is deleted.
  HGDIOBJ old_pen = SelectObject(dc, GetStockObject(NULL_PEN));
  for (int i = 0; i < kIndicatorSectors; ++i) {
    // Counts how many steps sector i trails `step` around the ring. Adding the sector count keeps
    // the value non-negative when i is past step.
    const int behind = (step - i + kIndicatorSectors) % kIndicatorSectors;
    // Brightness falls by 0.12 per step behind, with a floor of 0.12. A distance of 0 gives 1, 3
    // gives 0.64, and 8 or more gives 0.12.
    const double alpha = std::max(0.12, 1.0 - behind * 0.12);
    // Blends the accent channel over the face colour by alpha; the added 0.5 rounds to nearest.
    auto mix = [&](int fg, int bg) { return static_cast<BYTE>(bg + (fg - bg) * alpha + 0.5); };
    HBRUSH brush = CreateSolidBrush(RGB(mix(0x1e, GetRValue(face)), mix(0x6f, GetGValue(face)), mix(0xc8, GetBValue(face))));
    HGDIOBJ old_brush = SelectObject(dc, brush);
    // At -90 degrees, sector 0 points up. Because screen y grows downward, higher indices go
    // clockwise.
    const double mid = -90.0 + i * 360.0 / kIndicatorSectors;
    POINT points[12];
    constexpr int kArc = 6;  // points per arc
    // Six points run along the outer arc from mid-half to mid+half, then six run back along the
    // inner arc. Together the 12 points outline one closed sector.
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

bool MainWindow::RegisterWindowClass() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &MainWindow::WndProc;
  wc.hInstance = instance_;
  wc.hIcon = LoadIconW(instance_, MAKEINTRESOURCEW(SZ_IDI_APP));
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(SZ_IDI_APP), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  // A system colour index plus one is the value Win32 accepts as a class background brush.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kWindowClass;
  return RegisterClassExW(&wc) != 0;
}

// The client area's size at this DPI, the window centred on the work area.
void MainWindow::CentreOnWorkArea(DWORD style) {
  // AdjustWindowRectEx grows the scaled client size into the outer frame for `style`. The work
  // area of the window's monitor is used when available, otherwise the system work area. For
  // example, a 1920-wide work area and an 800-wide window give x = 560.
  RECT frame{0, 0, Scale(form::kClientWidth), Scale(form::kClientHeight)};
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
  SetWindowPos(hwnd_, nullptr, work.left + (work.right - work.left - w) / 2,
               work.top + (work.bottom - work.top - h) / 2, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Records the design rectangle and boldness in controls_ so Layout can rescale the control later.
// An id of -1 marks controls that are never addressed. The font is set without redrawing.
HWND MainWindow::AddControl(const wchar_t* cls, const std::wstring& text, DWORD style, const form::Rect& place,
                            int id, bool bold, DWORD ex_style) {
  HWND c = CreateWindowExW(ex_style, cls, text.c_str(), WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style,
                           Scale(place.x), Scale(place.y), Scale(place.w), Scale(place.h), hwnd_,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, nullptr);
  controls_.push_back({c, place, bold});
  SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(bold ? bold_font_ : font_), FALSE);
  return c;
}

void MainWindow::BuildControls() {
  // Both fonts must exist before the first AddControl, which sends one of them to each control.
  font_ = MakeFont(dpi_, false);
  bold_font_ = MakeFont(dpi_, true);
  HWND paths = BuildPaths();

  HWND log_group = AddControl(L"BUTTON", Widen(form::kLogCaption), BS_GROUPBOX, form::kLogGroup, -1);
  log_ = AddControl(L"EDIT", L"", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL,
                    Within(form::kLogGroup, form::kLogInGroup), SZ_ID_LOG, false, WS_EX_CLIENTEDGE);
  // A zero limit lifts the edit control's default text limit, so a long log is not cut short.
  SendMessageW(log_, EM_SETLIMITTEXT, 0, 0);

  AddControl(L"STATIC", Widen(form::kUrlCaption), SS_LEFT, form::kUrlLabel, -1, true);
  url_ = AddControl(L"EDIT", Widen(form::kUrlPlaceholder), ES_AUTOHSCROLL | WS_TABSTOP, form::kUrlField, SZ_ID_URL,
                    false, WS_EX_CLIENTEDGE);
  start_with_windows_ = AddControl(L"BUTTON", Widen(form::kStartAtLoginCaption), BS_AUTOCHECKBOX | WS_TABSTOP,
                                   form::kStartAtLoginBox, SZ_ID_START_WITH_WINDOWS);

  HWND logo = AddControl(L"STATIC", L"", SS_ICON | SS_CENTERIMAGE | SS_REALSIZECONTROL, form::kLogo, SZ_ID_LOGO);
  const HICON logo_image = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(SZ_IDI_LOGO), IMAGE_ICON,
                                                         Scale(form::kLogo.w), Scale(form::kLogo.h), 0));
  owned_icons_.push_back(logo_image);
  SendMessageW(logo, STM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(logo_image));

  indicator_ = AddControl(L"STATIC", L"", SS_OWNERDRAW, form::kIndicator, SZ_ID_INDICATOR);
  HWND buttons_group = BuildCommandButtons();

  // Painted first, under what they hold: the groups, then the tab control.
  for (HWND under : {tabs_, paths, log_group, buttons_group}) {
    // Each handle goes to the bottom in turn, so buttons_group ends lowest and tabs_ sits just
    // above the groups. With WS_CLIPSIBLINGS, the rows and buttons then paint over them instead of
    // under them.
    SetWindowPos(under, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }
}

// "Caminhos": a group with the tab control, the rows over its pages.
HWND MainWindow::BuildPaths() {
  HWND paths = AddControl(L"BUTTON", Widen(form::kPathsCaption), BS_GROUPBOX, form::kPathsGroup, -1);
  const form::Rect tabs = Within(form::kPathsGroup, form::kTabsInGroup);
  tabs_ = AddControl(WC_TABCONTROLW, L"", WS_TABSTOP, tabs, SZ_ID_TABS);
  for (size_t t = 0; t < form::kTabs.size(); ++t) {
    std::wstring caption = Widen(form::kTabs[t]);
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = caption.data();
    SendMessageW(tabs_, TCM_INSERTITEMW, static_cast<WPARAM>(t), reinterpret_cast<LPARAM>(&item));
  }
  // The pages' origin: the tab control's display area.
  RECT page{0, 0, tabs.w, tabs.h};
  // TCM_ADJUSTRECT with FALSE shrinks the control's rectangle to its display area. The top offset,
  // in pixels at dpi_, is turned back into design units. For example, 30 pixels at 144 DPI become
  // 20.
  SendMessageW(tabs_, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&page));
  BuildRows({tabs.x + page.left, tabs.y + MulDiv(page.top, 96, static_cast<int>(dpi_)), 0, 0});
  ShowTab(0);
  return paths;
}

// Row positions are counted within each tab, so rows on different tabs share places. The field and
// pick ids use the row's index in kRows, so a command maps back to kRows[i]. One folder icon
// serves every pick button.
void MainWindow::BuildRows(const form::Rect& page) {
  const HICON folder = static_cast<HICON>(
      LoadImageW(instance_, MAKEINTRESOURCEW(SZ_IDI_FOLDER), IMAGE_ICON, Scale(16), Scale(16), 0));
  owned_icons_.push_back(folder);
  tab_rows_.assign(form::kTabs.size(), {});
  // Every row's tab must be below kTabs.size() to index this array and tab_rows_.
  int row_in_tab[form::kTabs.size()] = {};
  for (int i = 0; i < static_cast<int>(form::kRows.size()); ++i) {
    const form::FolderRow& row = form::kRows[static_cast<size_t>(i)];
    const int index = row_in_tab[row.tab]++;
    HWND label = AddControl(L"STATIC", Widen(row.caption), SS_LEFT, Within(page, form::RowCaption(index)), -1);
    HWND edit = AddControl(L"EDIT", L"", ES_AUTOHSCROLL | WS_TABSTOP, Within(page, form::RowField(index)),
                           SZ_ID_FIELD + i, false, WS_EX_CLIENTEDGE);
    HWND button = AddControl(L"BUTTON", L"", BS_PUSHBUTTON | BS_ICON | WS_TABSTOP,
                             Within(page, form::RowButton(index)), SZ_ID_PICK + i);
    SendMessageW(button, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(folder));
    folder_fields_.push_back(edit);
    tab_rows_[row.tab].insert(tab_rows_[row.tab].end(), {label, edit, button});
  }
}

// The command buttons, each with its image above its caption.
HWND MainWindow::BuildCommandButtons() {
  HWND group = AddControl(L"BUTTON", L"", BS_GROUPBOX, form::kButtonsGroup, -1);
  for (size_t b = 0; b < form::kButtons.size(); ++b) {
    const form::CommandButton& command = form::kButtons[b];
    HWND button = AddControl(L"BUTTON", Widen(command.caption), BS_PUSHBUTTON | WS_TABSTOP,
                             Within(form::kButtonsGroup, command.place), kButtonIds[b]);
    const int side = Scale(32);
    // Each button gets its own image list. The icon is copied into the list and then destroyed.
    // The margins are left 2, top 4, right 2 and bottom 0.
    button_images_[b] = ImageList_Create(side, side, ILC_COLOR32 | ILC_MASK, 1, 0);
    HICON image = static_cast<HICON>(
        LoadImageW(instance_, MAKEINTRESOURCEW(kButtonImages[b]), IMAGE_ICON, side, side, 0));
    ImageList_AddIcon(button_images_[b], image);
    DestroyIcon(image);
    BUTTON_IMAGELIST list{button_images_[b], {2, 4, 2, 0}, BUTTON_IMAGELIST_ALIGN_TOP};
    SendMessageW(button, BCM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(&list));
  }
  return group;
}

// Positions are recomputed from the design rectangles, so repeated DPI changes do not add up
// rounding errors. The old fonts are deleted only after every control has been given a new one.
void MainWindow::Layout() {
  HFONT old_font = font_;
  HFONT old_bold = bold_font_;
  font_ = MakeFont(dpi_, false);
  bold_font_ = MakeFont(dpi_, true);
  for (const Control& c : controls_) {
    SetWindowPos(c.hwnd, nullptr, Scale(c.design.x), Scale(c.design.y), Scale(c.design.w), Scale(c.design.h),
                 SWP_NOZORDER | SWP_NOACTIVATE);
    SendMessageW(c.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(c.bold ? bold_font_ : font_), TRUE);
  }
  DeleteObject(old_font);
  DeleteObject(old_bold);
}

// Shows only the chosen tab's rows. TCM_SETCURSEL sends no selection-change notification, so
// calling this from that handler does not loop.
void MainWindow::ShowTab(int tab) {
  for (int t = 0; t < static_cast<int>(tab_rows_.size()); ++t) {
    for (HWND c : tab_rows_[t]) ShowWindow(c, t == tab ? SW_SHOW : SW_HIDE);
  }
  SendMessageW(tabs_, TCM_SETCURSEL, static_cast<WPARAM>(tab), 0);
}

}  // namespace sz::win
