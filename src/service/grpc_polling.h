// How the gRPC library waits for its descriptors, chosen for the daemon.
//
// The library's default on Linux keeps every descriptor of the process in
// one epoll set that all its waiting threads share, each taking one event
// before passing the set on. The gRPC probes are clients in the same
// process: a thousand reports waiting on their probes make a thousand such
// threads, and a Check that arrives then waits its turn behind their events
// (up to the kubelet's 1 s time-out in the load harness, bench/load). With
// the "poll" engine each completion queue waits on its own descriptors, so
// the server's threads answer Check whatever the reports are doing.
#pragma once

namespace qnh::service {

// Selects the "poll" engine unless GRPC_POLL_STRATEGY already names one.
// Takes effect only before the library starts: call it before any other
// use of gRPC.
void UseOwnDescriptorsPerQueue();

}  // namespace qnh::service
