// Pools of RPC connections to the transfer and heartbeat servers, keyed by server address.
// A connection is idle in exactly one list of its pool or held by exactly one caller. The pool's
// lock is never held while dialling, closing or calling.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "common/clock.h"
#include "discovery/name_service.h"

namespace grpc {
class Channel;
}

namespace agent::delivery {

enum class ConnState { kIdle, kConnecting, kReady, kTransientFailure, kShutdown };
// "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN".
std::string_view ConnStateText(ConnState s);

class GrpcCache;

class GrpcConn {
 public:
  GrpcConn(std::shared_ptr<grpc::Channel> c, std::string addr, int64_t time_stamp, GrpcCache* cache)
      : C(std::move(c)), addr(std::move(addr)), timeStamp(time_stamp), gCache(cache) {}

  // The state as the RPC client reports it, without asking it to connect.
  ConnState State() const;
  // Unusable connections (TRANSIENT_FAILURE or SHUTDOWN) are closed rather than pooled.
  bool Usable() const;
  // Hands the connection back after a call: to its pool, or closed when unusable.
  static void Close(std::unique_ptr<GrpcConn> conn);

  std::shared_ptr<grpc::Channel> C;
  const std::string addr;
  int64_t timeStamp;
  GrpcCache* const gCache;
  common::MonoTime idleSince{};  // when it last went back to its pool
};

struct PooledConn {
  std::unique_ptr<GrpcConn> conn;
  bool created = false;     // a new connection was dialled: the caller counts it
  std::string pooled_addr;  // the address of a connection taken from the pool; empty if dialled
};

// Every address of a name-service short name, as "ip:port" texts.
absl::StatusOr<std::set<std::string>> GetAllServiceAddr(discovery::NameService& ns,
                                                        const std::string& short_name);

// Where a pool learns the addresses of a short name (GetAllServiceAddr in the agent).
using ServiceAddrs = std::function<absl::StatusOr<std::set<std::string>>(const std::string&)>;

class GrpcCache {
 public:
  GrpcCache(common::Clock& clock, ServiceAddrs service_addrs);
  ~GrpcCache();

  // A connection for a transfer call: any pooled one (possibly to another server: the caller
  // sends to `pooled_addr`), else a new one to `addr`.
  absl::StatusOr<PooledConn> GetOneConn(const std::string& addr);
  // A connection to the heartbeat server that the hash ring picks for `ip`.
  absl::StatusOr<PooledConn> GetOneHbsConn(const std::string& ip);
  void RestoreConn(std::unique_ptr<GrpcConn> conn, const std::string& addr);
  void ClearConn(const std::vector<std::string>& addrs);
  // The sweeper task: every 1800 seconds drops the entries of servers `short_name` no longer
  // lists, and closes pooled connections unused for kIdleClose. Returns when `stop` is requested.
  void ClearExpireConns(const std::string& short_name, std::stop_token stop);
  // A connection unused this long is closed. Once none is open the RPC library winds down its
  // threads, whose timers otherwise wake several times a second; the next call dials again.
  static constexpr std::chrono::seconds kIdleClose{15};
  // Closes the pooled connections idle for kIdleClose or longer and returns when the next of the
  // rest will be (MonoTime::max() when none is pooled).
  common::MonoTime CloseIdle();
  void mallocGrpcCache(const std::string& addr);
  std::map<std::string, int64_t> GetConnNums() const;
  std::map<std::string, std::vector<std::string>> GetConnInfo() const;

  // Opens a connection without waiting for it to be established: it fails only for an address
  // that cannot be used at all. No transport security, no proxy.
  absl::StatusOr<std::unique_ptr<GrpcConn>> Dial(const std::string& addr);

 private:
  // Closes a connection taken from the pool that turned out unusable.
  static void Discard(std::unique_ptr<GrpcConn> conn, const char* who);
  // Drops the entries of servers `short_name` no longer lists.
  void DropExpired(const std::string& short_name);
  size_t PooledLocked() const;

  common::Clock& clock_;
  ServiceAddrs service_addrs_;
  mutable std::shared_mutex mu;
  std::map<std::string, std::deque<std::unique_ptr<GrpcConn>>> grpcCache;
  // The sweeper while it sleeps: woken when a connection comes back to an empty pool.
  std::stop_source* wake_ = nullptr;
};

}  // namespace agent::delivery
