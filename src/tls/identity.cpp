#include "tls/identity.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/escape.h"

namespace qnh::tls {
namespace {

// Names shown of a refused identity, and the room each may take in a record.
constexpr size_t kShownNames = 3;
constexpr size_t kNameRoom = 100;

// The bytes the text at `bytes` takes in a JSON record: a character as it
// is, a quote, backslash or line end as two, any other control byte or a
// byte that is not valid UTF-8 as six (\u001b).
size_t RecordBytes(const unsigned char* bytes, size_t available, size_t* length) {
  const unsigned char byte = bytes[0];
  *length = 1;
  if (byte == '"' || byte == '\\' || byte == '\n' || byte == '\r' || byte == '\t') return 2;
  if (byte < 0x20 || byte == 0x7f) return 6;
  if (byte < 0x80) return 1;
  *length = Utf8SequenceLength(bytes, available);
  if (*length == 0) {
    *length = 1;
    return 6;
  }
  return *length;
}

// `name` cut at a character's end so that it takes at most kNameRoom bytes
// in a record, "..." marking the cut.
std::string Shortened(std::string_view name) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
  size_t used = 0, kept = 0;
  while (kept < name.size()) {
    size_t length = 0;
    const size_t room = RecordBytes(bytes + kept, name.size() - kept, &length);
    if (used + room > kNameRoom) return std::string(name.substr(0, kept)) + "...";
    used += room;
    kept += length;
  }
  return std::string(name);
}

std::string Text(const ASN1_STRING* text) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<size_t>(ASN1_STRING_length(text)));
}

}  // namespace

std::vector<std::string> CertificateIdentities(X509* certificate) {
  std::vector<std::string> names;
  if (certificate == nullptr) return names;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (sans == nullptr) {
    const X509_NAME* subject = X509_get_subject_name(certificate);
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
      names.push_back(Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))));
    }
    return names;
  }
  std::vector<std::string> uris;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    if (name->type == GEN_DNS) names.push_back(Text(name->d.dNSName));
    if (name->type == GEN_URI) uris.push_back(Text(name->d.uniformResourceIdentifier));
  }
  GENERAL_NAMES_free(sans);
  names.insert(names.end(), uris.begin(), uris.end());  // DNS names first, as gRPC lists them
  return names;
}

bool IsAllowed(const std::vector<std::string>& presented, const std::vector<std::string>& allowed) {
  return std::any_of(presented.begin(), presented.end(), [&allowed](const std::string& name) {
    return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
  });
}

std::string ShownIdentities(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::vector<std::string> shown;
  for (size_t i = 0; i < names.size() && i < kShownNames; ++i) shown.push_back(Shortened(names[i]));
  std::string text = fmt::format("{}", fmt::join(shown, ", "));
  if (names.size() > kShownNames) text += fmt::format(" and {} more", names.size() - kShownNames);
  return text;
}

}  // namespace qnh::tls
