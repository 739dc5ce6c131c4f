// The outcome of what the program asks of the operating system. Code outside
// src/platform/ includes no system header: it calls the functions of the
// headers beside this one (files.h, locks.h, program.h, console.h,
// desktop.h, digest.h, net.h), which src/platform/posix/ implements for
// Linux and src/platform/win32/ for Windows.
//
// Nothing in those headers throws for an operating-system failure: a
// function returns a Status naming the step that failed and the system's
// reason, and the caller decides whether that is an error, a log line or
// nothing.
#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace sz::platform {

// Reasons of this interface's own, beside the system's error numbers (which
// travel as std::generic_category codes, so std::errc compares with them).
enum class Errc {
  kNotRegularFile = 1,  // a FIFO, device, socket... where a file was expected
  kTooLarge,            // larger than the caller's limit; nothing was read
  kCryptography,        // the system's cryptography offers no such digest or failed
};
const std::error_category& Category();
std::error_code make_error_code(Errc e);

// The outcome of one operation. ok() when it succeeded; otherwise `context`
// says what was being done ("Unable to read /a/b.xml") and `code` why.
struct Status {
  std::error_code code;
  std::string context;

  bool ok() const { return !code; }
  // "<context>: <reason>", the text logs and screens show.
  std::string message() const;
  // The path (or a folder on it) does not exist.
  bool not_found() const { return code == std::errc::no_such_file_or_directory; }
  // Another program holds the file in a way that refuses this use (on
  // Windows, open for writing while a reader allows only readers: a sharing
  // violation). Trying again later may succeed.
  bool in_use() const { return code == std::errc::device_or_resource_busy; }

  static Status Ok() { return {}; }
  static Status Fail(std::error_code code, std::string context) { return {code, std::move(context)}; }
};

}  // namespace sz::platform

template <>
struct std::is_error_code_enum<sz::platform::Errc> : std::true_type {};
