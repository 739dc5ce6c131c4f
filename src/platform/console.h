// The console of a console mode: UTF-8 output, and the console a program is
// given or not given by the system it was started from. Each call does
// nothing on Linux, where a program's console is its terminal.
#pragma once

namespace sz::platform {

// Start-up of a program that writes UTF-8 to its console: on Windows the
// console's output code page becomes UTF-8 and standard output and error
// that lead to it pass their bytes on unchanged, buffered (they reach the
// console at each flush; the C library's locale stays the caller's to set).
// Nothing to do elsewhere.
void UseUtf8ConsoleOutput();

// A console program started on its own (from Explorer, the Start menu, at
// login) was given a console of its own, which a window does not need: it
// is let go. A console shared with the program that started this one stays.
// Nothing to do elsewhere.
void ReleaseOwnConsole();

// A program linked for the window (on Windows the GUI subsystem) is given no
// console. Run in a console mode, its standard output and error that lead
// nowhere are sent to the console of the program that started it (the
// shell), if that one has a console; those already leading somewhere (a
// file, a pipe, a console of its own) stay as they are. With no console
// around it (a shortcut, the Task Scheduler) the output is dropped and the
// program runs on. Call it before UseUtf8ConsoleOutput. Nothing to do elsewhere.
void ReachParentConsole();

}  // namespace sz::platform
