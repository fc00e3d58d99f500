#include "discovery/name_service.h"

#include "common/format.h"
#include "common/thread_name.h"
#include "log/logger.h"

namespace agent::discovery {

// ---- NameContainer ----

void NameContainer::SetName(const std::string& short_name, const std::string& full_name,
                            const NameNodeContent& nnc) {
  std::unique_lock lock(mu_);
  MapNNC[full_name] = nnc;
  MapNameValues[short_name].push_back(full_name);
}

void NameContainer::SetNameBatch(const std::string& short_name,
                                 const std::vector<std::string>& full_names,
                                 const std::vector<NameNodeContent>& name_nodes) {
  std::unique_lock lock(mu_);
  std::vector<std::string>& list = MapNameValues[short_name];
  list.clear();
  if (full_names.empty() || name_nodes.empty()) return;
  for (size_t k = 0; k < full_names.size() && k < name_nodes.size(); ++k) {
    MapNNC[full_names[k]] = name_nodes[k];
    list.push_back(full_names[k]);
  }
}

void NameContainer::ClearNameValues(const std::string& short_name) {
  std::unique_lock lock(mu_);
  MapNameValues[short_name].clear();
}

absl::StatusOr<Instance> NameContainer::GetName(const std::string& short_name,
                                                common::Random& random) const {
  std::shared_lock lock(mu_);
  auto it = MapNameValues.find(short_name);
  if (it == MapNameValues.end()) return absl::NotFoundError("shortname to zk node empty");
  const std::vector<std::string>& list = it->second;
  if (list.empty()) return absl::NotFoundError("shortname length to zk node empty");
  const std::string& full =
      list[static_cast<size_t>(random.Intn(static_cast<int64_t>(list.size())))];
  if (full.empty()) {
    log::ERRORF("[name_container]no full name for short name %s", short_name);
    return absl::NotFoundError("no full name");
  }
  auto node = MapNNC.find(full);
  if (node == MapNNC.end()) {
    log::ERRORF("[name_container]no name node content for full name %s", full);
    return absl::NotFoundError("no name node");
  }
  return Instance{node->second.ip(), static_cast<int64_t>(node->second.port())};
}

absl::StatusOr<std::vector<NameNodeContent>> NameContainer::GetNameBatch(
    const std::string& short_name) const {
  std::shared_lock lock(mu_);
  auto it = MapNameValues.find(short_name);
  if (it == MapNameValues.end()) return absl::NotFoundError("shortname to zk node empty");
  if (it->second.empty()) return absl::NotFoundError("shortname length to zk node empty");
  std::vector<NameNodeContent> out;
  out.reserve(it->second.size());
  for (const std::string& full : it->second) {
    auto node = MapNNC.find(full);
    out.push_back(node == MapNNC.end() ? NameNodeContent() : node->second);
  }
  return out;
}

std::string NameContainer::Dump() const {
  std::shared_lock lock(mu_);
  std::string out = "{";
  for (const auto& [short_name, list] : MapNameValues) {
    if (out.size() > 1) out += ", ";
    out += short_name + ": [";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += " ";
      out += list[i];
      auto node = MapNNC.find(list[i]);
      if (node != MapNNC.end()) {
        out += common::Sprintf("(%s:%d)", node->second.ip(), node->second.port());
      }
    }
    out += "]";
  }
  return out + "}";
}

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

absl::StatusOr<NameNodeContent> DecodeNameNode(const std::string& data) {
  NameNodeContent nnc;
  // Parsed partially first so that a missing field is reported here, not by the library.
  if (!nnc.ParsePartialFromString(data)) {
    return absl::InvalidArgumentError("proto: cannot parse invalid wire-format data");
  }
  if (!nnc.IsInitialized()) {
    return absl::InvalidArgumentError("proto: required field not set: " +
                                      nnc.InitializationErrorString());
  }
  return nnc;
}

}  // namespace

NameService::NameService(config::ConfigStore& config, common::Clock& clock, common::Random& random,
                         ZkOptions zk_options)
    : config_(config), clock_(clock), random_(random), pool_(zk_options) {}

NameService::~NameService() { Stop(); }

void NameService::Stop() {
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
  refresh_.request_stop();
  if (refresh_.joinable()) refresh_.join();
}

void NameService::InitNameService() {
  auto cfg = config_.Get();
  zookeeper_name_.clear();
  zookeeper_name_[kHeartbeatNs] = cfg->heartbeat.ns;
  zookeeper_name_[kTransferNs] = cfg->transfer.ns;
  if (!cfg->transfer.gray.empty()) zookeeper_name_[kTransferGray] = cfg->transfer.gray;
  updateNames(cfg->zk, zookeeper_name_);
  refresh_ = std::jthread([this](std::stop_token stop) { Refresh(stop); });
}

void NameService::Refresh(std::stop_token stop) {
  common::SetThreadName("ns-refresh");
  for (;;) {
    if (!clock_.SleepFor(std::chrono::seconds(300), stop)) return;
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
      clock_.SleepFor(std::chrono::milliseconds(100));
      log::ERRORF("[update_names]fetch zkName err,  begin to retry, retry_times:%v, err :%v",
                  attempt, err);
    }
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
  StoreChildren(**conn, short_name, full_name, children, true);
  return watch;
}

absl::Status NameService::FetchZkName(const std::string& connstr, const std::string& short_name,
                                      const std::string& full_name) {
  auto watch = LoadWithWatch(connstr, short_name, full_name);
  if (!watch.ok()) return watch.status();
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
  return it != chains_.end() && it->second.alive;
}

void NameService::StartChain(const std::string& connstr, const std::string& short_name,
                             const std::string& full_name, std::shared_ptr<ZkWatch> watch) {
  std::lock_guard lock(chains_mu_);
  if (stopped_) return;
  Chain& chain = chains_[short_name];
  // A running chain keeps its own watch; this one fires unheeded.
  if (chain.alive) return;
  if (chain.thread.joinable()) chain.thread.join();  // it has ended: alive is false
  chain.alive = true;
  chain.thread = std::jthread([this, connstr, short_name, full_name, watch](std::stop_token stop) {
    common::SetThreadName("ns-" + short_name);
    RunChain(stop, connstr, short_name, full_name, watch);
  });
}

void NameService::RunChain(std::stop_token stop, std::string connstr, std::string short_name,
                           std::string full_name, std::shared_ptr<ZkWatch> watch) {
  for (;;) {
    auto event = watch->Wait(stop);
    if (!event) break;
    log::INFO("cat watcher", event->ToString());
    auto next = LoadWithWatch(connstr, short_name, full_name);
    if (!next.ok()) break;  // the chain ends here; the refresh starts a new one
    watch = *std::move(next);
  }
  std::lock_guard lock(chains_mu_);
  auto it = chains_.find(short_name);
  if (it != chains_.end()) it->second.alive = false;
}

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
