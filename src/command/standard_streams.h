// Standard input, output and error as the program finds them at start.
//
// A daemon started with one of descriptors 0, 1 and 2 closed would hand
// that number to the first file, socket or eventfd it opens, and then
// write log records and messages meant for a standard stream into it.
// Opening every closed one on /dev/null before anything else runs keeps
// the three numbers taken.
#pragma once

namespace qnh::app {

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null. When
// /dev/null cannot be opened, says so on standard error (if it is open)
// and ends the process with status 1.
void OpenClosedStandardStreams();

}  // namespace qnh::app
