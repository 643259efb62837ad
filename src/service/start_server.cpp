#include "service/start_server.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "config/config.h"
#include "protocol/binding.h"
#include "service/event_fd.h"
#include "service/grpc_library_log.h"
#include "service/listener.h"
#include "service/memory_guard.h"
#include "service/quor_node_health_server.h"
#include "service/server_limits.h"

namespace qnh::service {
namespace {

// How long a graceful stop may take before the server is stopped by force.
constexpr std::chrono::seconds kGracefulStopTimeout{30};

using ConnectionAcceptor = grpc::experimental::ExternalConnectionAcceptor;

// The serving task's start error: room for one, so sending never waits.
class StartErrorQueue {
 public:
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

// A run whose start failed. Calls may still be at work on its threads, so
// it is never destroyed; the process ends right after.
ServerRun* abandoned = nullptr;

// Two malloc arenas for the whole process: gRPC's threads and each report
// call's thread would otherwise get up to eight per core, each keeping its
// memory resident. With two, Check calls run as fast as without a limit;
// with one, they measured slower.
void LimitMallocArenas() { ::mallopt(M_ARENA_MAX, 2); }

// The server with both services, taking connections from our own listener.
void BuildServer(const log::Logger& logger, ServerRun& run) {
  run.service = NewQuorNodeHealthServer(logger);
  run.memory_guard = std::make_unique<MemoryGuard>(logger);
  grpc::ServerBuilder builder;
  ApplyServerLimits(builder);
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
      ConnectionAcceptor::NewConnectionParameters conn;
      conn.listener_fd = listener_fd;
      conn.fd = fd;
      run.memory_guard->Watch(fd);
      run.acceptor->HandleNewConnection(&conn);
    });
  }  // the listener closes here
  if (served) {
    logger.Error("failed to serve", log::NamedError(served));
    run.start_err.Send(served);
  }
}

// Serving has ended. Calls accepted before a serve failure may still be at
// work, so the run stays alive: the caller ends the process with a fatal record.
Error FailedStart(const log::Logger& logger, std::unique_ptr<ServerRun> run) {
  Error err = run->start_err.Receive();
  logger.Error("error starting GRPC-server", log::NamedError(err));
  if (run->serving.joinable()) run->serving.join();
  abandoned = run.release();
  return Error::Wrap("error starting GRPC-server", err);
}

[[noreturn]] void ForceStop(const log::Logger& logger, ServerRun& run) {
  logger.Debug("force stop GRPC-server");
  // Cancels every call and closes every connection: clients see their calls fail.
  grpc_server_cancel_all_calls(run.server->c_server());
  // Calls still at work keep running on their threads with pointers into
  // the server and the service object, and the stop task still waits for
  // them. Destroying those objects, or running the exit handlers of the
  // process's libraries, under them could crash; the process ends here
  // instead, with the status of a stop on a signal.
  ::_exit(EXIT_SUCCESS);
}

// The stop task, started with the server: once asked, it stops the server
// gracefully and says when it is done.
void StopWhenAsked(ServerRun& run) {
  WaitForAny({run.stop_requested.fd()});
  run.stop_serving.Raise();
  run.server->Shutdown();  // no new calls; waits for the calls in progress
  run.stopped.Raise();
}

// Stops the server gracefully, by force after kGracefulStopTimeout.
Error Stop(const log::Logger& logger, std::unique_ptr<ServerRun> run) {
  run->stop_requested.Raise();
  if (!WaitForAny({run->stopped.fd()}, kGracefulStopTimeout)) ForceStop(logger, *run.release());
  logger.Debug("GRPC-server has been stopped");
  run->stopper.join();
  run->serving.join();
  return {};
}

}  // namespace

Error StartServer(const log::Logger& logger, SignalQueue& interrupt) {
  if (Error err = config::CheckConfig()) return err;
  SilenceGrpcLibraryLog();
  TurnOffMutexDeadlockDetection();
  LimitMallocArenas();
  auto run = std::make_unique<ServerRun>();
  BuildServer(logger, *run);
  logger.Debug("wait for interrupt");
  SignalWatch watch(interrupt);
  if (run->server) {
    run->stopper = std::thread(StopWhenAsked, std::ref(*run));
    run->serving = std::thread(Serve, std::cref(logger), std::ref(*run));
  } else {
    run->start_err.Send(Error::New("the gRPC server could not be built"));
  }
  // Both ready at once: the start error wins, as serving has ended anyway.
  if (WaitForAny({run->start_err.fd(), interrupt.fd()}) == 0) return FailedStart(logger, std::move(run));
  logger.Debug("got a signal", log::Stringer("sig", interrupt.TryTake()));
  return Stop(logger, std::move(run));
}

}  // namespace qnh::service
