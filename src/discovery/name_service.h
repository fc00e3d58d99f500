// The name service: addresses of the transfer, gray transfer and heartbeat servers, read from
// the children of one ZooKeeper node per service, kept current by child watches and a refresh
// every 300 seconds.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "common/clock.h"
#include "common/random.h"
#include "config/config.h"
#include "discovery/zk_conn.h"
#include "proto/name_node.pb.h"

namespace agent::discovery {

using kestrel3::NameNodeContent;

inline constexpr char kTransferNs[] = "transferns";
inline constexpr char kTransferGray[] = "transfergray";
inline constexpr char kHeartbeatNs[] = "heartbeatns";

// One server instance.
struct Instance {
  std::string ip;
  int64_t port = 0;
  std::string Addr() const { return ip + ":" + std::to_string(port); }
};

// Short name -> the instances currently known for it.
class NameContainer {
 public:
  void SetName(const std::string& short_name, const std::string& full_name,
               const NameNodeContent& nnc);
  void SetNameBatch(const std::string& short_name, const std::vector<std::string>& full_names,
                    const std::vector<NameNodeContent>& name_nodes);
  void ClearNameValues(const std::string& short_name);
  absl::StatusOr<Instance> GetName(const std::string& short_name, common::Random& random) const;
  absl::StatusOr<std::vector<NameNodeContent>> GetNameBatch(const std::string& short_name) const;
  std::string Dump() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, NameNodeContent> MapNNC;
  std::map<std::string, std::vector<std::string>> MapNameValues;
};

class NameService {
 public:
  NameService(config::ConfigStore& config, common::Clock& clock, common::Random& random,
              ZkOptions zk_options = {});
  ~NameService();
  NameService(const NameService&) = delete;
  NameService& operator=(const NameService&) = delete;

  // Start-up: builds the short-name table from the configuration, loads every service (three
  // tries each) and starts the 300-second refresh. Returns after the first load was tried.
  void InitNameService();
  // Ends the refresh and watch tasks.
  void Stop();

  // One instance chosen at random; absent (with the reason logged) when none is known.
  std::optional<Instance> GetInstance(const std::string& short_name);
  absl::StatusOr<std::vector<NameNodeContent>> GetAllInstance(const std::string& short_name);

  // Loads a service and keeps it current through a chain of child watches.
  absl::Status FetchZkName(const std::string& connstr, const std::string& short_name,
                           const std::string& full_name);
  // Loads a service once, without a watch.
  absl::Status FetchZkListName(const std::string& connstr, const std::string& short_name,
                               const std::string& full_name);
  void updateNames(const std::string& zk_server, const std::map<std::string, std::string>& names);
  void updateListNames(const std::string& zk_server,
                       const std::map<std::string, std::string>& names);

  const std::map<std::string, std::string>& zookeeperName() const { return zookeeper_name_; }
  NameContainer& container() { return container_; }
  ZkPool& pool() { return pool_; }
  bool Watching(const std::string& short_name);

 private:
  struct Chain {
    std::jthread thread;
    bool alive = false;
  };
  // Reads the children with a watch and stores them; the watch is returned to wait on.
  absl::StatusOr<std::shared_ptr<ZkWatch>> LoadWithWatch(const std::string& connstr,
                                                         const std::string& short_name,
                                                         const std::string& full_name);
  // Reads and decodes the children of `full_name`; logs with `log_prefix` texts.
  void StoreChildren(ZkConn& conn, const std::string& short_name, const std::string& full_name,
                     const std::vector<std::string>& children, bool watched);
  void StartChain(const std::string& connstr, const std::string& short_name,
                  const std::string& full_name, std::shared_ptr<ZkWatch> watch);
  void RunChain(std::stop_token stop, std::string connstr, std::string short_name,
                std::string full_name, std::shared_ptr<ZkWatch> watch);
  void Refresh(std::stop_token stop);

  config::ConfigStore& config_;
  common::Clock& clock_;
  common::Random& random_;
  ZkPool pool_;
  NameContainer container_;
  std::map<std::string, std::string> zookeeper_name_;

  std::mutex chains_mu_;
  std::map<std::string, Chain> chains_;
  bool stopped_ = false;
  std::jthread refresh_;
};

}  // namespace agent::discovery
