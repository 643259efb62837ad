// Gives back the pages the start-up touched that an idle daemon does not
// need.
//
// Starting touches far more of the program and its libraries than serving
// does: every static initialiser of the gRPC, abseil and protobuf archives,
// the configuration's parser, OpenSSL's initialisation and its contexts'
// algorithm tables. Those pages stay mapped, and counted in the resident
// memory, for the life of the process, though the daemon never runs them
// again. Code and constant data are never written, so the page cache holds
// them as the files have them: unmapped, a page a call needs again is
// mapped again at its first use (a minor fault, no read), and what stays
// resident is what the daemon uses.
#pragma once

namespace qnh::service {

// Unmaps the resident pages of every read-only segment of the program and
// of each library loaded (MADV_DONTNEED on its file-backed private
// mapping: never a written page, which would lose its contents), and
// returns the heap's free pages to the system. Safe at any time, from any
// thread; the run calls it once every listener serves.
void ReleaseStartUpPages();

}  // namespace qnh::service
