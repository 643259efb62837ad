/*
 * Turns the logger's file and stdout settings into lists of destination names, then opens each
 * name as a sink. OutputConfig comes first and only checks that the file, or failing that its
 * directory, can be stat'ed. OpenSinks then resolves each name: "stdout" and "stderr" become
 * descriptor sinks, an absolute path opens a file sink directly, and anything else must parse as a
 * file URL reference. Every failure is collected rather than stopping at the first.
 */
#include "log/destinations.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/escape.h"
#include "base/net/url_reference.h"

namespace qnh::log::detail {
namespace {

constexpr std::string_view kStdout = "stdout";
constexpr std::string_view kStderr = "stderr";

// Empty when stat succeeds, otherwise the errno error prefixed "stat <path>".
qnh::Error StatError(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {};
  return qnh::Error::FromErrno("stat " + path);
}

// Purely lexical, touching no file system: empty and "." parts are dropped, and ".." removes the
// part before it. For example "a/../../b/" keeps one ".." and gives "../b", while "/../x" gives
// "/x".
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A rooted path cannot climb above "/", so ".." there is dropped; a relative path keeps
      // leading ".." parts.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += parts[i];
  }
  // A path that cleans to nothing, such as "a/.." or "", becomes ".".
  return cleaned.empty() ? "." : cleaned;
}

qnh::Result<std::unique_ptr<Sink>> OpenPath(const std::string& path) {
  if (path == kStdout) {
    return std::unique_ptr<Sink>(std::make_unique<FdSink>(STDOUT_FILENO, "/dev/stdout", IsJournalStream(STDOUT_FILENO)));
  }
  if (path == kStderr) {
    return std::unique_ptr<Sink>(std::make_unique<FdSink>(STDERR_FILENO, "/dev/stderr", IsJournalStream(STDERR_FILENO)));
  }
  return OpenFileSink(path);
}

// A destination that is neither a stream nor an absolute path is a URL
// reference; only file references (no scheme, or "file") name a sink.
qnh::Result<std::string> FileReferencePath(const std::string& destination) {
  auto parsed = net::ParseURLReference(destination);
  if (!parsed.ok()) {
    return qnh::Error::New("can't parse " + Quote(destination) + " as a URL: " + parsed.error().text());
  }
  net::URLReference& url = parsed.value();
  if (url.scheme.empty()) url.scheme = "file";
  // A reference with no scheme, such as a relative path, counts as a file reference.
  if (url.scheme != "file") return qnh::Error::New("no sink found for scheme " + Quote(url.scheme));
  const auto refuse = [&](std::string_view what) { return qnh::Error::New(std::string(what) + url.String()); };
  if (url.has_user) return refuse("user and password not allowed with file URLs: got ");
  if (!url.fragment.empty()) return refuse("fragments not allowed with file URLs: got ");
  if (!url.query.empty()) return refuse("query parameters not allowed with file URLs: got ");
  if (!url.Port().empty()) return refuse("ports not allowed with file URLs: got ");
  // Only an empty host or "localhost" is accepted, and only the path part is returned.
  if (const std::string host = url.Hostname(); !host.empty() && host != "localhost") {
    return refuse("file URLs must leave host empty or use localhost: got ");
  }
  return url.path;
}

qnh::Result<std::unique_ptr<Sink>> OpenDestination(const std::string& destination) {
  // Names starting with '/' skip URL parsing, so characters such as '?' or '#' stay part of the
  // file name.
  if (destination == kStdout || destination == kStderr || destination.starts_with('/')) {
    return OpenPath(destination);
  }
  auto path = FileReferencePath(destination);
  if (!path.ok()) return path.error();
  return OpenPath(path.value());
}

}  // namespace

std::string DirectoryOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  // The slash is kept before cleaning so that "/app.log" gives "/" rather than ".". For example
  // "/var/log/app.log" gives "/var/log".
  return CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

qnh::Result<Destinations> OutputConfig(const std::string& file, bool use_stdout) {
  Destinations destinations;
  // stderr always leads the error list; the file is appended last to both lists.
  destinations.errors.emplace_back(kStderr);
  if (use_stdout) destinations.records.emplace_back(kStdout);
  if (file.empty()) return destinations;
  // A file that does not exist yet passes as long as its directory can be stat'ed.
  if (StatError(file)) {
    const std::string directory = DirectoryOf(file);
    if (qnh::Error err = StatError(directory)) {
      return qnh::Error::Wrap("directory " + directory + " doesn't exist", err);
    }
  }
  destinations.records.push_back(file);
  destinations.errors.push_back(file);
  return destinations;
}

qnh::Result<Sinks> OpenSinks(const std::vector<std::string>& destinations) {
  Sinks sinks;
  std::vector<qnh::Error> failures;
  for (const std::string& destination : destinations) {
    auto sink = OpenDestination(destination);
    if (!sink.ok()) {
      // Each failure names its destination, and the loop goes on so later destinations are still
      // tried.
      failures.push_back(qnh::Error::Wrap("open sink " + Quote(destination), sink.error()));
      continue;
    }
    sinks.push_back(std::move(sink).value());
  }
  if (!failures.empty()) return qnh::Error::Join(failures, "; ");  // `sinks` closes what opened
  return sinks;
}

}  // namespace qnh::log::detail
