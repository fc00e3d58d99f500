/*
 * Pools gRPC channels per server address: a map from address to a deque of idle connections under
 * one shared mutex. GetOneConn and GetOneHbsConn pop an idle connection or Dial a new one, and
 * Dial also creates the address's entry. GrpcConn::Close hands a connection back through
 * RestoreConn, which pools it only while that entry exists. ClearExpireConns runs as a sweeper
 * that closes connections idle for kIdleClose and, every 1800 seconds, drops entries of unlisted
 * servers. RestoreConn and the sweeper share wake_ under the mutex, so a return to an empty pool
 * cuts the sweeper's sleep short.
 */
#include "delivery/grpc_cache.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "common/hash_ring.h"
#include "common/local_time.h"
#include "log/logger.h"

namespace agent::delivery {

std::string_view ConnStateText(ConnState s) {
  switch (s) {
    case ConnState::kIdle:
      return "IDLE";
    case ConnState::kConnecting:
      return "CONNECTING";
    case ConnState::kReady:
      return "READY";
    case ConnState::kTransientFailure:
      return "TRANSIENT_FAILURE";
    case ConnState::kShutdown:
      return "SHUTDOWN";
  }
  // Reached only for a value outside the enumerators.
  return "UNKNOWN";
}

// GetState(false) reports the state without starting a connection attempt; a missing channel
// counts as shut down.
ConnState GrpcConn::State() const {
  if (!C) return ConnState::kShutdown;
  switch (C->GetState(false)) {
    case GRPC_CHANNEL_IDLE:
      return ConnState::kIdle;
    case GRPC_CHANNEL_CONNECTING:
      return ConnState::kConnecting;
    case GRPC_CHANNEL_READY:
      return ConnState::kReady;
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return ConnState::kTransientFailure;
    case GRPC_CHANNEL_SHUTDOWN:
      return ConnState::kShutdown;
  }
  // An unknown channel state counts as shut down, so Usable rejects it.
  return ConnState::kShutdown;
}

bool GrpcConn::Usable() const {
  ConnState s = State();
  return s != ConnState::kTransientFailure && s != ConnState::kShutdown;
}

void GrpcConn::Close(std::unique_ptr<GrpcConn> conn) {
  if (!conn) return;
  // Without an owning cache there is nowhere to return the connection, so it is closed like an
  // unusable one.
  if (!conn->Usable() || conn->gCache == nullptr) {
    conn->C.reset();  // the channel closes with its last reference; closing reports no error
    return;
  }
  GrpcCache* cache = conn->gCache;
  // The address is copied first because the parameter may be move-constructed from `conn` before a
  // reference to conn->addr would be read.
  std::string addr = conn->addr;
  cache->RestoreConn(std::move(conn), addr);
}

absl::StatusOr<std::set<std::string>> GetAllServiceAddr(discovery::NameService& ns,
                                                        const std::string& short_name) {
  auto all = ns.GetAllInstance(short_name);
  if (!all.ok()) return all.status();
  std::set<std::string> out;
  for (const auto& nnc : *all) out.insert(nnc.ip() + ":" + std::to_string(nnc.port()));
  return out;
}

GrpcCache::GrpcCache(common::Clock& clock, ServiceAddrs service_addrs)
    : clock_(clock), service_addrs_(std::move(service_addrs)) {}

GrpcCache::~GrpcCache() = default;

absl::StatusOr<std::unique_ptr<GrpcConn>> GrpcCache::Dial(const std::string& addr) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);  // the environment's proxy settings are ignored
  // Each pooled connection is a connection of its own, not a share of a process-wide one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> channel;
  if (!addr.empty()) {
    channel = grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
  }
  // Creating a channel does not connect, so the only failures caught here are an empty address or
  // a channel that is already shut down.
  if (!channel || channel->GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
    std::string err = addr.empty() ? "empty address" : "invalid target";
    log::ERRORF("[grpc][GetOneConn] new grpc connection error:%s, addr:%s\n", err, addr);
    return absl::InvalidArgumentError(err);
  }
  // timeStamp holds wall-clock seconds; the back pointer lets Close return the connection to this
  // pool.
  auto conn = std::make_unique<GrpcConn>(
      std::move(channel), addr,
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count(),
      this);
  // The entry must exist for RestoreConn to pool the connection later; without it the connection
  // would be closed on its first return.
  mallocGrpcCache(addr);
  return conn;
}

void GrpcCache::Discard(std::unique_ptr<GrpcConn> conn, const char* who) {
  log::ERRORF("[grpc][%s] grpcConn from pool is not available, addr:%s\n", who, conn->addr);
  conn->C.reset();
}

absl::StatusOr<PooledConn> GrpcCache::GetOneConn(const std::string& addr) {
  PooledConn out;
  {
    std::unique_lock lock(mu);
    for (auto& [a, list] : grpcCache) {
      if (list.empty()) continue;
      out.conn = std::move(list.front());
      list.pop_front();
      out.pooled_addr = a;
      break;
    }
  }
  // Usability is checked outside the lock. An unusable connection is discarded and a new one
  // dialled, without looking at the other pooled ones.
  if (out.conn && !out.conn->Usable()) {
    Discard(std::move(out.conn), "GetOneConn");
    out.pooled_addr.clear();
  }
  if (out.conn) {
    ConnState s = out.conn->State();
    // Idle and connecting connections are still handed out; only their state is logged.
    if (s != ConnState::kReady) {
      log::INFOF("[grpc][GetOneConn] status info,status:%v, addr:%s\n", ConnStateText(s),
                 out.conn->addr);
    }
    return out;
  }
  auto dialled = Dial(addr);
  if (!dialled.ok()) return dialled.status();
  out.conn = *std::move(dialled);
  out.created = true;
  return out;
}

// The ring is rebuilt from the current heartbeat addresses on each call, so one `ip` keeps its
// server while that list is unchanged. Only the chosen server's list is searched.
absl::StatusOr<PooledConn> GrpcCache::GetOneHbsConn(const std::string& ip) {
  auto addrs = service_addrs_("heartbeatns");
  if (!addrs.ok()) {
    log::ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:%s\n", addrs.status());
    return addrs.status();
  }
  common::HashRing ring;
  for (const std::string& a : *addrs) ring.Add(a);
  auto chosen = ring.Get(ip);
  if (!chosen.ok()) {
    log::ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: %s\n", chosen.status());
    return chosen.status();
  }
  PooledConn out;
  {
    std::unique_lock lock(mu);
    auto it = grpcCache.find(*chosen);
    if (it != grpcCache.end() && !it->second.empty()) {
      out.conn = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  if (out.conn && !out.conn->Usable()) Discard(std::move(out.conn), "GetOneConn");
  if (out.conn) return out;
  auto dialled = Dial(*chosen);
  if (!dialled.ok()) return dialled.status();
  out.conn = *std::move(dialled);
  out.created = true;
  return out;
}

void GrpcCache::RestoreConn(std::unique_ptr<GrpcConn> conn, const std::string& addr) {
  {
    std::unique_lock lock(mu);
    auto it = grpcCache.find(addr);
    if (it != grpcCache.end()) {
      // timeStamp records the return in wall-clock seconds for GetConnInfo; idleSince records it
      // on the monotonic clock for CloseIdle.
      conn->timeStamp =
          std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
      conn->idleSince = clock_.Monotonic();
      // A sleeping sweeper with connections pooled already wakes for the oldest of them.
      if (wake_ != nullptr && PooledLocked() == 0) wake_->request_stop();
      // Returned to the back while takers pop from the front, so the longest-idle connection is
      // reused first.
      it->second.push_back(std::move(conn));
      return;
    }
  }
  conn->C.reset();  // its entry was cleared while it was out
}

size_t GrpcCache::PooledLocked() const {
  size_t n = 0;
  for (const auto& [addr, list] : grpcCache) n += list.size();
  return n;
}

// Example with kIdleClose at 15 s: a connection returned at 100 s is kept at 110 s and makes
// `next` 115 s; at 116 s it is moved out. Connections moved to `closing` are destroyed when it
// goes out of scope after the lock is released.
common::MonoTime GrpcCache::CloseIdle() {
  std::vector<std::unique_ptr<GrpcConn>> closing;
  common::MonoTime next = common::MonoTime::max();
  {
    std::unique_lock lock(mu);
    const common::MonoTime now = clock_.Monotonic();
    for (auto& [addr, list] : grpcCache) {
      for (auto it = list.begin(); it != list.end();) {
        if (now - (*it)->idleSince >= kIdleClose) {
          closing.push_back(std::move(*it));
          it = list.erase(it);
        } else {
          next = std::min(next, (*it)->idleSince + kIdleClose);
          ++it;
        }
      }
    }
  }
  if (!closing.empty()) {
    log::DEBUGF("[grpc][CloseIdle] %d idle connections closed\n", closing.size());
  }
  return next;  // the connections close here, outside the lock
}

void GrpcCache::ClearConn(const std::vector<std::string>& addrs) {
  for (const std::string& addr : addrs) {
    std::deque<std::unique_ptr<GrpcConn>> closing;
    {
      std::unique_lock lock(mu);
      auto it = grpcCache.find(addr);
      // Missing addresses are skipped. Erasing the entry, not just emptying it, makes RestoreConn
      // close any connection to this address that a caller still holds.
      if (it == grpcCache.end()) continue;
      closing.swap(it->second);
      grpcCache.erase(it);
    }
    closing.clear();  // closed outside the lock
  }
}

void GrpcCache::mallocGrpcCache(const std::string& addr) {
  std::unique_lock lock(mu);
  // try_emplace leaves an existing list and its connections untouched.
  grpcCache.try_emplace(addr);
}

// Each round sleeps until the earlier of the next sweep and the next idle deadline, on a fresh
// stop_source that the task's own stop also triggers.
void GrpcCache::ClearExpireConns(const std::string& short_name, std::stop_token stop) {
  constexpr std::chrono::seconds kSweep(1800);
  common::MonoTime sweep = clock_.Monotonic() + kSweep;
  for (;;) {
    const common::MonoTime idle_due = CloseIdle();
    std::stop_source wake;
    std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
    {
      std::unique_lock lock(mu);
      // A connection handed back to an empty pool since CloseIdle looked: look again.
      if (idle_due == common::MonoTime::max() && PooledLocked() != 0) continue;
      // Published under the same lock that RestoreConn reads it under, so any return after this
      // point wakes the sleep.
      wake_ = &wake;
    }
    (void)clock_.SleepUntil(std::min(sweep, idle_due), wake.get_token());
    {
      std::unique_lock lock(mu);
      // Cleared before `wake` goes out of scope, so RestoreConn never touches a destroyed
      // stop_source.
      wake_ = nullptr;
    }
    if (stop.stop_requested()) return;
    const common::MonoTime now = clock_.Monotonic();
    // Wake-ups for idle deadlines or returned connections go back to CloseIdle without a sweep.
    if (now < sweep) continue;
    // Missed sweeps are dropped, never queued up.
    while (sweep <= now) sweep += kSweep;
    // Example: with a sweep due at 1800 s and the clock at 4000 s, sweep moves to 5400 s and
    // DropExpired runs once.
    DropExpired(short_name);
  }
}

// If the lookup fails, every entry stays. Entries no longer listed are gathered under the shared
// lock, then removed by ClearConn, which takes the lock exclusively for each address.
void GrpcCache::DropExpired(const std::string& short_name) {
  auto current = service_addrs_(short_name);
  if (!current.ok()) {
    log::ERRORF("[ClearExpireConns] get all transfer addrs failed: %s\n", current.status());
    return;
  }
  std::vector<std::string> expired;
  {
    std::shared_lock lock(mu);
    for (const auto& [addr, list] : grpcCache) {
      if (!current->contains(addr)) expired.push_back(addr);
    }
  }
  if (expired.empty()) return;
  std::string text = "[";
  for (size_t i = 0; i < expired.size(); ++i) text += (i > 0 ? " " : "") + expired[i];
  text += "]";
  log::INFOF("[grpc][ClearExpireConns] expire transfer nodes: %v\n", text);
  ClearConn(expired);
}

// Counts idle pooled connections only; an entry with none shows as 0.
std::map<std::string, int64_t> GrpcCache::GetConnNums() const {
  std::shared_lock lock(mu);
  std::map<std::string, int64_t> out;
  for (const auto& [addr, list] : grpcCache) out[addr] = static_cast<int64_t>(list.size());
  return out;
}

// For each address with idle connections, lists the local wall time at which each was last
// returned or dialled.
std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() const {
  std::shared_lock lock(mu);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [addr, list] : grpcCache) {
    if (list.empty()) continue;
    auto& times = out[addr];
    for (const auto& c : list) {
      times.push_back(common::FormatLocalTime(common::WallTime(std::chrono::seconds(c->timeStamp)),
                                              "%Y-%m-%d %H:%M:%S"));
    }
  }
  return out;
}

}  // namespace agent::delivery
