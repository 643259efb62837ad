// Who a client's certificate says it is, and how a refusal shows it.
//
// The identities a certificate presents are its DNS and URI subject
// alternative names; its common name only when it has no subject
// alternative name at all, as the kubelet and etcd do. A listener with
// `allowed_clients` lets a client in when one of them is allowed. A
// certificate may hold thousands of names: a refusal's record and message
// show at most three of them, each cut short, and the count of the rest
// ("a.example, b.example, c.example and 1497 more"), so that a record stays
// under 1 KiB and a status message under 512 bytes.
//
// Threads: the functions share nothing; call them from any thread.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace qnh::tls {

// The identities `certificate` presents, as described above.
std::vector<std::string> CertificateIdentities(X509* certificate);

// Whether one of `presented` is among `allowed`.
bool IsAllowed(const std::vector<std::string>& presented, const std::vector<std::string>& allowed);

// The identities as refusals show them, bounded as above; "none" when
// there is none.
std::string ShownIdentities(const std::vector<std::string>& names);

}  // namespace qnh::tls
