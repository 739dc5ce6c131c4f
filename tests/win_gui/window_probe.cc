// Looks at and drives the program's window from outside, the way a person
// would, for the window tests under Wine: finds a top-level window by its
// caption, prints its control tree, types into and presses its controls,
// answers a message box. Prints UTF-8; exit 1 when what was asked for is not
// there (after waiting up to 20 s for it to appear).
//
//   window_probe tree <caption>          the window's state and its controls
//   window_probe settext <caption> <id> <text>
//   window_probe click <caption> <id>    a button press (BM_CLICK)
//   window_probe check <caption> <id> 0|1  ticks or clears a check box
//   window_probe command <caption> <id>  a menu command (WM_COMMAND)
//   window_probe tab <caption> <index>   selects a tab with the arrow keys
//   window_probe resize <caption> <w> <h>  sets the window's outer size
//   window_probe tray <caption> <mouse message>  the tray icon's callback
//   window_probe dialog <caption>        a message box: its text and buttons,
//                                        then presses its first button
//   window_probe cancel <caption>        a dialog: its buttons, then cancels it
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring Text(HWND h) {
  wchar_t buf[4096];
  // WM_GETTEXT works across processes for every control class.
  LRESULT n = SendMessageW(h, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buf));
  return std::wstring(buf, static_cast<size_t>(n));
}

std::wstring ClassOf(HWND h) {
  wchar_t buf[256];
  int n = GetClassNameW(h, buf, 256);
  return std::wstring(buf, static_cast<size_t>(n));
}

HWND FindTopLevel(const std::wstring& caption, const wchar_t* cls = nullptr) {
  for (int i = 0; i < 200; ++i) {
    if (HWND h = FindWindowW(cls, caption.c_str())) return h;
    Sleep(100);
  }
  return nullptr;
}

BOOL CALLBACK Collect(HWND h, LPARAM lp) {
  auto* out = reinterpret_cast<std::vector<HWND>*>(lp);
  out->push_back(h);
  return TRUE;
}

std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> out;
  EnumChildWindows(parent, Collect, reinterpret_cast<LPARAM>(&out));
  return out;
}

std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  return s;
}

int Tree(HWND w) {
  RECT client;
  GetClientRect(w, &client);
  const LONG style = GetWindowLongW(w, GWL_STYLE);
  std::printf("window visible=%d iconic=%d client=%ldx%ld minimizebox=%d maximizebox=%d sysmenu=%d sizebox=%d\n",
              IsWindowVisible(w) ? 1 : 0, IsIconic(w) ? 1 : 0, client.right, client.bottom,
              (style & WS_MINIMIZEBOX) ? 1 : 0, (style & WS_MAXIMIZEBOX) ? 1 : 0, (style & WS_SYSMENU) ? 1 : 0,
              (style & WS_THICKFRAME) ? 1 : 0);
  RECT frame;
  GetWindowRect(w, &frame);
  RECT work;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  POINT origin{0, 0};
  ClientToScreen(w, &origin);
  std::printf("client origin=%ld,%ld\n", origin.x, origin.y);
  std::printf("centre dx=%ld dy=%ld\n", (frame.left + frame.right) / 2 - (work.left + work.right) / 2,
              (frame.top + frame.bottom) / 2 - (work.top + work.bottom) / 2);
  for (HWND c : Children(w)) {
    RECT r;
    GetWindowRect(c, &r);
    MapWindowPoints(nullptr, w, reinterpret_cast<POINT*>(&r), 2);
    const std::wstring cls = ClassOf(c);
    std::string extra;
    if (cls == L"SysTabControl32") {
      int count = static_cast<int>(SendMessageW(c, TCM_GETITEMCOUNT, 0, 0));
      extra = " tabs=" + std::to_string(count) + " current=" + std::to_string(SendMessageW(c, TCM_GETCURSEL, 0, 0));
    }
    const LONG cs = GetWindowLongW(c, GWL_STYLE);
    if (cls == L"Edit") extra += (cs & ES_READONLY) ? " readonly" : "";
    if (cls == L"Edit") extra += (cs & ES_MULTILINE) ? " multiline" : "";
    if (cls == L"Button" && (cs & 0xF) == BS_AUTOCHECKBOX) {
      extra += SendMessageW(c, BM_GETCHECK, 0, 0) == BST_CHECKED ? " checked" : " unchecked";
    }
    std::printf("control id=%d class=%s visible=%d x=%ld y=%ld w=%ld h=%ld%s text=[%s]\n", GetDlgCtrlID(c),
                Utf8(cls).c_str(), IsWindowVisible(c) ? 1 : 0, r.left, r.top, r.right - r.left, r.bottom - r.top,
                extra.c_str(), OneLine(Utf8(Text(c))).c_str());
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: window_probe tree|settext|click|tab|tray|dialog <caption> ...\n");
    return 2;
  }
  const std::wstring cmd = argv[1];
  const std::wstring caption = argv[2];
  if (cmd == L"dialog") {
    HWND d = FindTopLevel(caption, L"#32770");
    if (!d) {
      std::printf("no dialog\n");
      return 1;
    }
    HWND first_button = nullptr;
    int buttons = 0;
    int icons = 0;
    for (HWND c : Children(d)) {
      const std::wstring cls = ClassOf(c);
      if (cls == L"Button") {
        ++buttons;
        if (!first_button) first_button = c;
        std::printf("button [%s]\n", Utf8(Text(c)).c_str());
      } else if (cls == L"Static") {
        if (GetWindowLongW(c, GWL_STYLE) & SS_ICON) {
          if (IsWindowVisible(c) && SendMessageW(c, STM_GETICON, 0, 0)) ++icons;
        } else if (!Text(c).empty()) {
          std::printf("text [%s]\n", Utf8(Text(c)).c_str());
        }
      }
    }
    std::printf("buttons=%d icons=%d\n", buttons, icons);
    if (first_button) SendMessageW(d, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(first_button), BN_CLICKED),
                                   reinterpret_cast<LPARAM>(first_button));
    return 0;
  }
  if (cmd == L"cancel") {
    HWND d = FindTopLevel(caption, L"#32770");
    if (!d) {
      std::printf("no dialog\n");
      return 1;
    }
    // Found as soon as it exists: wait for it to be shown with its buttons.
    std::vector<std::string> buttons;
    for (int i = 0; i < 50 && buttons.empty(); ++i) {
      Sleep(100);
      if (!IsWindowVisible(d)) continue;
      for (HWND c : Children(d)) {
        if (ClassOf(c) == L"Button" && IsWindowVisible(c) && !Text(c).empty()) buttons.push_back(Utf8(Text(c)));
      }
    }
    for (const std::string& b : buttons) std::printf("button [%s]\n", b.c_str());
    PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return 0;
  }
  HWND w = FindTopLevel(caption);
  if (!w) {
    std::printf("no window\n");
    return 1;
  }
  if (cmd == L"tree") return Tree(w);
  if (cmd == L"settext" && argc >= 5) {
    HWND c = GetDlgItem(w, _wtoi(argv[3]));
    if (!c) return 1;
    return SendMessageW(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[4])) ? 0 : 1;
  }
  if (cmd == L"click" && argc >= 4) {
    HWND c = GetDlgItem(w, _wtoi(argv[3]));
    if (!c) return 1;
    // Posted: the press may open a message box that waits for its answer.
    PostMessageW(w, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(c), BN_CLICKED), reinterpret_cast<LPARAM>(c));
    return 0;
  }
  if (cmd == L"check" && argc >= 5) {
    HWND c = GetDlgItem(w, _wtoi(argv[3]));
    if (!c) return 1;
    SendMessageW(c, BM_SETCHECK, _wtoi(argv[4]) ? BST_CHECKED : BST_UNCHECKED, 0);
    return 0;
  }
  if (cmd == L"command" && argc >= 4) {
    PostMessageW(w, WM_COMMAND, MAKEWPARAM(_wtoi(argv[3]), 0), 0);
    return 0;
  }
  if (cmd == L"tab" && argc >= 4) {
    HWND tabs = nullptr;
    for (HWND c : Children(w))
      if (ClassOf(c) == L"SysTabControl32") tabs = c;
    if (!tabs) return 1;
    // Arrow keys, as a person would: the tab control tells the window.
    const int want = _wtoi(argv[3]);
    for (int i = 0; i < 8; ++i) {
      const int now = static_cast<int>(SendMessageW(tabs, TCM_GETCURSEL, 0, 0));
      if (now == want) return 0;
      SendMessageW(tabs, WM_KEYDOWN, now < want ? VK_RIGHT : VK_LEFT, 0);
    }
    return 1;
  }
  if (cmd == L"resize" && argc >= 5) {
    return SetWindowPos(w, nullptr, 0, 0, _wtoi(argv[3]), _wtoi(argv[4]), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)
               ? 0
               : 1;
  }
  if (cmd == L"tray" && argc >= 4) {
    PostMessageW(w, WM_APP + 2, 1, _wtoi(argv[3]));
    return 0;
  }
  std::fprintf(stderr, "unknown command\n");
  return 2;
}
