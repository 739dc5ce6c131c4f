// The Windows program is built twice from the same objects: synczelcora.exe
// for the GUI subsystem (no console of its own) and synczelcora.com for the
// console. Given a console mode from a shell, the lines of either reach the
// shell's console (or wherever they were redirected), in UTF-8, and the exit
// status is the run's; the start at login, saved from either, starts the
// window program.
#include <windows.h>
// After windows.h:
#include <objbase.h>
#include <shobjidl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cwctype>
#include <string>

#include "platform/desktop.h"
#include "platform/win32/win_util.h"
#include "support/temp_dir.h"

namespace sz::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string ProgramPath(const char* name) { return std::string(SZ_TEST_BINARY_DIR) + "/" + name; }

// What a console screen buffer shows, its rows joined, trailing blanks gone.
std::string ScreenText(HANDLE buffer) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(buffer, &info)) return {};
  std::string text;
  for (SHORT row = 0; row < info.dwSize.Y; ++row) {
    std::wstring line(info.dwSize.X, L' ');
    DWORD read = 0;
    ReadConsoleOutputCharacterW(buffer, line.data(), info.dwSize.X, COORD{0, row}, &read);
    line.resize(read);
    while (!line.empty() && std::iswspace(line.back())) line.pop_back();
    if (!line.empty()) text += platform::win32::Narrow(line) + "\n";
  }
  return text;
}

// The console this test runs in, when it has a working one: Wine gives a
// console program one when it is started from a terminal
// (tests/win/run-in-terminal), not when its output goes to a pipe.
HANDLE OpenConsoleOutput() {
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (console != INVALID_HANDLE_VALUE && !GetConsoleScreenBufferInfo(console, &info)) {
    CloseHandle(console);
    return INVALID_HANDLE_VALUE;
  }
  return console;
}

struct ShellRun {
  DWORD status = 0;
  std::string console;  // what the shell's console shows afterwards
  std::string file;     // what reached the file standard output led to
};

// Starts `program` as a shell does: this process's console around it; a
// console program (.com) gets the console's handles as its standard output
// and error, a GUI program (.exe) no standard handles at all. With
// `output_file`, standard output leads to that file (a shell's ">").
::testing::AssertionResult RunFromShell(HANDLE previous, const std::string& program, const std::string& args,
                                        const std::string& output_file, ShellRun& run) {
  // The run's lines go to a fresh screen buffer, so that only they are read
  // back and this test's own output is left alone.
  HANDLE buffer = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (buffer == INVALID_HANDLE_VALUE || !SetConsoleActiveScreenBuffer(buffer)) {
    if (buffer != INVALID_HANDLE_VALUE) CloseHandle(buffer);
    return ::testing::AssertionFailure() << "no screen buffer for the run, error " << GetLastError();
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE console = nullptr;
  if (program.ends_with(".com")) {
    console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
  }
  HANDLE out = nullptr;
  if (!output_file.empty()) {
    out = CreateFileW(platform::win32::Widen(output_file).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
      SetConsoleActiveScreenBuffer(previous);
      CloseHandle(buffer);
      if (console) CloseHandle(console);
      return ::testing::AssertionFailure() << "cannot create " << output_file;
    }
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out ? out : console;
  startup.hStdError = console;
  std::wstring command = L"\"" + platform::win32::NativeSeparators(program) + L"\" " +
                         platform::win32::Widen(args);
  PROCESS_INFORMATION process{};
  const BOOL started =
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  const DWORD error = GetLastError();
  bool ended = false;
  if (started) {
    ended = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(process.hProcess, 1);
    GetExitCodeProcess(process.hProcess, &run.status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  if (out) CloseHandle(out);
  if (console) CloseHandle(console);
  run.console = ScreenText(buffer);
  SetConsoleActiveScreenBuffer(previous);
  CloseHandle(buffer);
  if (!started) return ::testing::AssertionFailure() << "cannot start " << program << ", error " << error;
  if (!ended) return ::testing::AssertionFailure() << program << " " << args << " did not end within 60 s";
  if (!output_file.empty()) run.file = ReadFile(output_file);
  return ::testing::AssertionSuccess();
}

struct ShellCase {
  const char* name;
  const char* program;  // in the build folder
  const char* args;
  bool redirect_output;    // standard output to a file, standard error left alone
  DWORD status;
  const char* on_console;  // a line expected on the shell's console
  const char* in_file;     // expected in the file ("" when nothing is)
};

void PrintTo(const ShellCase& c, std::ostream* os) { *os << c.name; }

class ProgramFromShell : public ::testing::TestWithParam<ShellCase> {};

TEST_P(ProgramFromShell, WritesWhereTheShellShowsAndEndsWithTheRunsStatus) {
  const ShellCase& c = GetParam();
  TempDir dir;
  const std::string file = c.redirect_output ? dir.path() + "/out.txt" : "";
  const HANDLE console = OpenConsoleOutput();
  if (console == INVALID_HANDLE_VALUE) {
    GTEST_SKIP() << "no console around this test; CTest runs these cases in a terminal (tests/win/run-in-terminal)";
  }
  ShellRun run;
  const ::testing::AssertionResult started = RunFromShell(console, ProgramPath(c.program), c.args, file, run);
  CloseHandle(console);
  ASSERT_TRUE(started);
  EXPECT_EQ(run.status, c.status);
  if (*c.on_console) {
    EXPECT_THAT(run.console, HasSubstr(c.on_console));
  } else {
    EXPECT_EQ(run.console, "");
  }
  if (c.redirect_output) {
    if (*c.in_file) {
      EXPECT_THAT(run.file, HasSubstr(c.in_file));
    } else {
      EXPECT_EQ(run.file, "");
    }
    // What went to the file is not shown twice.
    if (*c.in_file) {
      EXPECT_THAT(run.console, Not(HasSubstr(c.in_file)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ProgramFromShell,
    ::testing::Values(
        ShellCase{"ExeVersionOnTheConsole", "synczelcora.exe", "--version", false, 0, "synczelcora " SZ_VERSION, ""},
        ShellCase{"ExeHelpOnTheConsoleInUtf8", "synczelcora.exe", "--help", false, 0,
                  "(Enviados, Recusados, XML inválido, Já enviados,", ""},
        ShellCase{"ExeUnknownOptionOnTheConsole", "synczelcora.exe", "--nada", false, 2,
                  "synczelcora: unknown option '--nada'", ""},
        ShellCase{"ExeVersionToTheFileOnly", "synczelcora.exe", "--version", true, 0, "", "synczelcora " SZ_VERSION},
        ShellCase{"ExeErrorOnTheConsoleOutputToTheFile", "synczelcora.exe", "--once --headless", true, 2,
                  "synczelcora: option '--headless' cannot be combined", ""},
        ShellCase{"ComHelpOnTheConsoleInUtf8", "synczelcora.com", "--help", false, 0,
                  "(Enviados, Recusados, XML inválido, Já enviados,", ""},
        ShellCase{"ComUnknownOptionOnTheConsole", "synczelcora.com", "--nada", false, 2,
                  "synczelcora: unknown option '--nada'", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------- start at login

constexpr char kEntry[] = "SyncZelcoraTwinTest.desktop";

// The text of the Run value the entry is, or "" when it is a shortcut or
// there is none.
std::string RunValueText() {
  const std::string entry = platform::StartAtLoginEntryPath(kEntry);
  constexpr std::string_view kHive = "HKEY_CURRENT_USER\\";
  if (entry.starts_with(kHive)) {
    const std::string rest = entry.substr(kHive.size());
    const auto slash = rest.find_last_of('\\');
    wchar_t value[1024] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, platform::win32::Widen(rest.substr(0, slash)).c_str(),
                     platform::win32::Widen(rest.substr(slash + 1)).c_str(), RRF_RT_REG_SZ, nullptr, value,
                     &size) != ERROR_SUCCESS) {
      return {};
    }
    return platform::win32::Narrow(value);
  }
  return {};
}

// Where the start-at-login entry leads: the program the Run value names
// (within its quotes), or the shortcut's target.
std::string EntryTarget() {
  const std::string entry = platform::StartAtLoginEntryPath(kEntry);
  if (entry.starts_with("HKEY_CURRENT_USER\\")) {
    std::string text = RunValueText();
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return text;
  }
  std::string target;
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* link = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link)))) {
    IPersistFile* file = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
      wchar_t path[1024] = {};
      if (SUCCEEDED(file->Load(platform::win32::Widen(entry).c_str(), STGM_READ)) &&
          SUCCEEDED(link->GetPath(path, 1024, nullptr, 0))) {
        target = platform::win32::Narrow(path);
      }
      file->Release();
    }
    link->Release();
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return target;
}

struct LoginCase {
  const char* name;
  const char* program;  // the running program's file name
  const char* beside;   // what else is in its folder: "file.exe" or "folder/"
  const char* target;   // the file name the entry must lead to
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class StartAtLoginFromTwin : public ::testing::TestWithParam<LoginCase> {};

TEST_P(StartAtLoginFromTwin, LeadsToTheWindowProgram) {
  const LoginCase& c = GetParam();
  TempDir dir;
  const std::string program = dir.path() + "/" + c.program;
  WriteFile(program, "MZ");
  std::string beside = c.beside;
  if (!beside.empty() && beside.back() == '/') {
    MakeDirs(dir / beside.substr(0, beside.size() - 1));
  } else if (!beside.empty()) {
    WriteFile(dir / beside, "MZ");
  }
  ASSERT_TRUE(platform::SetStartAtLogin(kEntry, false, program).ok());
  ASSERT_TRUE(platform::SetStartAtLogin(kEntry, true, program).ok());
  const std::string target = EntryTarget();
  ASSERT_TRUE(platform::SetStartAtLogin(kEntry, false, program).ok());
  const std::string expected = platform::win32::Narrow(platform::win32::NativeSeparators(dir.path() + "/" + c.target));
  EXPECT_EQ(CompareStringOrdinal(platform::win32::Widen(target).c_str(), -1,
                                 platform::win32::Widen(expected).c_str(), -1, TRUE),
            CSTR_EQUAL)
      << "entry leads to " << target << ", expected " << expected;
}

INSTANTIATE_TEST_SUITE_P(
    Windows, StartAtLoginFromTwin,
    ::testing::Values(LoginCase{"ConsoleTwinGivesTheWindowProgram", "synczelcora.com", "synczelcora.exe",
                                "synczelcora.exe"},
                      LoginCase{"UpperCaseExtension", "SYNCZELCORA.COM", "SYNCZELCORA.exe", "SYNCZELCORA.exe"},
                      LoginCase{"ConsoleProgramAloneStaysItself", "synczelcora.com", "", "synczelcora.com"},
                      LoginCase{"AFolderIsNoWindowProgram", "synczelcora.com", "synczelcora.exe/", "synczelcora.com"},
                      LoginCase{"WindowProgramStaysItself", "synczelcora.exe", "synczelcora.com", "synczelcora.exe"}),
    [](const auto& info) { return std::string(info.param.name); });

// A path with spaces in the Run value is quoted: unquoted, Windows would
// try "C:\Program" first.
TEST(StartAtLogin, RunValueQuotesThePath) {
  TempDir dir;
  const std::string program = dir.path() + "/Sync Zelcora/synczelcora.exe";
  WriteFile(program, "MZ");
  ASSERT_TRUE(platform::SetStartAtLogin(kEntry, true, program).ok());
  const bool run_value = platform::StartAtLoginEntryPath(kEntry).starts_with("HKEY_CURRENT_USER\\");
  const std::string text = RunValueText();
  const std::string target = EntryTarget();
  ASSERT_TRUE(platform::SetStartAtLogin(kEntry, false, program).ok());
  const std::string native = platform::win32::Narrow(platform::win32::NativeSeparators(program));
  if (run_value) {
    EXPECT_EQ(text, "\"" + native + "\"");
  }
  EXPECT_EQ(target, native);
}

// An earlier program may have left the machine-wide Run value (it needs an
// administrator to change). When it starts this program, ticking adds no
// entry for the user; unticking deletes it too (Wine keeps no rights on the
// registry, so the case of a user who may not is not shown here).
struct MachineCase {
  const char* name;
  const char* value;   // the machine-wide value, "%s" standing for this program's folder
  bool user_entry;     // ticking adds the user's own entry
};

void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.name; }

class MachineRunValue : public ::testing::TestWithParam<MachineCase> {};

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

bool MachineValueExists(const std::wstring& name) {
  return RegGetValueW(HKEY_LOCAL_MACHINE, kRunKey, name.c_str(), RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr,
                      nullptr, nullptr) == ERROR_SUCCESS;
}

TEST_P(MachineRunValue, CountsWhenItStartsThisProgram) {
  const MachineCase& c = GetParam();
  TempDir dir;
  const std::string program = dir.path() + "/Sync Zelcora/synczelcora.exe";
  WriteFile(program, "MZ");
  std::string folder = platform::win32::Narrow(platform::win32::NativeSeparators(dir.path()));
  std::string value = c.value;
  value.replace(value.find("%s"), 2, folder);
  const std::wstring name = L"SyncZelcoraTwinTest";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  const std::wstring data = platform::win32::Widen(value);
  ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);

  ASSERT_TRUE(platform::SetStartAtLogin(kEntry, true, program).ok());
  const std::string target = EntryTarget();
  EXPECT_EQ(!target.empty(), c.user_entry) << target;
  EXPECT_TRUE(MachineValueExists(name)) << "ticking leaves the machine-wide value";

  ASSERT_TRUE(platform::SetStartAtLogin(kEntry, false, program).ok());
  EXPECT_EQ(EntryTarget(), "");
  EXPECT_FALSE(MachineValueExists(name)) << "unticking deletes the machine-wide value";
}

INSTANTIATE_TEST_SUITE_P(
    Windows, MachineRunValue,
    ::testing::Values(
        MachineCase{"UnquotedAsTheEarlierProgramWroteIt", "%s\\Sync Zelcora\\synczelcora.exe", false},
        MachineCase{"QuotedOtherCaseDoubledSeparator", "\"%s\\SYNC ZELCORA\\\\SyncZelcora.EXE\"", false},
        MachineCase{"AnotherFolder", "%s\\Antigo\\synczelcora.exe", true},
        MachineCase{"ItsConsoleTwin", "%s\\Sync Zelcora\\synczelcora.com", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sz::test
