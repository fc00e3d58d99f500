/*
 * Holds the kernel-log keyword rules from the heartbeat server. UpdateKlogConfCache copies a
 * response into a new list and swaps it in under the exclusive lock, and Items returns the current
 * list under the shared lock. Stored lists are never modified.
 */
#include "config/klog_conf.h"

#include <mutex>
#include <utility>

#include "common/excerpt.h"
#include "log/logger.h"
#include "proto/kestrel3.pb.h"

namespace agent::config {

// Starts with an empty list, so Items never returns null.
KlogConfCache::KlogConfCache() : items_(std::make_shared<const KlogConfList>()) {}

int KlogConfCache::UpdateKlogConfCache(const kestrel3::KernelLogConfResponse& resp) {
  if (resp.klogconfs_size() == 0) {
    log::ERRORF("[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: %s",
                common::Excerpt(resp.sessionid(), 64));
    return 0;
  }
  // Built before locking, so readers wait only for the pointer swap.
  auto list = std::make_shared<KlogConfList>();
  list->reserve(static_cast<size_t>(resp.klogconfs_size()));
  for (const auto& k : resp.klogconfs()) {
    list->push_back(KlogConf{k.id(), k.name(), k.content(), k.shortname()});
  }
  std::shared_ptr<const KlogConfList> old;
  {
    std::unique_lock lock(mu_);
    old = std::exchange(items_, std::move(list));
  }
  // The previous list is freed here, outside the lock, unless a reader still holds it.
  return resp.klogconfs_size();
}

std::shared_ptr<const KlogConfList> KlogConfCache::Items() const {
  std::shared_lock lock(mu_);
  return items_;
}

}  // namespace agent::config
