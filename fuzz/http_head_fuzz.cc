// What a peer puts in a request head reaches our own code in two places: the browser rule of the
// steering routes reads Host, Origin and Sec-Fetch-Site, and log lines quote head and body as
// excerpts. Neither may crash, and an excerpt must stay one bounded line of printable text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/excerpt.h"
#include "http/api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Up to three header values, separated by line feeds.
  agent::http::Request req;
  static constexpr const char* kNames[] = {"Host", "Origin", "Sec-Fetch-Site"};
  size_t at = 0;
  for (const char* name : kNames) {
    if (at > text.size()) break;
    size_t nl = text.find('\n', at);
    std::string_view value = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    if (!value.empty()) req.headers.emplace_back(name, std::string(value));
    at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
  }
  (void)agent::http::BrowserBorne(req);

  std::string e = agent::common::Excerpt(text, 64);
  // Quotes, at most four escape bytes per input byte, the ellipsis and the length.
  if (e.size() > 2 + 4 * 64 + 3 + 32) std::abort();
  for (char c : e) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
  }
  return 0;
}
