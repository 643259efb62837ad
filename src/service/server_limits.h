// The bounds the server puts on what its clients can make it hold.
//
// Every byte from the network is hostile until bounded. Left at its
// defaults, the gRPC library lets one client open any number of streams on
// a connection, inflate a small compressed request to gigabytes before any
// size limit applies, and grow one header block without end. What the
// server refuses is listed in docs/operations.md, "What the server
// refuses, and why".
//
// The library applies the stream limit it advertises only once the client
// has acknowledged it, and counts header bytes one frame at a time, so
// neither holds a hostile client: the memory quota does.
#pragma once

#include <chrono>
#include <cstddef>

#include <grpcpp/server_builder.h>

namespace qnh::service {

// Memory the gRPC library may hold for all connections and calls together,
// of every server in the process
// (read buffers, header blocks, call state). Past it the library cancels
// streams of the connections holding memory and sends idle ones away.
inline constexpr size_t kServerMemoryQuota = size_t{16} << 20;
// Calls one connection may have in progress; a well-behaved client queues
// the rest. The usual HTTP/2 figure.
inline constexpr int kMaxStreamsPerConnection = 100;
// The header list size the library advertises and checks, per frame. When
// a frame passes it, the library closes the whole connection; set to what
// the library assumes of clients that have not acknowledged any setting,
// it leaves header blocks to the service's own check
// (protocol::kMaxHeaderBlockBytes), which refuses only the one call.
inline constexpr int kLibraryHeaderListBytes = 16 << 20;

// Time a new connection has to finish its handshake: the HTTP/2 preface and
// the client's SETTINGS (and, on a TLS listener, the TLS handshake before
// them). A plain TCP connection that sends nothing, half a preface, or a
// preface without SETTINGS is closed after it.
inline constexpr std::chrono::seconds kHandshakeBound{5};
// Time a connection may stay open with no call in progress; the server then
// sends GOAWAY and closes it (a client that ignores the GOAWAY too).
inline constexpr std::chrono::minutes kConnectionIdleBound{5};

// Sets every bound above on `builder` (the quota shared with the others), and switches off gzip and deflate:
// requests compressed with them end with UNIMPLEMENTED.
void ApplyServerLimits(grpc::ServerBuilder& builder);

}  // namespace qnh::service
