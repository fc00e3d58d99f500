// The name service: addresses of the transfer, gray transfer and heartbeat servers, read from
// the children of one ZooKeeper node per service, kept current by child watches and a refresh
// every 300 seconds. Reads after a watch fires and the refresh wait a random delay within
// `zk_spread_ms`, so a fleet's agents do not all read at the same moment.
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
#include "discovery/name_container.h"
#include "discovery/zk_conn.h"

namespace agent::discovery {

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
  // The random delay of one spread read, within the configured window.
  common::Duration Spread();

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
