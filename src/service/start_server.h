// The gRPC server from start to stop.
//
// `StartServer` serves the standard health service and the node health
// service on the configured address until SIGINT or SIGTERM, then stops
// gracefully: no new calls, calls in progress run to their end, and every
// connection is closed as soon as it has no call in flight (with nothing
// in flight the stop takes well under a second, idle and half-open
// connections or not). The whole stop, the process's teardown after
// `StartServer` returns included, takes at most the stop bound (30 s): one
// second before its end the server is stopped by force and the process
// ends with status 0 without waiting for calls still at work, and at its
// end a watchdog made at start ends the process whatever holds it. A
// server whose listener fails stops the same way, before it returns the
// error (status 1 if forced).
//
// Connections draw on the connection budget (connection_budget.h), sized
// at start from the descriptor limit then in force: the report ports on one
// share, the health listener and the metrics endpoint on shares of their own.
//
// Listeners. server.port speaks plaintext, or TLS when server.tls is set
// without a port of its own; with tls.port, TLS listens there beside the
// plaintext port (tls_credentials.h). server.health_port, when set, is a
// plaintext listener whose own gRPC server answers grpc.health.v1 only;
// both servers share the memory quota (server_limits.h) and the memory
// guard. server.max_connection_age, when set, closes each connection of
// the report server after that age, its calls given the longest report
// round to finish. A start that serves first removes the TLS copies
// earlier versions left (tls_credentials.h).
//
// The service manager. Once every listener is bound and its serving
// thread started, the run tells the service manager READY=1 with a status
// line ("serving plaintext on port 63203, metrics on 127.0.0.1:63205"), and
// STOPPING=1 ("stopping") when a stop on a signal begins (notifier.h).
// When the manager's watchdog watches, the main loop pings it at the
// interval it asks for, but only while the run is sound: no report round
// has run longer than its probes' own limits allow (report::LongestRound)
// plus kHungRoundMargin. A round past that is a hang, not a slow
// component: without pings the manager ends and restarts the daemon.
//
// SIGHUP. The main loop takes each hangup (signal_queue.h) and reopens the
// log file, with the info record "log file reopened" {file}, or the error
// record "log file not reopened" {error} when the old file stays; without
// a log file it does nothing.
//
// Threads. The main thread runs the command and, inside `StartServer`,
// binds the listeners, then waits for a signal, a start error, a SIGHUP or
// the watchdog's interval, then for the stop. A serving thread per
// listener accepts its connections and hands them to gRPC. gRPC's
// own threads run its event loop and answer Check and Watch at once. Each
// GetHealthReport runs its probes on a report thread, handed out by the
// report queue (report_queue.h), at most N at once, so no gRPC thread
// waits on a probe. The stopper thread, made at start, shuts the server
// down when asked. The memory guard's thread (memory_guard.h) sweeps the
// connection budget, watches the heap and cuts off a connection that
// floods it. The stop watchdog's thread waits for the stop. A thread that
// cannot be started fails the start. The process's settings (signals, allocator, library logging
// and initialisation) are made by the command before `StartServer`.
//
// Records, in the order they can appear: with TLS or the health listener,
// info "GRPC-server speaks <mode> on port <p>, ..."; debug "wait for
// interrupt"; info "starting GRPC-server at <addr>" (the configured text of
// server.port); debug "got a
// signal" {sig}; debug "GRPC-server has been stopped" or "force stop
// GRPC-server"; on failure error "failed to listen" or "failed to serve",
// then error "error starting GRPC-server", each with the error field.
// Error "failed to notify the service manager" {error} when a notification
// does not go; error "report round hung: no more watchdog pings" {running,
// limit} when the pings stop.
#pragma once

#include <chrono>

#include "base/error.h"
#include <optional>

#include "base/process/signal_queue.h"
#include "log/logger.h"
#include "metrics/registry.h"
#include "service/connection_budget.h"
#include "service/notifier.h"

namespace qnh::service {

// What a report round may take beyond its probes' own limits before the
// watchdog counts it as hung: the work outside the probes (assembling the
// answer, writing records) takes milliseconds, so 10 s also covers a node
// so loaded that a thread waits seconds for a processor.
inline constexpr std::chrono::seconds kHungRoundMargin{10};

// The watchdog's rule: true when the oldest report round running, begun at
// `oldest_round_start` (nullopt: none runs), has run longer than `bound`
// at `now`.
bool ReportRoundHung(std::chrono::steady_clock::time_point now,
                     std::optional<std::chrono::steady_clock::time_point> oldest_round_start,
                     std::chrono::steady_clock::duration bound);

// Blocks for the whole time the server runs. Returns success after a stop
// on a signal; errGlobalConfig unchanged when no configuration is loaded;
// "error starting GRPC-server: <cause>" when listening or serving fails,
// the TLS files do not pass, or the run's eventfds or threads cannot be made.
// SIGINT and SIGTERM go into `interrupt` only while it runs. `notifier`
// tells the service manager (a NullNotifier when there is none); `running`
// holds the run's connection budget while it runs; `figures` counts what the
// server does (null where the metrics are off). `stop_bound`
// is the bound on the stop; only tests shorten it.
inline constexpr std::chrono::milliseconds kStopBound{std::chrono::seconds(30)};
Error StartServer(const log::Logger& logger, process::SignalQueue& interrupt, Notifier& notifier,
                  RunningBudget& running, metrics::Registry* figures,
                  std::chrono::milliseconds stop_bound = kStopBound);

}  // namespace qnh::service
