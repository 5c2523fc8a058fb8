// The entry of personal-bridge. With no argument it runs the line bridge on standard input and
// output until it ends the process; with "--quarantine-update" path version architecture it runs
// the quarantine mode, printing "quarantine-ready" and exiting 0 on success and exiting 65 without
// output on any failure; any other arguments exit 64 without output. SIGPIPE is ignored, so a
// write to a closed standard output fails instead of ending the process.
//
// Called once, from main.
#pragma once

namespace personal_bridge {

// Exit statuses.
inline constexpr int kExitUsage = 64;
inline constexpr int kExitFailure = 65;

// Runs the program for its command line and returns its exit status (the line bridge never
// returns: it ends the process itself).
int runEntry(int argc, char** argv);

}  // namespace personal_bridge
