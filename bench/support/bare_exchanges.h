// The plainest exchanges a probe cannot do with less: the floor that the
// benchmarks measure the probes and the reports against.
#pragma once

#include <string>

namespace qnh::bench {

// A GET with a fresh libcurl handle, hence a fresh connection, certificate
// checks off; true when the answer is 200.
bool BareGet(const std::string& url);

// A fresh grpc++ channel, a blocking connect, a grpc.health.v1 Check with
// wait-for-ready, then the channel released; true when the answer is SERVING.
bool BareHealthCheck(const std::string& target);

// The two other ways a probe could make the same call, measured to choose
// between them (`target` as above: "unix://<path>" or "<IPv4>:<port>"):
// a socket connected here and handed to a grpc++ channel...
bool FdChannelHealthCheck(const std::string& target);
// ...and the Check as one HTTP/2 exchange over libcurl with prior knowledge
// (h2c), the status read from the grpc-status trailer.
bool CurlHealthCheck(const std::string& target);

}  // namespace qnh::bench
