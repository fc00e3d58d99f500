// The kernel-log keyword rules as the heartbeat server last gave them. One writer (the rule task)
// replaces the whole list; readers take the list in force and keep using it while a newer one
// is put in place, so a list is never changed after it was stored.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kestrel3 {
class KernelLogConfResponse;
}

namespace agent::config {

// One keyword rule: `Name` is the pattern matched against kernel messages, `ShortName` the label
// its hits are reported under; `Content` is carried along unused.
struct KlogConf {
  int64_t Id = 0;
  std::string Name;
  std::string Content;
  std::string ShortName;

  bool operator==(const KlogConf&) const = default;
};

using KlogConfList = std::vector<KlogConf>;

class KlogConfCache {
 public:
  KlogConfCache();

  // Stores the answer's rules, in its order, in place of the current list and returns how many.
  // An answer without rules leaves the current list in force (logged as an error) and returns 0:
  // a server that briefly answers nothing must not switch the alarms off.
  int UpdateKlogConfCache(const kestrel3::KernelLogConfResponse& resp);

  // The list in force (empty before the first answer with rules).
  std::shared_ptr<const KlogConfList> Items() const;

 private:
  // Held exclusively only to swap the list in, shared only to take it.
  mutable std::shared_mutex mu_;
  std::shared_ptr<const KlogConfList> items_;
};

}  // namespace agent::config
