// The plainest exchanges a probe cannot do with less: the floor that the
// benchmarks measure the probes and the reports against.
#pragma once

#include <string>

namespace qnh::bench {

// A GET of "http[s]://<IPv4>:<port>/<path>" over a fresh blocking
// connection, for https with a full TLS handshake (one TLS context for the
// process, nothing checked, no session kept or offered), reading the first
// piece of the answer only; true when its status is 200.
bool BareGet(const std::string& url);

// A grpc.health.v1 Check written by hand as the fewest HTTP/2 frames a
// server accepts, over a fresh blocking connection to "unix://<path>" or
// "<IPv4>:<port>": the preface, SETTINGS, HEADERS and DATA in one write,
// the server's SETTINGS acknowledged, frames read until the stream ends;
// true when the answer says SERVING.
bool BareH2HealthCheck(const std::string& target);

// A fresh grpc++ channel, a blocking connect, a grpc.health.v1 Check with
// wait-for-ready, then the channel released; true when the answer is SERVING.
bool BareHealthCheck(const std::string& target);

// Another way a probe could make the same call, measured to choose between
// them (`target` as above: "unix://<path>" or "<IPv4>:<port>"): a socket
// connected here and handed to a grpc++ channel.
bool FdChannelHealthCheck(const std::string& target);

}  // namespace qnh::bench
