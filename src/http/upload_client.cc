#include "http/upload_client.h"

#include <curl/curl.h>

#include <cstdio>

namespace agent::http {
namespace {

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

int UploadToAgent(int64_t listen_port, const std::string& data) {
  if (data.size() < 32) {
    std::printf("invalid input %s\n", data.c_str());
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    std::printf("error: cannot create an HTTP client\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(listen_port) + "/api/update";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // The agent may try the transfer servers for a while before it answers; there is no time
  // limit, and Ctrl-C or SIGTERM ends the wait.
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::printf("error: %s\n", curl_easy_strerror(rc));
    return 1;
  }
  if (status == 200) {
    std::printf("success\n");
    return 0;
  }
  // The agent is stopping and wrote the values to its spool: they are sent after its restart,
  // so nothing is lost and nothing needs sending again.
  if (status == 202) {
    std::printf("%s\n", body.c_str());
    return 0;
  }
  std::printf("error: %s\n", body.c_str());
  return 1;
}

}  // namespace agent::http
