// The settings file: an INI file beside the executable, read and written key
// by key with the rules of the Windows profile-file functions.
//
// Reading: section and key names are case-insensitive, the first match wins,
// blanks around a value are trimmed and one pair of surrounding quotes ("" or
// '') is removed; at most 2047 characters come back. An absent file, section
// or key reads as empty text. CR LF line ends read the same as LF. The file
// may be in UTF-16 (LE or BE, with its byte-order mark), UTF-8 (with or
// without one) or Windows-1252; text_encoding.h says how each is known (a
// file that is valid UTF-8 is UTF-8, any other without a mark Windows-1252).
// Values come back as UTF-8 whatever the file's encoding.
//
// Writing: replaces the key's line in place, or adds the key at the end of its
// section, or adds the section at the end of the file; every other line is
// kept as it was, byte for byte, in the file's own encoding (a missing file
// is created as UTF-8 without a byte-order mark). The new text goes to a temporary file in the same folder
// that is renamed over the old one, so a crash never leaves half a file.
//
// An object reads and parses the file once, at its first read, and answers
// every later read from that parse (one pass over the text; blank lines and
// comments take no room), so a routine that reads many keys through one object
// costs one read of the file. A write reads the file afresh, so it never
// undoes a change made meanwhile by another program, and the object's next
// read parses the file again. Use an object from one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sz {

class SettingsFile {
 public:
  // path defaults to SettingsFilePath().
  SettingsFile();
  explicit SettingsFile(std::string path);

  const std::string& Path() const { return path_; }

  // Why the file, which exists, could not be read ("" when it was read or is
  // missing); it then reads as empty.
  const std::string& ReadProblem() const;

  std::string ReadString(std::string_view section, std::string_view key) const;
  // The value as ReadString gives it, or nullopt when the key is absent.
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  // The value read as ParseFlag does.
  bool ReadBool(std::string_view section, std::string_view key) const;

  // Throws Error("Unable to write to " + Path()) when the file cannot be
  // written, and Error naming the key when the value holds a line break, is
  // not valid UTF-8, or holds a character the file's encoding cannot hold
  // (Windows-1252); nothing is written then.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  // Writes "1" or "0".
  void WriteBool(std::string_view section, std::string_view key, bool value);

 private:
  struct Snapshot;
  const Snapshot& Loaded() const;

  std::string path_;
  mutable std::shared_ptr<const Snapshot> snapshot_;
};

// A flag's text as a 32-bit integer: decimal with an optional sign, or hex
// after "0x", "0X" or "$". Non-zero is on; empty text, junk or a number that
// does not fit in 32 bits is off.
bool ParseFlag(std::string_view text);

}  // namespace sz
