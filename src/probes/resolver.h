// Name resolution inside a probe's own time limits.
//
// The system resolver blocks for as long as the resolver configuration says
// (seconds per server and attempt), whatever the caller's time-out. A probe
// instead resolves on its own thread with c-ares, which reads the same
// /etc/resolv.conf and hosts file, and stops waiting at its deadline: a
// name server that never answers costs the probe no more than its time-out,
// and nothing of the lookup outlives the call. IP literals are converted
// without any lookup. c-ares is initialised by ProbeLibraries (libraries.h).
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "probes/dialer.h"

namespace qnh::healthzcheck {

// The addresses of `host` at `port` (a decimal number): an IPv4 or IPv6
// literal (brackets allowed) or a name looked up before `deadline`. A lookup
// that runs out of time fails with "lookup <host>: i/o timeout", which
// carries `kErrIOTimeout`; one that finds nothing with "lookup <host>: <reason>".
// Every failure is marked `dns` (failure_reason.h), a timed-out lookup
// too; an empty host, which leaves nothing to look up, is marked `request`.
Result<std::vector<Address>> Resolve(std::string_view host, std::string_view port, Deadline deadline);

// True when `host` is an IP literal, which needs no lookup.
bool IsIPLiteral(std::string_view host);

}  // namespace qnh::healthzcheck
