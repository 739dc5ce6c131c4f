// Texts between the presenter (UTF-8) and the system's controls (UTF-16).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/program.h"

namespace sz::win {

// UTF-8 as UTF-16; what is not valid UTF-8 becomes U+FFFD.
inline std::wstring Widen(std::string_view text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
inline std::string Narrow(std::wstring_view text) { return platform::Utf8FromWide(text); }

// A control's text.
inline std::wstring WindowText(HWND hwnd) {
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

// "\n" as the edit control's line break.
inline std::wstring WithCrLf(const std::string& text) {
  const std::wstring w = Widen(text);
  std::wstring out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == L'\n' && (i == 0 || w[i - 1] != L'\r')) out += L'\r';
    out += w[i];
  }
  return out;
}

}  // namespace sz::win
