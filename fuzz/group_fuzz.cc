// What reaches the control plane from its group directory: any bytes as a group file give a
// group or an error, never a crash; a group's answers united with themselves stay within the
// agent's limits and keep one of each duplicate; any bytes as a request's address match or not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "answer_groups.h"
#include "host_selector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto group = agent::tools::ParseAnswerGroup(text);
  // The request address is outside input too: the first line of the text stands for one.
  const auto addr = agent::tools::ParseHostAddress(text.substr(0, text.find('\n')));
  if (addr) {
    const auto again = agent::tools::ParseHostAddress(agent::tools::HostAddressText(*addr));
    if (!again || !(*again == *addr)) std::abort();
  }
  if (!group.ok()) return 0;
  (void)group->hosts.Matches(addr);
  agent::tools::ServedScripts served;
  served.digests = {{"a.sh", "0123456789abcdef0123456789abcdef"}};
  served.download_base = "http://127.0.0.1:8435/scripts/";
  agent::tools::ComposeTally tally;
  const auto once = agent::tools::ComposeAnswers({&group->answers}, &served, &tally);
  const auto twice =
      agent::tools::ComposeAnswers({&group->answers, &group->answers}, &served, &tally);
  // A group united with itself adds nothing.
  if (once.klog.SerializeAsString() != twice.klog.SerializeAsString() ||
      once.items.SerializeAsString() != twice.items.SerializeAsString()) {
    std::abort();
  }
  if (once.klog.klogconfs_size() > agent::tools::kMaxRules ||
      once.items.monitoritems_size() > agent::tools::kMaxItems ||
      once.klog.ByteSizeLong() > agent::tools::kMaxAnswerBytes) {
    std::abort();
  }
  return 0;
}
