/*
 * Finds the TCP port a process listens on by matching the socket inodes among its open descriptors
 * in /proc/<pid>/fd against the listening rows of its /proc net tables, IPv4 first, then IPv6.
 * WaitListeningPort repeats that search every 10 ms until a port turns up or the time runs out.
 */
#include "support/listening_port.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace qnh::testing {

std::optional<int> ListeningPort(pid_t pid) {
  // Inode numbers are kept as text because the net tables print them as decimal text, so they
  // compare without conversion.
  std::set<std::string> sockets;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  // Passing `ec` means a vanished process or an unreadable directory yields no entries instead of
  // throwing, and the result is then nullopt.
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // A link reads like "socket:[12345]": starting at 8 drops "socket:[", and size - 9 also drops
    // the closing bracket, leaving "12345".
    if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream cols(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      cols >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // State "0A" is TCP_LISTEN in hex. The local column is hex address, colon, hex port:
      // "0100007F:1F90" gives 0x1F90 = 8080, and rfind also finds the port after a tcp6 address.
      if (state == "0A" && sockets.contains(inode)) return std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
    }
  }
  return std::nullopt;
}

std::optional<int> WaitListeningPort(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::optional<int> port;
  // One search runs before the clock is checked, so a zero timeout still looks once.
  while (!(port = ListeningPort(pid)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return port;
}

}  // namespace qnh::testing
