/*
 * Runs the gateway process from its command line to its orderly stop. Flags are parsed first, then
 * the configuration is loaded, and only then are the writer, the string log and the transfer
 * service built, all sharing one GatewayStats. Those feed a gRPC server, an optional metrics HTTP
 * server and an optional name-service announcer, started in that order. The main thread then
 * sleeps in sigwait and, on SIGINT or SIGTERM, takes those parts down in the reverse order, so
 * that in-flight writes get a bounded time to finish.
 */
#include "gateway/gateway.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/net.h"
#include "gateway/announcer.h"
#include "gateway/config.h"
#include "gateway/service.h"
#include "gateway/stats.h"
#include "gateway/string_log.h"
#include "gateway/writer.h"
#include "http/server.h"
#include "log/logger.h"

namespace agent::gateway {
namespace {

constexpr char kVersion[] = "2.4.5";
constexpr char kDefaultConfig[] = "/etc/kestrel3-gateway/gateway.json";

constexpr char kUsage[] =
    "usage: gateway [-t] [-c FILE]\n"
    "  -c FILE  the configuration (default /etc/kestrel3-gateway/gateway.json)\n"
    "  -t       check the configuration and exit\n"
    "  -v       print the version and exit\n";

struct Flags {
  std::string config = kDefaultConfig;
  bool check = false;
  bool version = false;
};

// Later flags override earlier ones. Returns nullopt after printing the usage for any unknown
// flag.
std::optional<Flags> ParseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-t") {
      f.check = true;
    } else if (a == "-v" || a == "--version") {
      f.version = true;
    } else if ((a == "-c" || a == "--config") && i + 1 < argc) {
      f.config = argv[++i];
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      std::fprintf(stderr, "gateway: unknown or incomplete flag \"%s\"\n%s", argv[i], kUsage);
      return std::nullopt;
    }
  }
  return f;
}

// "host:port" or "[v6]:port" split (the configuration has checked the form).
void SplitListen(const std::string& addr, std::string* host, int* port) {
  // The status is ignored and atoi gives 0 for non-numeric text, so the caller sees port 0 in that
  // case.
  std::string port_text;
  (void)common::SplitHostPort(addr, host, &port_text);
  *port = std::atoi(port_text.c_str());
}

// Such a host names no address an agent could dial, so it cannot be announced as it stands.
bool IsWildcard(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "*";
}

// The address agents reach this host by when it listens on every address: the local end of a
// connection to the first ZooKeeper server, the address the name service sees this host at.
std::optional<std::string> RouteAddress(const std::string& zk) {
  // Only the first server of the comma list is dialled, e.g. "zk1,zk2:2181" becomes "zk1:2181".
  std::string first = zk.substr(0, zk.find(','));
  if (first.find(':') == std::string::npos) first += ":2181";
  absl::StatusOr<std::string> local = common::DialLocalAddr(first, std::chrono::seconds(10));
  if (!local.ok()) return std::nullopt;
  std::string host, port;
  if (!common::SplitHostPort(*local, &host, &port).ok()) return std::nullopt;
  return host;
}

int WaitForStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  // sigwait returns non-zero only on error, so it is simply retried. It relies on both signals
  // being blocked in every thread, as BlockStopSignals arranges.
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a closed peer then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

int RunGateway(int argc, char** argv) {
  std::optional<Flags> flags = ParseFlags(argc, argv);
  // Exit status 2 is for bad flags, 1 for a bad configuration or a server that cannot start, and 0
  // otherwise.
  if (!flags) return 2;
  // This is checked before the configuration is read, so "-v" works without one and wins over
  // "-t".
  if (flags->version) {
    std::printf("gateway %s\n", kVersion);
    return 0;
  }
  auto logger = log::Logger::New(2, "", log::kStdFlags);
  logger->SetOutputLevel(log::kLevelInfo);
  log::ReplaceGlogger(logger);

  absl::StatusOr<GatewayConfig> loaded = LoadGatewayConfig(flags->config);
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s\n", std::string(loaded.status().message()).c_str());
    log::ShutdownLogger();
    return 1;
  }
  const GatewayConfig& cfg = *loaded;
  if (flags->check) {
    std::printf("gateway: the configuration %s is fine\n", flags->config.c_str());
    log::ShutdownLogger();
    return 0;
  }

  GatewayStats stats;
  // The service holds these by reference. Declared before it, they are destroyed after it.
  Writer writer(cfg.store, cfg.max_samples_per_write, cfg.max_inflight, stats);
  StringLog strings(cfg.string_log, cfg.string_log_max_bytes);
  TransferService service(cfg, writer, strings, stats);

  // The transfer server. Its threads are bounded: a call beyond them is refused at once by
  // gRPC, as one beyond the write slots is by the service.
  std::string host;
  int want_port = 0;
  SplitListen(cfg.listen, &host, &want_port);
  grpc::ServerBuilder builder;
  int port = 0;
  // gRPC stores the port actually bound here, and leaves it 0 when binding fails.
  builder.AddListeningPort(cfg.listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  builder.SetMaxReceiveMessageSize(static_cast<int>(cfg.max_message_bytes));
  grpc::ResourceQuota quota("gateway");
  // The thread cap grows with the write slots, e.g. max_inflight 16 gives 16*2+8 = 40 threads.
  quota.SetMaxThreads(static_cast<int>(cfg.max_inflight) * 2 + 8);
  builder.SetResourceQuota(quota);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    std::fprintf(stderr, "gateway: cannot listen on %s\n", cfg.listen.c_str());
    log::ShutdownLogger();
    return 1;
  }
  log::INFOF("[gateway] %s serving transfer calls on %s:%d, writing to %s", kVersion, host, port,
             cfg.store.url);

  // Our own metrics.
  common::RealClock clock;
  std::unique_ptr<http::HttpServer> metrics_http;
  if (!cfg.metrics_listen.empty()) {
    std::string mhost;
    int mport = 0;
    SplitListen(cfg.metrics_listen, &mhost, &mport);
    http::Limits limits;
    // Only GET and HEAD are served, so no request body is accepted.
    limits.max_body_bytes = 0;
    limits.max_connections = 64;
    limits.max_workers = 2;
    metrics_http =
        std::make_unique<http::HttpServer>(clock, limits, [&stats](const http::Request& head) {
          http::Plan plan;
          if (head.path != "/metrics" || (head.method != "GET" && head.method != "HEAD")) {
            plan.reject = http::NotFoundReply();
            return plan;
          }
          plan.handler = [&stats](const http::Request&) {
            http::Reply r = http::TextReply(200, stats.Render());
            r.content_type = "text/plain; version=0.0.4; charset=utf-8";
            return r;
          };
          return plan;
        });
    absl::Status st = metrics_http->Bind(mhost, mport);
    // Start runs only after a successful Bind, so st holds the first failure.
    if (st.ok()) st = metrics_http->Start();
    if (!st.ok()) {
      std::fprintf(stderr, "gateway: metrics: %s\n", std::string(st.message()).c_str());
      // The transfer server has already started and is shut down before leaving.
      server->Shutdown();
      log::ShutdownLogger();
      return 1;
    }
    log::INFOF("[gateway] metrics on http://%s/metrics", cfg.metrics_listen);
  }

  // The name service entry, once calls can be served.
  std::unique_ptr<Announcer> announcer;
  if (!cfg.zk.empty()) {
    std::string ip = host;
    // A wildcard listen address is swapped for the local address of the route to ZooKeeper.
    if (IsWildcard(host)) {
      std::optional<std::string> route = RouteAddress(cfg.zk);
      if (!route) {
        std::fprintf(stderr, "gateway: cannot tell this host's address from the route to %s\n",
                     cfg.zk.c_str());
        server->Shutdown();
        log::ShutdownLogger();
        return 1;
      }
      ip = *route;
    }
    announcer = std::make_unique<Announcer>(cfg.zk, cfg.ns, ip, static_cast<uint32_t>(port));
    // A failed announcement only logs a warning; the gateway keeps serving without it.
    if (absl::Status st = announcer->Start(); !st.ok()) {
      log::WARNF("[gateway] %s", std::string(st.message()));
    }
  }

  // This blocks the main thread until SIGINT or SIGTERM arrives.
  const int sig = WaitForStopSignal();
  log::INFOF("[gateway] %s: stopping", sig == SIGINT ? "interrupt" : "terminated");
  // Leave the name service first, so agents turn to the other gateways; then take no new calls,
  // let the writes in flight end within the drain bound, and fail what remains (the agents keep
  // it in their spools).
  if (announcer) announcer->Stop();
  service.Stop();
  writer.Stop();
  const auto drain_end = std::chrono::steady_clock::now() + cfg.drain;
  // The writer is polled every 20 ms until nothing is in flight or cfg.drain has elapsed.
  while (writer.InFlight() > 0 && std::chrono::steady_clock::now() < drain_end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (writer.InFlight() > 0) {
    log::WARNF("[gateway] %d writes still running after %ds; failing them", writer.InFlight(),
               cfg.drain.count());
    // Writes still running after the drain are cut short.
    writer.Abort();
  }
  // The writes have ended by now, so waiting calls can return; gRPC is given 2 more seconds.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  if (metrics_http) metrics_http->Stop();
  log::INFO("[gateway] stopped");
  log::ShutdownLogger();
  return 0;
}

}  // namespace agent::gateway
