// The first-run defaults beside a program: what an installer, the package
// and scripts/run put there before the program's first start.
//
// - With no settings file (nothing at all at its path, not even a dangling
//   link), writes one holding the first-run values of the settings table
//   (Settings::FirstRun: the thirteen folders and the portal URL empty, start
//   at login off, the register an SQLite file synczelcora.db beside the
//   program).
// - When the register the settings file names (SQLite only, a relative path
//   below the program's folder) does not exist, creates it with the table
//   arquivos (path text, hash text), making its folder if missing; a register
//   file that is empty (0 bytes) holds nothing and is given the table.
//
// Never changes a settings file that exists, nor a register file that holds
// anything (one without a readable table arquivos is reported and left
// alone). Both files are made readable by their owner only (and by the group
// in a folder the group shares), since they may come to hold passwords.
#pragma once

#include <string>
#include <vector>

namespace sz {

struct FirstRunOutcome {
  std::vector<std::string> done;      // what was made or kept, one line each
  std::vector<std::string> warnings;  // something left alone that looks wrong
  // Set when the defaults could not be put in place (the program's folder
  // missing, the settings file not a file or not writable, the register not
  // creatable).
  std::string error;
};

// The first-run defaults for the program at `program_path` (its settings
// file is named after it: SettingsFilePathFor).
FirstRunOutcome WriteFirstRunDefaults(const std::string& program_path);

}  // namespace sz
