// The command-line modes: --once (one run) and --headless (the window's
// schedule without a window). Both are the presenter over a console view:
// the on-screen lines go to standard output, one per line; messages for the
// user go to standard error.
#pragma once

namespace sz::app {

// One run as the timer starts it. 0 when nothing was refused and every
// configured folder was processed, 1 when the portal refused a document, a
// folder was missing or ended with an error, or the run could not run at all.
int RunOnce();

// A run at start, then one 30 s after each run ended, until a termination
// request (SIGINT, SIGTERM; platform::HoldTerminationRequests must have been
// called before any thread started); then a run in progress is stopped (an upload in flight aborted)
// and waited for, and 0 is returned.
int RunHeadless();

}  // namespace sz::app
