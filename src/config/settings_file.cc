// The INI layer. The rules follow the Windows profile-file functions closely
// enough that a file written by either side reads the same on the other:
//
// - The file's bytes are text in one of the encodings text_encoding.h names
//   (UTF-16 and UTF-8 by their byte-order mark, else UTF-8 when valid, else
//   Windows-1252), read as UTF-8 and written back in the same encoding.
// - A line ends at LF; a CR before the LF (or a CR ending the file) belongs to
//   the line end.
// - "[name]" (blanks allowed around it and around the name) starts a section.
//   Text after the "]" is ignored; a "[" line without "]" takes the rest of
//   the line as the name.
// - Inside a section, "key=value" is a setting: the key is the text before the
//   first "=", the value everything after it, both without surrounding blanks
//   (spaces and tabs). A line whose first non-blank character is ";" is a
//   comment; a line without "=" is not a setting. Both are kept on writes.
// - Lines before the first section belong to no section and are never read.
// - Names compare without regard to ASCII case. When a key appears more than
//   once (in one section or in repeated sections of the same name) the first
//   one in the file wins, for reading and for writing.
// - One pair of matching quotes ("..." or '...') around a value is removed,
//   and at most 2047 characters (Unicode code points, never half of one) come
//   back.
#include "config/settings_file.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "config/errors.h"
#include "config/file_util.h"
#include "config/paths.h"
#include "config/text_encoding.h"
#include "platform/files.h"

namespace sz {
namespace {

constexpr size_t kMaxValueChars = 2047;
constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view s) {
  auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

// Cuts UTF-8 text to at most `max` code points.
std::string_view CutToChars(std::string_view s, size_t max) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    bool starts_char = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    if (starts_char && chars++ == max) return s.substr(0, i);
  }
  return s;
}

struct Line {
  enum Kind { kOther, kSection, kSetting };
  size_t begin = 0;     // offset of the line's first character
  size_t length = 0;    // without the line end
  size_t eol = 0;       // length of the line end: LF, CR LF, or a CR ending the file
  bool lf = false;      // the line end holds a LF
  Kind kind = kOther;
  std::string_view name;   // section or key name, trimmed
  size_t value_at = 0;     // setting: offset just after its "="
};

// What ScanLines saw besides the lines it handed over.
struct TextShape {
  bool has_lines = false;      // any line at all, blank ones included
  bool last_blank = false;     // the last line is blank
  std::string_view line_end;   // the first line end holding a LF ("" if none)
};

// Splits `text` into lines and calls f(line,
// trimmed text) for every line that is not blank. Empty lines are stepped
// over without further work, so a file of millions of them costs one pass.
template <class F>
TextShape ScanLines(std::string_view text, F&& f) {
  TextShape shape;
  size_t pos = 0;
  while (pos < text.size()) {
    shape.has_lines = true;
    const size_t empty_eol = text[pos] == '\n' ? 1 : text.compare(pos, 2, "\r\n") == 0 ? 2 : 0;
    if (empty_eol) {
      if (shape.line_end.empty()) shape.line_end = empty_eol == 2 ? "\r\n" : "\n";
      shape.last_blank = true;
      pos += empty_eol;
      continue;
    }
    Line line;
    line.begin = pos;
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    line.lf = nl != std::string_view::npos;
    line.eol = line.lf ? 1 : 0;
    if (end > pos && text[end - 1] == '\r') {
      --end;
      ++line.eol;
    }
    line.length = end - pos;
    pos = end + line.eol;
    if (shape.line_end.empty() && line.lf) shape.line_end = line.eol == 2 ? "\r\n" : "\n";
    std::string_view trimmed = Trim(text.substr(line.begin, line.length));
    shape.last_blank = trimmed.empty();
    if (!trimmed.empty()) f(line, trimmed);
  }
  return shape;
}

// Fills in the kind and name of a line whose trimmed text is `s`.
void Classify(std::string_view text, Line& line, std::string_view s) {
  if (s.empty() || s.front() == ';') return;
  if (s.front() == '[') {
    s.remove_prefix(1);
    line.kind = Line::kSection;
    line.name = Trim(s.substr(0, s.find(']')));
    return;
  }
  std::string_view whole = text.substr(line.begin, line.length);
  auto eq = whole.find('=');
  if (eq == std::string_view::npos) return;
  line.kind = Line::kSetting;
  line.name = Trim(whole.substr(0, eq));
  line.value_at = line.begin + eq + 1;
}

// The file's text with its non-blank lines classified, for writing. Blank
// lines take no room: a file of millions of empty lines costs one pass.
class IniText {
 public:
  explicit IniText(std::string text) : text_(std::move(text)) {
    shape_ = ScanLines(text_, [this](Line& line, std::string_view trimmed) {
      Classify(text_, line, trimmed);
      lines_.push_back(line);
    });
  }

  const std::string& text() const { return text_; }
  // The non-blank lines.
  const std::vector<Line>& lines() const { return lines_; }
  // Whether the text holds any line at all (blank ones included), and whether
  // its last line is blank.
  bool has_lines() const { return shape_.has_lines; }
  bool last_line_blank() const { return shape_.last_blank; }

  std::string_view Value(const Line& line) const {
    return std::string_view(text_).substr(line.value_at, line.begin + line.length - line.value_at);
  }

  // The first setting `key` in a section named `section`.
  std::optional<size_t> FindKey(std::string_view section, std::string_view key) const {
    bool in_section = false;
    for (size_t i = 0; i < lines_.size(); ++i) {
      const Line& l = lines_[i];
      if (l.kind == Line::kSection) {
        in_section = SameName(l.name, section);
      } else if (in_section && l.kind == Line::kSetting && SameName(l.name, key)) {
        return i;
      }
    }
    return std::nullopt;
  }

  // The line after which a new key of the first section named `section`
  // goes: its last non-blank line (its header when it has none).
  std::optional<size_t> EndOfSection(std::string_view section) const {
    std::optional<size_t> last;
    for (size_t i = 0; i < lines_.size(); ++i) {
      const Line& l = lines_[i];
      if (l.kind == Line::kSection) {
        if (last) return last;
        if (SameName(l.name, section)) last = i;
      } else if (last) {
        last = i;
      }
    }
    return last;
  }

  // "\r\n" when the file's first line end is CR LF, otherwise "\n".
  std::string_view LineEnd() const { return shape_.line_end.empty() ? "\n" : shape_.line_end; }

 private:
  std::string text_;
  std::vector<Line> lines_;
  TextShape shape_;
};

// A value as a read gives it back: blanks trimmed, one pair of quotes
// removed, cut to kMaxValueChars characters.
std::string ReadForm(std::string_view raw) {
  std::string_view value = Trim(raw);
  if (value.size() >= 2 && IsQuote(value.front()) && value.front() == value.back()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(CutToChars(value, kMaxValueChars));
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The lookup key of a setting: section and key without regard to ASCII case.
std::string SettingId(std::string_view section, std::string_view key) {
  return LowerAscii(section) + '\0' + LowerAscii(key);
}

// How a value is stored so that reading gives it back unchanged: values with
// blanks at either end or already wrapped in a pair of quotes get one more
// pair of double quotes, which reading removes again.
std::string StoredForm(std::string_view value) {
  bool wrap = !value.empty() &&
              (kBlanks.find(value.front()) != std::string_view::npos ||
               kBlanks.find(value.back()) != std::string_view::npos ||
               (value.size() >= 2 && IsQuote(value.front()) && value.front() == value.back()));
  if (!wrap) return std::string(value);
  return "\"" + std::string(value) + "\"";
}

// What `text` needs at its end so that the next line starts on a line of its
// own: nothing after a LF, a LF after a CR (making it CR LF), else `eol`.
std::string MissingLineEnd(std::string_view text, std::string_view eol) {
  if (text.ends_with('\n')) return "";
  return std::string(text.ends_with('\r') ? "\n" : eol);
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

// What a read sees: the first value of every setting, by section and key.
struct SettingsFile::Snapshot {
  std::unordered_map<std::string, std::string> values;
  std::string problem;
};

SettingsFile::SettingsFile() : path_(SettingsFilePath()) {}
SettingsFile::SettingsFile(std::string path) : path_(std::move(path)) {}

const SettingsFile::Snapshot& SettingsFile::Loaded() const {
  if (snapshot_) return *snapshot_;
  auto snapshot = std::make_shared<Snapshot>();
  std::string content;
  try {
    ReadWholeFile(path_, content);
  } catch (const Error& e) {
    if (!e.local_file()) throw;
    snapshot->problem = e.what();  // an unreadable file reads like a missing one
    content.clear();
  }
  content = DecodeText(content).utf8;
  std::string_view section;
  bool in_section = false;
  ScanLines(content, [&](Line& line, std::string_view trimmed) {
    Classify(content, line, trimmed);
    if (line.kind == Line::kSection) {
      section = line.name;
      in_section = true;
    } else if (in_section && line.kind == Line::kSetting) {
      const std::string_view value(std::string_view(content).substr(line.value_at, line.begin + line.length - line.value_at));
      snapshot->values.try_emplace(SettingId(section, line.name), ReadForm(value));
    }
  });
  snapshot_ = std::move(snapshot);
  return *snapshot_;
}

const std::string& SettingsFile::ReadProblem() const { return Loaded().problem; }

std::string SettingsFile::ReadString(std::string_view section, std::string_view key) const {
  const Snapshot& snapshot = Loaded();
  auto it = snapshot.values.find(SettingId(section, key));
  return it == snapshot.values.end() ? std::string() : it->second;
}

std::optional<std::string> SettingsFile::Find(std::string_view section, std::string_view key) const {
  const Snapshot& snapshot = Loaded();
  auto it = snapshot.values.find(SettingId(section, key));
  if (it == snapshot.values.end()) return std::nullopt;
  return it->second;
}

bool SettingsFile::ReadBool(std::string_view section, std::string_view key) const {
  return ParseFlag(ReadString(section, key));
}

void SettingsFile::WriteString(std::string_view section, std::string_view key,
                                std::string_view value) {
  // A line break would end the line early and turn the rest into other lines.
  if (HasLineBreak(value) || HasLineBreak(section) || HasLineBreak(key)) {
    throw Error("The value of the setting [" + std::string(section) + "] " + std::string(key) +
                " contains a line break; it was not written");
  }
  const std::string setting_name = "[" + std::string(section) + "] " + std::string(key);
  if (!IsValidUtf8(value) || !IsValidUtf8(section) || !IsValidUtf8(key)) {
    throw Error("The value of the setting " + setting_name + " is not valid UTF-8 text; it was not written");
  }
  const Error failed("Unable to write to " + path_);
  std::string content;
  try {
    ReadWholeFile(path_, content);
  } catch (const Error& e) {
    if (!e.local_file()) throw;
    throw failed;
  }

  DecodedText decoded = DecodeText(content);
  IniText ini(std::move(decoded.utf8));
  const std::string& text = ini.text();
  std::string eol(ini.LineEnd());
  std::string setting = StoredForm(value);
  std::string out;
  if (auto at = ini.FindKey(section, key)) {
    // Keep the key as spelled in the file and the blanks after "="; replace
    // only the value itself.
    const Line& l = ini.lines()[*at];
    std::string_view old_value = ini.Value(l);
    size_t keep = std::min(old_value.find_first_not_of(kBlanks), old_value.size());
    out = text.substr(0, l.value_at + keep) + setting + text.substr(l.begin + l.length);
  } else if (auto end = ini.EndOfSection(section)) {
    const Line& l = ini.lines()[*end];
    size_t split = l.begin + l.length + l.eol;
    out = text.substr(0, split);
    out += MissingLineEnd(out, eol) + std::string(key) + "=" + setting + eol + text.substr(split);
  } else {
    out = text;
    if (ini.has_lines()) out += MissingLineEnd(out, eol);
    if (ini.has_lines() && !ini.last_line_blank()) out += eol;
    out += "[" + std::string(section) + "]" + eol + std::string(key) + "=" + setting + eol;
  }

  // The file keeps its encoding; a character it cannot hold, or a change
  // that would make the file read as another encoding (Windows-1252 bytes
  // that turn into valid UTF-8), is refused before anything is written.
  decoded.utf8 = std::move(out);
  std::optional<std::string> bytes = EncodeText(decoded);
  if (!bytes || DecodeText(*bytes).utf8 != decoded.utf8) {
    throw Error("The value of the setting " + setting_name + " cannot be written in the settings file's encoding (" +
                EncodingName(decoded.encoding) + "); it was not written. Save the file as UTF-8 or Unicode to use it");
  }
  try {
    // It holds the register's password, the upload key and the portal's
    // credentials: a new file is its owner's (and the package group's) only.
    const platform::Status written = platform::WriteFileAtomically(path_, *bytes, platform::NewFileAccess::kPrivate);
    if (!written.ok()) throw StatusError(written);
  } catch (const Error& e) {
    if (!e.local_file()) throw;
    throw failed;
  }
  snapshot_.reset();  // the next read sees what was written
}

void SettingsFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

bool ParseFlag(std::string_view text) {
  std::string_view digits = text;
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (text.starts_with("$")) {
    base = 16;
    digits.remove_prefix(1);
  }
  bool negative = false;
  if (base == 10 && !digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;

  // Hex covers the 32 bits (up to FFFFFFFF); decimal the signed 32-bit range.
  const uint64_t limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  uint64_t number = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    number = number * base + static_cast<uint64_t>(d);
    if (number > limit) return false;
  }
  return number != 0;
}

}  // namespace sz
