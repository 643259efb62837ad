#include "service/start_server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "config/config.h"
#include "protocol/binding.h"
#include "service/connection_budget.h"
#include "service/event_fd.h"
#include "service/listener.h"
#include "service/memory_guard.h"
#include "service/quor_node_health_server.h"
#include "service/server_limits.h"
#include "service/start_thread.h"
#include "service/stop_watchdog.h"

namespace qnh::service {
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

// Everything one run of the server owns; members end in reverse order, the
// gRPC server before the service object it calls. What the stop needs, its
// thread and descriptors included, is made at start: a stop must succeed
// with the descriptor table full and no thread to spare.
struct ServerRun {
  // The start error's, the three of the stop's and the memory guard's.
  static constexpr size_t kEventCount = 5;

  ServerRun(const log::Logger& logger, std::vector<EventFd> events, StopWatchdog watchdog, ConnectionLimits limits)
      : watchdog(std::move(watchdog)),
        connections(std::make_unique<ConnectionBudget>(logger, limits)),
        start_err(std::move(events[0])),
        stop_serving(std::move(events[1])),
        stop_requested(std::move(events[2])),
        stopped(std::move(events[3])),
        memory_guard(std::make_unique<MemoryGuard>(logger, *connections, std::move(events[4]))) {}

  StopWatchdog watchdog;
  // Outlives the server, whose calls tell it when they end.
  std::unique_ptr<ConnectionBudget> connections;
  std::unique_ptr<QuorNodeHealthServer> service;
  std::unique_ptr<protocol::UnknownMethods> unknown_methods = std::make_unique<protocol::UnknownMethods>(
      std::vector<std::string_view>{"grpc.health.v1.Health", protocol::kNodeHealthService});
  std::unique_ptr<ConnectionAcceptor> acceptor;
  std::unique_ptr<grpc::Server> server;
  StartErrorQueue start_err;
  EventFd stop_serving;
  EventFd stop_requested;
  EventFd stopped;  // raised once the graceful stop has finished
  std::unique_ptr<MemoryGuard> memory_guard;
  std::thread stopper;
  std::thread serving;
};

// The connection limits for the descriptor limit the process has now.
ConnectionLimits LimitsNow() {
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  return DeriveConnectionLimits(nofile.rlim_cur, config::Config->Server.MaxConcurrentReports);
}

Result<std::unique_ptr<ServerRun>> NewServerRun(const log::Logger& logger) {
  Result<std::vector<EventFd>> events = EventFd::CreateMany(ServerRun::kEventCount);
  if (!events.ok()) return events.error();
  Result<StopWatchdog> watchdog = StopWatchdog::Start();
  if (!watchdog.ok()) return watchdog.error();
  auto run = std::make_unique<ServerRun>(logger, std::move(events).value(), std::move(watchdog).value(), LimitsNow());
  if (Error err = run->memory_guard->Start()) return err;
  return run;
}

// The server with both services, taking connections from our own listener.
void BuildServer(const log::Logger& logger, ServerRun& run) {
  run.service = NewQuorNodeHealthServer(logger);
  grpc::ServerBuilder builder;
  ApplyServerLimits(builder);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(CallCounter(*run.connections));
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  builder.RegisterService(run.service->HealthService());
  builder.RegisterService(run.service->NodeHealthService());
  builder.RegisterCallbackGenericService(run.unknown_methods.get());
  run.acceptor = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
      grpc::InsecureServerCredentials());
  run.server = builder.BuildAndStart();
}

// The serving task: listens on the configured address and hands every
// connection to the gRPC server until the stop.
void Serve(const log::Logger& logger, ServerRun& run) {
  const config::ServerConfig& cfg = config::Config->Server;
  const std::string addr = fmt::format("{}:{}", cfg.IP, cfg.Port);
  Error served;
  {
    Result<Listener> listener = Listener::Listen(cfg.Protocol, addr);
    if (!listener.ok()) {
      logger.Error("failed to listen", log::NamedError(listener.error()));
      run.start_err.Send(Error::Wrap("failed to listen", listener.error()));
      return;
    }
    logger.Info(fmt::format("starting GRPC-server at {}", addr));
    served = listener.value().Serve(run.stop_serving, [&run, listener_fd = listener.value().fd()](int fd) {
      if (!run.connections->Admit(fd)) {
        ::close(fd);
        return;
      }
      ConnectionAcceptor::NewConnectionParameters conn;
      conn.listener_fd = listener_fd;
      conn.fd = fd;
      run.acceptor->HandleNewConnection(&conn);
    });
  }  // the listener closes here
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
  if (run.serving.joinable()) run.serving.join();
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

// Starts the stop task, then the serving task; the error of the first that
// cannot start.
Error StartTasks(const log::Logger& logger, ServerRun& run) {
  if (!run.server) return Error::New("the gRPC server could not be built");
  Result<std::thread> stopper = StartThread([&run] { StopWhenAsked(run); });
  if (!stopper.ok()) return stopper.error();
  run.stopper = std::move(stopper).value();
  Result<std::thread> serving = StartThread([&logger, &run] { Serve(logger, run); });
  if (!serving.ok()) return serving.error();
  run.serving = std::move(serving).value();
  return {};
}

}  // namespace

Error StartServer(const log::Logger& logger, SignalQueue& interrupt, std::chrono::milliseconds stop_bound) {
  if (Error err = config::CheckConfig()) return err;
  Result<std::unique_ptr<ServerRun>> made = NewServerRun(logger);
  if (!made.ok()) return StartError(logger, made.error());
  std::unique_ptr<ServerRun> run = std::move(made).value();
  BuildServer(logger, *run);
  logger.Debug("wait for interrupt");
  SignalWatch watch(interrupt);
  if (Error err = StartTasks(logger, *run)) run->start_err.Send(err);
  // Both ready at once: the start error wins, as serving has ended anyway.
  if (WaitForAny({run->start_err.fd(), interrupt.fd()}) == 0) return FailedStart(logger, std::move(run), stop_bound);
  logger.Debug("got a signal", log::Stringer("sig", interrupt.TryTake()));
  return Stop(logger, std::move(run), stop_bound);
}

}  // namespace qnh::service
