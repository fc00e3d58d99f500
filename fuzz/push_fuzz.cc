// The two push-body decoders take whatever a local program posts: none may crash, hang or read
// out of bounds, and a decoded request must survive the value checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/push.h"
#include "log/logger.h"
#include "model/records.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)agent::log::TryInitLogger("/tmp/push_fuzz_log", "agent", ".log", 50, "ERROR");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  agent::http::UpdateBody update = agent::http::DecodeUpdateBody(body);
  if (update.kind == agent::http::UpdateBody::kNumbers) {
    (void)agent::http::CheckUploadValues(update.numbers);
  }
  kestrel3::TransferRequest req;
  if (agent::model::FromJson(body, &req).ok()) (void)agent::http::CheckUploadValues(req);
  return 0;
}
