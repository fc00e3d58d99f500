/*
 * Keeps the container filled with the instances listed under each configured service node.
 * InitNameService loads every service once and starts a refresh thread. Each successful watched
 * load starts, per short name, a chain thread that waits on its child watch, waits a spread delay
 * and reloads with a new watch, until a load fails or Stop is called. Every 300 seconds plus
 * spread, the refresh reloads each service: without a watch while its chain is alive, and with one
 * to restart a chain that ended. chains_mu_ guards chains_ and stopped_.
 */
#include "discovery/name_service.h"

#include "common/format.h"
#include "common/thread_name.h"
#include "log/logger.h"

namespace agent::discovery {

// ---- NameService ----

namespace {

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += items[i];
  }
  return out + "]";
}

}  // namespace

NameService::NameService(config::ConfigStore& config, common::Clock& clock, common::Random& random,
                         ZkOptions zk_options)
    : config_(config), clock_(clock), random_(random), pool_(zk_options) {}

NameService::~NameService() { Stop(); }

void NameService::Stop() {
  // Chains are moved out under the lock but joined outside it, because each chain thread takes
  // chains_mu_ as its last step. stopped_ keeps StartChain from adding new chains meanwhile.
  std::map<std::string, Chain> chains;
  {
    std::lock_guard lock(chains_mu_);
    stopped_ = true;
    chains.swap(chains_);
  }
  for (auto& [name, chain] : chains) {
    chain.thread.request_stop();
    if (chain.thread.joinable()) chain.thread.join();
  }
  // The refresh is stopped after the chains; any chain it tries to start in between is refused by
  // stopped_.
  refresh_.request_stop();
  if (refresh_.joinable()) refresh_.join();
}

void NameService::InitNameService() {
  auto cfg = config_.Get();
  // The table is filled before the refresh thread starts, and that thread reads it without a lock.
  // The gray service is listed only when configured.
  zookeeper_name_.clear();
  zookeeper_name_[kHeartbeatNs] = cfg->heartbeat.ns;
  zookeeper_name_[kTransferNs] = cfg->transfer.ns;
  if (!cfg->transfer.gray.empty()) zookeeper_name_[kTransferGray] = cfg->transfer.gray;
  // Blocking: each service is tried in turn, up to three times, before the refresh thread exists.
  updateNames(cfg->zk, zookeeper_name_);
  refresh_ = std::jthread([this](std::stop_token stop) { Refresh(stop); });
}

void NameService::Refresh(std::stop_token stop) {
  common::SetThreadName("ns-refresh");
  // The thread ends when SleepFor returns false for the stop token. Each round waits 300 s plus a
  // fresh spread draw, e.g. 301.2 s for a draw of 1200 ms.
  for (;;) {
    // Agents started together (a fleet-wide roll-out) would otherwise refresh together for good.
    if (!clock_.SleepFor(std::chrono::seconds(300) + Spread(), stop)) return;
    // The connection string may have changed since start; the node paths may not.
    updateListNames(config_.Get()->zk, zookeeper_name_);
  }
}

void NameService::updateNames(const std::string& zk_server,
                              const std::map<std::string, std::string>& names) {
  for (const auto& [short_name, full_name] : names) {
    absl::Status err;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      err = FetchZkName(zk_server, short_name, full_name);
      if (err.ok()) break;
      // The 100 ms pause also follows the third failure, and this SleepFor takes no stop token.
      clock_.SleepFor(std::chrono::milliseconds(100));
      log::ERRORF("[update_names]fetch zkName err,  begin to retry, retry_times:%v, err :%v",
                  attempt, err);
    }
    // A service that fails all three tries is only logged and the others still load. Having no
    // live chain, it is reloaded with a watch by the refresh.
    if (!err.ok()) {
      log::ERRORF(
          "[update_names]fetch zkName err,  zk_servers:%v, short_name:%v, full_name:%v, err:%v",
          zk_server, short_name, full_name, err);
    }
  }
  log::DEBUG("[update_names]name container info:", container_.Dump());
}

void NameService::updateListNames(const std::string& zk_server,
                                  const std::map<std::string, std::string>& names) {
  for (const auto& [short_name, full_name] : names) {
    // A service whose watches have ended (or never began) is loaded with a watch again, so a
    // ZooKeeper outage at start or a failed reload does not leave it on the slow refresh for good.
    absl::Status err = Watching(short_name) ? FetchZkListName(zk_server, short_name, full_name)
                                            : FetchZkName(zk_server, short_name, full_name);
    if (!err.ok()) {
      log::ERRORF(
          "[nameservice][updateNames]fetch node name error: %v, zk server: %s, short name: %s", err,
          zk_server, short_name);
    }
  }
  log::DEBUG("[nameservice][updateNames] name container info:", container_.Dump());
}

void NameService::StoreChildren(ZkConn& conn, const std::string& short_name,
                                const std::string& full_name,
                                const std::vector<std::string>& children, bool watched) {
  std::vector<std::string> full_names;
  std::vector<NameNodeContent> nodes;
  // A child whose data can't be read or decoded is left out rather than failing the whole load.
  // `watched` only selects which log text is used.
  for (const std::string& child : children) {
    std::string full = full_name + "/" + child;
    auto data = conn.GetNode(full);
    if (!data.ok()) {
      if (watched) {
        log::ERROR("get child data err", data.status(), full);
      } else {
        log::ERRORF("[name_container][FetchZkName] get child data error, fullNode=%s, err=%v", full,
                    data.status());
      }
      continue;
    }
    auto nnc = DecodeNameNode(*data);
    if (!nnc.ok()) {
      if (watched) {
        log::ERROR("parse name node content error", full, nnc.status());
      } else {
        log::ERRORF(
            "[name_container][FetchZkName] parse name node content error, fullNode=%s, err=%v",
            full, nnc.status());
      }
      continue;
    }
    full_names.push_back(std::move(full));
    nodes.push_back(*std::move(nnc));
  }
  // The list is replaced by the decoded children alone. Zero children, or none decodable, leave it
  // empty, and GetInstance then fails for that short name.
  container_.SetNameBatch(short_name, full_names, nodes);
}

absl::StatusOr<std::shared_ptr<ZkWatch>> NameService::LoadWithWatch(const std::string& connstr,
                                                                    const std::string& short_name,
                                                                    const std::string& full_name) {
  log::INFOF(
      "[NameContainer][FetchZkName] fetch name info from zk, shortname: %s, fullname: %s, connstr: "
      "%s",
      short_name, full_name, connstr);
  auto conn = pool_.GetZkInstance(connstr);
  if (!conn.ok()) {
    log::ERROR("get zk instance error", conn.status());
    return conn.status();
  }
  auto listed = (*conn)->GetChildrenWatcher(full_name);
  if (!listed.ok()) {
    log::ERRORF("get children %s instance error, err :%v", full_name, listed.status());
    return listed.status();
  }
  auto& [children, watch] = *listed;
  log::INFOF("[NameContainer][FetchZkName] get children %s instance success, children :%v",
             full_name, ListText(children));
  // The children are stored before the watch goes to a chain, so a change after this read fires
  // the returned watch.
  StoreChildren(**conn, short_name, full_name, children, true);
  return watch;
}

absl::Status NameService::FetchZkName(const std::string& connstr, const std::string& short_name,
                                      const std::string& full_name) {
  auto watch = LoadWithWatch(connstr, short_name, full_name);
  if (!watch.ok()) return watch.status();
  // This also succeeds when a chain is already alive for the short name; then only the stored list
  // is refreshed.
  StartChain(connstr, short_name, full_name, *std::move(watch));
  return absl::OkStatus();
}

absl::Status NameService::FetchZkListName(const std::string& connstr, const std::string& short_name,
                                          const std::string& full_name) {
  auto conn = pool_.GetZkInstance(connstr);
  if (!conn.ok()) {
    log::ERROR("[name_container][FetchZkName] get zk instance error, connStr=", connstr);
    return conn.status();
  }
  auto children = (*conn)->ListChildren(full_name);
  if (!children.ok()) {
    log::ERRORF("[name_container][FetchZkName] get children %s instance error=%v", full_name,
                children.status());
    return children.status();
  }
  StoreChildren(**conn, short_name, full_name, *children, false);
  return absl::OkStatus();
}

bool NameService::Watching(const std::string& short_name) {
  std::lock_guard lock(chains_mu_);
  auto it = chains_.find(short_name);
  // alive is true from StartChain until the chain's thread leaves its loop. A short name absent
  // from chains_ counts as not watched.
  return it != chains_.end() && it->second.alive;
}

void NameService::StartChain(const std::string& connstr, const std::string& short_name,
                             const std::string& full_name, std::shared_ptr<ZkWatch> watch) {
  std::lock_guard lock(chains_mu_);
  // After Stop no thread is started, and the watch fires unheeded.
  if (stopped_) return;
  Chain& chain = chains_[short_name];
  // A running chain keeps its own watch; this one fires unheeded.
  if (chain.alive) return;
  // alive turns false only as the old thread leaves its loop, so this join waits at most for that
  // thread to return.
  if (chain.thread.joinable()) chain.thread.join();  // it has ended: alive is false
  chain.alive = true;
  // The strings and the watch's shared pointer are captured by value, so the thread owns its own
  // copies.
  chain.thread = std::jthread([this, connstr, short_name, full_name, watch](std::stop_token stop) {
    common::SetThreadName("ns-" + short_name);
    RunChain(stop, connstr, short_name, full_name, watch);
  });
}

void NameService::RunChain(std::stop_token stop, std::string connstr, std::string short_name,
                           std::string full_name, std::shared_ptr<ZkWatch> watch) {
  for (;;) {
    // Wait returns nothing only on a stop request. The type-0 close event sent by a dropped
    // connection is returned like any other and leads to a reload.
    auto event = watch->Wait(stop);
    if (!event) break;
    log::INFO("cat watcher", event->ToString());
    // Every agent's watch fires on the same change (or the same lost session): the re-read waits
    // a random delay so the fleet's reads arrive over the window, while the list read last stays
    // in use. Changes inside the window fire nothing more, the watch being spent, and are all
    // seen by the one re-read that ends it.
    if (common::Duration delay = Spread(); delay > delay.zero() && !clock_.SleepFor(delay, stop)) {
      break;
    }
    // The reload goes through the pool, so an expired or disconnected session is followed by a new
    // connection and a new watch.
    auto next = LoadWithWatch(connstr, short_name, full_name);
    if (!next.ok()) break;  // the chain ends here; the refresh starts a new one
    watch = *std::move(next);
  }
  // Marking the chain ended lets the refresh see Watching as false. After Stop the entry is gone
  // and nothing is marked.
  std::lock_guard lock(chains_mu_);
  auto it = chains_.find(short_name);
  if (it != chains_.end()) it->second.alive = false;
}

// The window is read from the current configuration on every call, so a change applies to the next
// delay.
common::Duration NameService::Spread() { return SpreadDelay(random_, config_.Get()->zk_spread_ms); }

std::optional<Instance> NameService::GetInstance(const std::string& short_name) {
  auto inst = container_.GetName(short_name, random_);
  if (!inst.ok()) {
    log::ERROR(inst.status().message());
    return std::nullopt;
  }
  return *std::move(inst);
}

absl::StatusOr<std::vector<NameNodeContent>> NameService::GetAllInstance(
    const std::string& short_name) {
  return container_.GetNameBatch(short_name);
}

}  // namespace agent::discovery
