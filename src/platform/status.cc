// The parts of the interface that need no operating system.
#include "platform/status.h"

namespace sz::platform {
namespace {

// The error category behind every Errc value; name() is the tag that std::error_code reports for
// these codes.
class PlatformCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "sz.platform"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::kNotRegularFile: return "not a regular file";
      case Errc::kTooLarge: return "file too large";
      case Errc::kCryptography: return "the system's cryptography failed";
    }
    // Reached by any int that is not one of the three enumerators handled above.
    return "unknown error";
  }
};

}  // namespace

// The function-local static is the one category object, so codes made on different calls compare
// equal, since categories compare by address.
const std::error_category& Category() {
  static const PlatformCategory category;
  return category;
}

// Found through the is_error_code_enum specialization, this lets an Errc convert into
// std::error_code, as Status::Fail(Errc::kTooLarge, ...) relies on.
std::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

std::string Status::message() const {
  // On success only the context is given back, with no ": " reason appended.
  if (ok()) return context;
  return context + ": " + code.message();
}

}  // namespace sz::platform
