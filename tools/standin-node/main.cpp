// qnh-standin-node: the node's components in one process, for trying the
// daemon out and for its end-to-end tests and benchmarks.
//
//   qnh-standin-node --dir DIR
//
// Writes DIR/node.yaml (the configuration sections that point the daemon
// at this node) and prints "stand-in node ready". Then it takes commands,
// one per line, "<component> <mode>", from the FIFO DIR/control, and
// answers each with "applied <component> <mode>" or "error: ..." on standard
// output. It stops on SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "base/file_descriptor.h"
#include "standin_node.h"

namespace {

void Say(const std::string& line) {
  // Whoever reads the answers has gone when this fails: nobody to tell.
  (void)qnh::WriteAll(STDOUT_FILENO, line + "\n");
}

// Reads commands from the control FIFO for as long as the process lives.
void ServeControl(qnh::standin::StandinNode& node, const std::string& fifo) {
  // Opened for reading and writing, so that the FIFO never reports end of
  // input between two writers.
  FILE* in = std::fopen(fifo.c_str(), "r+");
  if (in == nullptr) return Say("error: cannot open " + fifo);
  char buf[256];
  while (std::fgets(buf, sizeof buf, in) != nullptr) {
    std::istringstream words(buf);
    std::string component, mode;
    words >> component >> mode;
    if (component.empty()) continue;
    qnh::Error err = node.Switch(component, mode);
    Say(err ? "error: " + err.text() : "applied " + component + " " + mode);
  }
}

// Ends the process on SIGINT or SIGTERM, without unwinding: the control
// thread may be switching a component at that moment.
[[noreturn]] void WaitForStopSignal(const sigset_t& stop) {
  int signo = 0;
  sigwait(&stop, &signo);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  CLI::App app{"The node's components in one process", "qnh-standin-node"};
  app.add_option("--dir", dir, "folder for node.yaml, the control FIFO, the socket and the certificate")
      ->required();
  CLI11_PARSE(app, argc, argv);

  // Signals are taken by sigwait alone; every thread inherits this mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto node = qnh::standin::StandinNode::Start(dir);
  if (!node.ok()) {
    std::fprintf(stderr, "qnh-standin-node: %s\n", node.error().text().c_str());
    return 1;
  }
  std::string fifo = dir + "/control";
  ::unlink(fifo.c_str());
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    std::perror("mkfifo");
    return 1;
  }
  std::ofstream(dir + "/node.yaml") << node.value()->ConfigYaml();
  std::thread(ServeControl, std::ref(*node.value()), fifo).detach();
  Say("stand-in node ready");
  WaitForStopSignal(stop);
}
