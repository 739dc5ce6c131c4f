// Error types shared by every part of the program.
//
// Failures are exceptions. what() is the text the log and the screen show;
// an error that wraps another carries the inner message on a new line.
#pragma once

#include <stdexcept>
#include <string>

namespace sz {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Input/output failure on a local file or folder (open, create, delete).
class IoError : public Error {
 public:
  using Error::Error;
};

// "message" + "\n" + inner.what()
Error Wrap(const std::string& message, const std::exception& inner);

// Throws IoError("<what>: <strerror(err)>").
[[noreturn]] void ThrowErrno(const std::string& what, int err);

}  // namespace sz
