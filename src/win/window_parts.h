// What the window's files share: its class name, private messages, timers,
// the command buttons' identifiers and images, and the drawing helpers.
#pragma once

#include <windows.h>

#include <array>

#include "core/main_form.h"
#include "win/resource.h"

namespace sz::win {

inline constexpr wchar_t kWindowClass[] = L"SyncZelcoraWindow";
inline constexpr UINT kPostedTask = WM_APP + 1;
inline constexpr UINT kTrayMessage = WM_APP + 2;
inline constexpr UINT_PTR kRunTimer = 1;
inline constexpr UINT_PTR kTrayTimer = 2;
inline constexpr UINT_PTR kIndicatorTimer = 3;
inline constexpr int kIndicatorSectors = 12;

// The control identifier and the image of each of form::kButtons, in order.
inline constexpr std::array<int, form::kButtons.size()> kButtonIds = {SZ_ID_SYNC, SZ_ID_ERASE, SZ_ID_OPEN_LOG,
                                                                        SZ_ID_SAVE};
inline constexpr std::array<int, form::kButtons.size()> kButtonImages = {SZ_IDI_SYNC, SZ_IDI_ERASE, SZ_IDI_LOG,
                                                                           SZ_IDI_SAVE};

// The window's DPI where the system can tell (Windows 10 1607 and later),
// else the screen's.
UINT WindowDpi(HWND hwnd);

// Tahoma 8 pt at `dpi`.
HFONT MakeFont(UINT dpi, bool bold);

// The run indicator: twelve sectors round a centre, the one at `step` the
// head and those behind it fading into the background, as the Qt window
// draws it. Idle (step < 0) it draws nothing but the background.
void PaintIndicator(HDC dc, const RECT& area, int step);

}  // namespace sz::win
