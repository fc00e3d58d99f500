#include "http/upload_client.h"

#include <cstdio>

#include "httplib.h"

namespace agent::http {

int UploadToAgent(int64_t listen_port, const std::string& data) {
  if (data.size() < 32) {
    std::printf("invalid input %s\n", data.c_str());
    return 1;
  }
  httplib::Client client("127.0.0.1", static_cast<int>(listen_port));
  client.set_tcp_nodelay(true);
  // The agent may retry the transfer servers for a while before it answers.
  client.set_read_timeout(std::chrono::minutes(10));
  client.set_write_timeout(std::chrono::minutes(10));
  auto res = client.Post("/api/update", data, "application/json");
  if (!res) {
    std::printf("error: %s\n", httplib::to_string(res.error()).c_str());
    return 1;
  }
  if (res->status == 200) {
    std::printf("success\n");
    return 0;
  }
  std::printf("error: %s\n", res->body.c_str());
  return 1;
}

}  // namespace agent::http
