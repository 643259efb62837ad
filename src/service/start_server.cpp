#include "service/start_server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "base/net/event_fd.h"
#include "base/net/listener.h"
#include "base/process/start_thread.h"
#include "config/config.h"
#include "protocol/binding.h"
#include "report/components.h"
#include "service/call_metrics.h"
#include "service/connection_budget.h"
#include "service/memory_guard.h"
#include "service/quor_node_health_server.h"
#include "service/server_limits.h"
#include "service/startup_pages.h"
#include "service/stop_watchdog.h"
#include "service/tls_credentials.h"

namespace qnh::service {

using net::EventFd;
using net::Listener;
using net::WaitForAny;
using process::HangupFd;
using process::SignalQueue;
using process::SignalWatch;
using process::StartThread;
using process::TakeHangup;

namespace {

using Clock = std::chrono::steady_clock;

// The end of the stop bound kept for the forced stop and the process's
// teardown (calls in progress get the rest), and the part of it before
// the watchdog ends the process: the exit itself takes a few milliseconds.
constexpr std::chrono::milliseconds kForcedStopShare{1000};
constexpr std::chrono::milliseconds kWatchdogShare{250};
// How often the stop looks for connections it can close.
constexpr std::chrono::milliseconds kStopTick{100};

using ConnectionAcceptor = grpc::experimental::ExternalConnectionAcceptor;

constexpr std::string_view kHealthService = "grpc.health.v1.Health";

// The serving task's start error: room for one, so sending never waits.
class StartErrorQueue {
 public:
  explicit StartErrorQueue(EventFd ready) : ready_(std::move(ready)) {}
  void Send(Error err) {
    {
      std::lock_guard lock(mu_);
      err_ = std::move(err);
    }
    ready_.Raise();
  }
  Error Receive() {
    std::lock_guard lock(mu_);
    return err_;
  }
  int fd() const { return ready_.fd(); }

 private:
  std::mutex mu_;
  Error err_;
  EventFd ready_;
};

// One listening socket of the run: where, what it speaks, the socket once
// bound, and the acceptor that hands its connections to a server once built.
struct ListeningPort {
  enum class Speaks { kReportsPlaintext, kReportsTLS, kHealthOnly };
  std::string addr;
  Speaks speaks = Speaks::kReportsPlaintext;
  bool announced = false;  // the report port: "starting GRPC-server at <addr>"
  Share share = Share::kReport;  // of the connection budget
  std::optional<Listener> listener;  // bound at start, closed by its serving task at the stop
  ConnectionAcceptor* acceptor = nullptr;
};

// Everything one run of the server owns; members end in reverse order, the
// gRPC server before the service object it calls. What the stop needs, its
// thread and descriptors included, is made at start: a stop must succeed
// with the descriptor table full and no thread to spare.
struct ServerRun {
  // The run's wake-ups, made together at start: where each one sits in the
  // list EventFd::CreateMany gives.
  enum Event : size_t { kStartError, kStopServing, kStopRequested, kStopped, kMemoryGuardStop, kEventCount };

  ServerRun(const log::Logger& logger, std::vector<EventFd> events, StopWatchdog watchdog, ConnectionShares shares,
            metrics::Registry* figures)
      : figures(figures),
        watchdog(std::move(watchdog)),
        connections(std::make_shared<ConnectionBudget>(logger, shares, figures)),
        start_err(std::move(events[kStartError])),
        stop_serving(std::move(events[kStopServing])),
        stop_requested(std::move(events[kStopRequested])),
        stopped(std::move(events[kStopped])),
        memory_guard(std::make_unique<MemoryGuard>(logger, *connections, std::move(events[kMemoryGuardStop]))) {}

  metrics::Registry* const figures;  // null where the metrics are off
  StopWatchdog watchdog;
  // Outlives the server, whose calls tell it when they end; shared with
  // the metrics endpoint's connections (through RunningBudget).
  std::shared_ptr<ConnectionBudget> connections;
  std::unique_ptr<QuorNodeHealthServer> service;
  std::unique_ptr<protocol::UnknownMethods> unknown_methods = std::make_unique<protocol::UnknownMethods>(
      std::vector<std::string_view>{kHealthService, protocol::kNodeHealthService});
  // The health listener's server: grpc.health.v1 only.
  std::unique_ptr<QuorNodeHealthServer> health_service;
  std::unique_ptr<protocol::UnknownMethods> health_unknown_methods =
      std::make_unique<protocol::UnknownMethods>(std::vector<std::string_view>{kHealthService});
  std::unique_ptr<TLSCredentials> tls;
  std::vector<std::unique_ptr<ConnectionAcceptor>> acceptors;
  std::vector<ListeningPort> endpoints;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<grpc::Server> health_server;
  StartErrorQueue start_err;
  EventFd stop_serving;
  EventFd stop_requested;
  EventFd stopped;  // raised once the graceful stop has finished
  std::unique_ptr<MemoryGuard> memory_guard;
  std::thread stopper;
  std::vector<std::thread> serving;  // one per endpoint
};

// The connection limits for the descriptor limit the process has now,
// split between the listeners that are on.
ConnectionShares SharesNow() {
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  const config::AppConfig& cfg = *config::Config;
  return SplitConnectionLimits(DeriveConnectionLimits(nofile.rlim_cur, cfg.Server.MaxConcurrentReports),
                               cfg.Server.HealthPort > 0, !cfg.Metrics.Address.empty());
}

Result<std::unique_ptr<ServerRun>> NewServerRun(const log::Logger& logger, metrics::Registry* figures) {
  Result<std::vector<EventFd>> events = EventFd::CreateMany(ServerRun::kEventCount);
  if (!events.ok()) return events.error();
  Result<StopWatchdog> watchdog = StopWatchdog::Start();
  if (!watchdog.ok()) return watchdog.error();
  auto run = std::make_unique<ServerRun>(logger, std::move(events).value(), std::move(watchdog).value(), SharesNow(),
                                         figures);
  if (Error err = run->memory_guard->Start()) return err;
  return run;
}

// The server limits, and the connection budget's count of each
// connection's calls (and `first`, when given, before it).
void ApplyRunLimits(grpc::ServerBuilder& builder, ServerRun& run,
                    std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> first = nullptr) {
  ApplyServerLimits(builder);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  if (first) interceptors.push_back(std::move(first));
  interceptors.push_back(CallCounter(*run.connections));
  if (run.figures != nullptr) interceptors.push_back(CallMetricsInterceptor(*run.figures));
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
}

// Closes each connection of the report server `age_seconds` after it
// opened (gRPC moves each by up to a tenth either way, so that they do not
// all go at once): a GOAWAY, then calls in progress get a grace of the
// longest report round and a second for the answer before the connection
// goes, so that no report is cut. A client reconnects, and a TLS client
// meets the trust and the certificate in force then.
void ApplyConnectionAge(grpc::ServerBuilder& builder, int64_t age_seconds, std::chrono::milliseconds longest_round) {
  constexpr int64_t kMostMs = std::numeric_limits<int>::max();  // a channel argument is an int
  constexpr std::chrono::milliseconds kAnswerTime{1000};
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS,
                             static_cast<int>(std::min(age_seconds, kMostMs / 1000) * 1000));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS,
                             static_cast<int>(std::min<int64_t>((longest_round + kAnswerTime).count(), kMostMs)));
}

// The listeners of the run, in the order they open: server.port, speaking
// plaintext unless TLS takes it; TLS on tls.port or, without one, on
// server.port itself; the health listener.
void PlanListeningPorts(ServerRun& run) {
  const config::ServerConfig& cfg = config::Config->Server;
  auto add = [&](int64_t port, ListeningPort::Speaks speaks, Share share) {
    run.endpoints.push_back({fmt::format("{}:{}", cfg.IP, port), speaks, port == cfg.Port, share, {}, nullptr});
  };
  const bool tls_port_of_its_own = cfg.TLS && cfg.TLS->Port > 0;
  if (!cfg.TLS || tls_port_of_its_own) add(cfg.Port, ListeningPort::Speaks::kReportsPlaintext, Share::kReport);
  if (cfg.TLS) add(tls_port_of_its_own ? cfg.TLS->Port : cfg.Port, ListeningPort::Speaks::kReportsTLS, Share::kReport);
  if (cfg.HealthPort > 0) add(cfg.HealthPort, ListeningPort::Speaks::kHealthOnly, Share::kHealth);
}

// Gives every endpoint that speaks one of `speaks` an acceptor of
// `builder`'s server.
void AcceptFor(grpc::ServerBuilder& builder, ServerRun& run, std::initializer_list<ListeningPort::Speaks> speaks) {
  for (ListeningPort& endpoint : run.endpoints) {
    if (std::find(speaks.begin(), speaks.end(), endpoint.speaks) == speaks.end()) continue;
    const std::shared_ptr<grpc::ServerCredentials> credentials =
        endpoint.speaks == ListeningPort::Speaks::kReportsTLS ? run.tls->credentials() : grpc::InsecureServerCredentials();
    run.acceptors.push_back(builder.experimental().AddExternalConnectionAcceptor(
        grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, credentials));
    endpoint.acceptor = run.acceptors.back().get();
  }
}

// The report server with both services, for the plaintext and TLS endpoints.
void BuildReportServer(const log::Logger& logger, ServerRun& run) {
  const config::ServerConfig& cfg = config::Config->Server;
  run.service = NewQuorNodeHealthServer(logger, run.figures);
  grpc::ServerBuilder builder;
  ApplyRunLimits(builder, run, run.tls ? run.tls->PeerRecorder() : nullptr);
  if (cfg.MaxConnectionAge > 0) ApplyConnectionAge(builder, cfg.MaxConnectionAge, report::LongestRound(*config::Config));
  builder.RegisterService(run.service->HealthService());
  builder.RegisterService(run.service->NodeHealthService());
  builder.RegisterCallbackGenericService(run.unknown_methods.get());
  AcceptFor(builder, run, {ListeningPort::Speaks::kReportsPlaintext, ListeningPort::Speaks::kReportsTLS});
  run.server = builder.BuildAndStart();
}

// The health listener's server, for probes that cannot speak TLS: the
// report server's limits and memory guard, grpc.health.v1 only.
void BuildHealthServer(const log::Logger& logger, ServerRun& run) {
  run.health_service = NewQuorNodeHealthServer(logger, run.figures);
  grpc::ServerBuilder builder;
  ApplyRunLimits(builder, run);
  builder.RegisterService(run.health_service->HealthService());
  builder.RegisterCallbackGenericService(run.health_unknown_methods.get());
  AcceptFor(builder, run, {ListeningPort::Speaks::kHealthOnly});
  run.health_server = builder.BuildAndStart();
}

// With TLS on, checks the files and makes the credentials (tls_credentials.h):
// fails when the files do not pass.
Error MakeCredentials(const log::Logger& logger, ServerRun& run) {
  const config::ServerConfig& cfg = config::Config->Server;
  if (!cfg.TLS) return Error();
  Result<std::unique_ptr<TLSCredentials>> tls = TLSCredentials::Start(
      logger, *cfg.TLS, [budget = run.connections](std::string_view peer) { budget->CloseOnceIdle(peer); },
      run.figures);
  if (!tls.ok()) return tls.error();
  run.tls = std::move(tls).value();
  return Error();
}

// The servers; fails when one cannot be built.
Error BuildServers(const log::Logger& logger, ServerRun& run) {
  BuildReportServer(logger, run);
  const bool health = config::Config->Server.HealthPort > 0;
  if (health) BuildHealthServer(logger, run);
  if (!run.server || (health && !run.health_server)) return Error::New("the gRPC server could not be built");
  return Error();
}

// What listens where, as in "mutual TLS (2 allowed clients) on port 63204",
// "plaintext on port 63203", "grpc.health.v1 only on port 63205".
std::vector<std::string> ListenerParts(const config::ServerConfig& cfg) {
  std::vector<std::string> parts;
  if (cfg.TLS) {
    std::string mode = cfg.TLS->ClientCAFile.empty()           ? "TLS"
                       : cfg.TLS->AllowedClients.empty()       ? "mutual TLS (any client the CA vouches for)"
                                                               : fmt::format("mutual TLS ({} allowed clients)",
                                                                             cfg.TLS->AllowedClients.size());
    parts.push_back(fmt::format("{} on port {}", mode, cfg.TLS->Port > 0 ? cfg.TLS->Port : cfg.Port));
  }
  if (!cfg.TLS || cfg.TLS->Port > 0) parts.push_back(fmt::format("plaintext on port {}", cfg.Port));
  if (cfg.HealthPort > 0) parts.push_back(fmt::format("grpc.health.v1 only on port {}", cfg.HealthPort));
  return parts;
}

// The record of what listens where, when TLS or the health listener is on:
// "GRPC-server speaks mutual TLS (2 allowed clients) on port 63204,
// plaintext on port 63203, grpc.health.v1 only on port 63205".
std::string ListenersText(const config::ServerConfig& cfg) {
  return fmt::format("GRPC-server speaks {}", fmt::join(ListenerParts(cfg), ", "));
}

// The service manager's status line once every listener serves: "serving
// plaintext on port 63203, metrics on 127.0.0.1:63205".
std::string ServingStatus(const config::AppConfig& cfg) {
  std::vector<std::string> parts = ListenerParts(cfg.Server);
  if (!cfg.Metrics.Address.empty()) parts.push_back("metrics on " + cfg.Metrics.Address);
  return fmt::format("serving {}", fmt::join(parts, ", "));
}

// Opens every endpoint's listening socket, in order, so that all of them
// accept before the service manager hears that the daemon is ready; the
// first failure.
Error ListenAll(const log::Logger& logger, ServerRun& run) {
  const config::ServerConfig& cfg = config::Config->Server;
  for (ListeningPort& endpoint : run.endpoints) {
    Result<Listener> listener = Listener::Listen(cfg.Protocol, endpoint.addr);
    if (!listener.ok()) {
      logger.Error("failed to listen", log::NamedError(listener.error()));
      return Error::Wrap("failed to listen", listener.error());
    }
    if (endpoint.announced) logger.Info(fmt::format("starting GRPC-server at {}", endpoint.addr));
    endpoint.listener.emplace(std::move(listener).value());
  }
  return {};
}

// A serving task: hands every connection of one endpoint's listener to
// its server until the stop.
void AcceptConnections(const log::Logger& logger, ServerRun& run, ListeningPort& endpoint) {
  const int listener_fd = endpoint.listener->fd();
  Error served = endpoint.listener->AcceptUntil(run.stop_serving, [&run, &endpoint, listener_fd](int fd) {
    if (!run.connections->Admit(fd, endpoint.share)) {
      ::close(fd);
      return;
    }
    ConnectionAcceptor::NewConnectionParameters conn;
    conn.listener_fd = listener_fd;
    conn.fd = fd;
    endpoint.acceptor->HandleNewConnection(&conn);
  });
  endpoint.listener.reset();  // closed: later connections are refused
  if (served) {
    logger.Error("failed to serve", log::NamedError(served));
    run.start_err.Send(served);
  }
}

// Says why the server did not start, and returns it.
Error StartError(const log::Logger& logger, const Error& cause) {
  logger.Error("error starting GRPC-server", log::NamedError(cause));
  return Error::Wrap("error starting GRPC-server", cause);
}

[[noreturn]] void ForceStop(const log::Logger& logger, ServerRun& run, int status) {
  logger.Debug("force stop GRPC-server");
  // Cancels every call and closes every connection: clients see their calls fail.
  grpc_server_cancel_all_calls(run.server->c_server());
  if (run.health_server) grpc_server_cancel_all_calls(run.health_server->c_server());
  // Calls still at work keep running on their threads with pointers into
  // the server and the service object, and the stop task still waits for
  // them. Destroying those objects, or running the exit handlers of the
  // process's libraries, under them could crash; the process ends here
  // instead, without them.
  ::_exit(status);
}

// The stop task, started with the server: once asked, it stops the server
// gracefully and says when it is done.
void StopWhenAsked(ServerRun& run) {
  WaitForAny({run.stop_requested.fd()});
  run.stop_serving.Raise();
  run.server->Shutdown();  // no new calls; waits for the calls in progress
  // Probes of the daemon's health get answers while reports finish.
  if (run.health_server) run.health_server->Shutdown();
  run.stopped.Raise();
}

// Waits for the graceful stop until `deadline`; meanwhile closes every
// connection as soon as it has no call in flight, so that idle clients,
// and clients that ignore the GOAWAY, do not hold the stop. True when the
// stop finished.
bool AwaitGracefulStop(ServerRun& run, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // The first tick gives the server's GOAWAY time to go out.
    if (WaitForAny({run.stopped.fd()}, std::min(left, kStopTick))) return true;
    run.connections->CloseUnused();
  }
}

// Stops the server gracefully and joins the run's threads, so that the run
// can end. Near the end of `bound` it stops the server by force and ends the
// process with `forced_status`; at the end of it, the watchdog does, the
// library's teardown included.
void StopGracefully(const log::Logger& logger, ServerRun& run, std::chrono::milliseconds bound, int forced_status) {
  const Clock::time_point end = Clock::now() + bound;
  run.watchdog.Arm(end - std::min(kWatchdogShare, bound / 4), forced_status);
  if (run.stopper.joinable()) {
    run.stop_requested.Raise();
    if (!AwaitGracefulStop(run, end - std::min(kForcedStopShare, bound / 2))) {
      ForceStop(logger, run, forced_status);
    }
    run.stopper.join();
  }
  for (std::thread& serving : run.serving) serving.join();
}

// Serving has ended. Calls accepted before a serve failure may still be at
// work: they end as in a stop on a signal before the run does, and the
// caller then ends the process with a fatal record (status 1, as a forced
// stop here would).
//
// The run is left as it is, not destroyed: the process ends right after
// with the fatal record, and the gRPC library, short of the threads it
// could not start, may wait for ever in its teardown.
Error FailedStart(const log::Logger& logger, std::unique_ptr<ServerRun> run, std::chrono::milliseconds bound) {
  Error err = StartError(logger, run->start_err.Receive());
  StopGracefully(logger, *run, bound, EXIT_FAILURE);
  (void)run.release();
  return err;
}

// A stop on a signal: status 0, whether graceful or forced.
Error Stop(const log::Logger& logger, std::unique_ptr<ServerRun> run, std::chrono::milliseconds bound) {
  StopGracefully(logger, *run, bound, EXIT_SUCCESS);
  logger.Debug("GRPC-server has been stopped");
  return {};
}

// Starts the stop task and the serving tasks; the error of the first
// that cannot start.
Error StartTasks(const log::Logger& logger, ServerRun& run) {
  Result<std::thread> stopper = StartThread([&run] { StopWhenAsked(run); }, "qnh-stopper");
  if (!stopper.ok()) return stopper.error();
  run.stopper = std::move(stopper).value();
  for (ListeningPort& endpoint : run.endpoints) {
    Result<std::thread> serving = StartThread([&logger, &run, &endpoint] { AcceptConnections(logger, run, endpoint); }, "qnh-serve");
    if (!serving.ok()) return serving.error();
    run.serving.push_back(std::move(serving).value());
  }
  return {};
}

// Sends `message` to the service manager; a failure is an error record.
void Tell(const log::Logger& logger, Notifier& notifier, std::string_view message) {
  if (Error err = notifier.Notify(message)) logger.Error("failed to notify the service manager", log::NamedError(err));
}

// The log file moved away by a rotation: records go to a new one at its
// path. Nothing without a log file.
void ReopenLogFile(const log::Logger& logger) {
  Result<bool> reopened = logger.ReopenFile();
  if (!reopened.ok()) {
    logger.Error("log file not reopened", log::NamedError(reopened.error()));
  } else if (reopened.value()) {
    logger.Info("log file reopened", log::String("file", config::Config->Log.File));
  }
}

// The watchdog's ping when the run is sound: this loop answers (it sends
// the ping), and no report round has run past `hung_bound`. The first
// ping withheld for a hung round says so in an error record.
class WatchdogPings {
 public:
  explicit WatchdogPings(Clock::duration hung_bound) : hung_bound_(hung_bound) {}

  void PingIfSound(const log::Logger& logger, Notifier& notifier, const QuorNodeHealthServer& service) {
    const Clock::time_point now = Clock::now();
    const std::optional<Clock::time_point> oldest = service.OldestReportRound();
    if (!ReportRoundHung(now, oldest, hung_bound_)) {
      withheld_ = false;
      Tell(logger, notifier, kWatchdogMessage);
      return;
    }
    if (std::exchange(withheld_, true)) return;
    logger.Error("report round hung: no more watchdog pings",
                 log::Duration("running", now - *oldest), log::Duration("limit", hung_bound_));
  }

 private:
  const Clock::duration hung_bound_;
  bool withheld_ = false;
};

enum class RunEnd { kStartError, kSignal };

// The run's main loop, from ready until a stop is asked for or serving
// fails: it takes each SIGHUP (a reopen of the log file) and, while the
// service manager's watchdog watches, pings it at its interval when the
// run is sound. Without a watchdog it wakes for nothing else.
RunEnd AwaitEnd(const log::Logger& logger, ServerRun& run, SignalQueue& interrupt, Notifier& notifier) {
  const std::optional<std::chrono::milliseconds> interval = notifier.WatchdogInterval();
  WatchdogPings pings(report::LongestRound(*config::Config) + kHungRoundMargin);
  Clock::time_point next_ping = Clock::now();
  for (;;) {
    std::optional<std::chrono::milliseconds> timeout;
    if (interval) {
      if (Clock::now() >= next_ping) {
        pings.PingIfSound(logger, notifier, *run.service);
        next_ping = Clock::now() + *interval;
      }
      timeout = std::chrono::ceil<std::chrono::milliseconds>(next_ping - Clock::now());
    }
    // Both ready at once: the start error wins, as serving has ended anyway.
    const std::optional<size_t> woke = WaitForAny({run.start_err.fd(), interrupt.fd(), HangupFd()}, timeout);
    if (woke == 0u) return RunEnd::kStartError;
    if (woke == 1u) return RunEnd::kSignal;
    if (woke == 2u && TakeHangup()) ReopenLogFile(logger);
  }
}

}  // namespace

bool ReportRoundHung(std::chrono::steady_clock::time_point now,
                     std::optional<std::chrono::steady_clock::time_point> oldest_round_start,
                     std::chrono::steady_clock::duration bound) {
  return oldest_round_start && now - *oldest_round_start > bound;
}

Error StartServer(const log::Logger& logger, SignalQueue& interrupt, Notifier& notifier,
                  RunningBudget& running, metrics::Registry* figures, std::chrono::milliseconds stop_bound) {
  if (Error err = config::CheckConfig()) return err;
  RemoveLeftCopies(logger);
  Result<std::unique_ptr<ServerRun>> made = NewServerRun(logger, figures);
  if (!made.ok()) return StartError(logger, made.error());
  std::unique_ptr<ServerRun> run = std::move(made).value();
  struct Published {
    RunningBudget& running;
    ~Published() { running.Set(nullptr); }
  } published{running};
  running.Set(run->connections);
  PlanListeningPorts(*run);
  Error err = MakeCredentials(logger, *run);
  const config::ServerConfig& cfg = config::Config->Server;
  if (!err && (cfg.TLS || cfg.HealthPort > 0)) logger.Info(ListenersText(cfg));
  logger.Debug("wait for interrupt");
  SignalWatch watch(interrupt);
  // Every check and record of the start comes before the ports accept;
  // the first connections wait in the kernel's backlog while the servers
  // are built, and readiness follows once they serve.
  if (!err) err = ListenAll(logger, *run);
  if (!err) err = BuildServers(logger, *run);
  if (!err) err = StartTasks(logger, *run);
  if (err) {
    run->start_err.Send(err);
    return FailedStart(logger, std::move(run), stop_bound);
  }
  Tell(logger, notifier, ReadyMessage(ServingStatus(*config::Config)));
  ReleaseStartUpPages();
  if (AwaitEnd(logger, *run, interrupt, notifier) == RunEnd::kStartError) {
    return FailedStart(logger, std::move(run), stop_bound);
  }
  logger.Debug("got a signal", log::Stringer("sig", interrupt.TryTake()));
  Tell(logger, notifier, StoppingMessage());
  return Stop(logger, std::move(run), stop_bound);
}

}  // namespace qnh::service
