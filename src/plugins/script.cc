// Digest checks with OpenSSL's MD5 and downloads with libcurl.
#include "plugins/script.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "common/errors.h"
#include "common/excerpt.h"
#include "common/format.h"
#include "log/logger.h"

namespace agent::plugins {
namespace {

constexpr long kDownloadSeconds = 5;
// A script is a small program; a body beyond this is refused rather than held.
constexpr size_t kMaxScriptBytes = 64 << 20;

struct Body {
  std::string bytes;
  bool too_large = false;
};

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  if (body->bytes.size() + size * n > kMaxScriptBytes) {
    body->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  body->bytes.append(data, size * n);
  return size * n;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The script name, its digest and the download address come from the heartbeat server: every
// log line and error text quotes them escaped, so that a line break in one cannot forge a line.
std::string Shown(std::string_view text) { return common::Excerpt(text, 256); }

absl::Status SetMode(const std::string& path) {
  if (::chmod(path.c_str(), 0755) != 0) return common::ErrnoError("chmod " + Shown(path), errno);
  return absl::OkStatus();
}

}  // namespace

bool IsPlainName(std::string_view filename) {
  for (unsigned char c : filename) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return !filename.empty() && filename.find('/') == std::string_view::npos && filename != "." &&
         filename != "..";
}

std::string PluginPath(std::string_view dir, std::string_view filename) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(filename);
  return path;
}

absl::Status downloadScript(const std::string& url, const std::string& dir,
                            const std::string& filename, const std::string& checksum) {
  log::INFOF("[plugins][downloadScript] download script %s from %s", Shown(filename), Shown(url));
  const std::string request = url + filename;
  const std::string target = PluginPath(dir, filename);
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return absl::InternalError("curl: cannot start a transfer");
  Body body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kDownloadSeconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::string text = body.too_large ? common::Sprintf("body over %d bytes", kMaxScriptBytes)
                                      : std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    absl::Status err = absl::UnavailableError(common::Excerpt(text, 512));
    log::WARNF("[plugins][downloadScript] http server:%s ,error:%s ", Shown(request), err);
    return err;
  }
  if (status != 200) {
    log::WARNF("[plugins][downloadScript] download script %s from %s failed", Shown(filename),
               Shown(request));
    return absl::UnavailableError(
        common::Sprintf("download script failed, StatusCode:%v", static_cast<int64_t>(status)));
  }
  if (std::string got = Md5Hex(body.bytes); got != checksum) {
    return absl::DataLossError(common::Sprintf("downloaded script %s has md5sum %s, not %s",
                                               Shown(filename), got,
                                               common::Excerpt(checksum, 64)));
  }
  // A temporary name in the same directory, renamed into place: a run never sees a partial file.
  std::string tmp = PluginPath(dir, "." + filename + ".download-XXXXXX");
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    absl::Status err = common::ErrnoError("create " + Shown(tmp), errno);
    log::WARNF("[plugins][downloadScript] create script %s failed:%s", Shown(filename), err);
    return err;
  }
  size_t done = 0;
  while (done < body.bytes.size()) {
    ssize_t k = ::write(fd, body.bytes.data() + done, body.bytes.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      absl::Status err = common::ErrnoError("write " + Shown(tmp), errno);
      log::WARNF("[plugins][downloadScript] write script %s failed:%s", Shown(filename), err);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    done += static_cast<size_t>(k);
  }
  absl::Status err;
  if (::fchmod(fd, 0755) != 0) err = common::ErrnoError("chmod " + Shown(tmp), errno);
  if (::close(fd) != 0 && err.ok()) err = common::ErrnoError("close " + Shown(tmp), errno);
  if (err.ok() && ::rename(tmp.c_str(), target.c_str()) != 0)
    err = common::ErrnoError("rename " + Shown(tmp), errno);
  if (!err.ok()) {
    log::WARNF("[plugins][downloadScript] write script %s failed:%s", Shown(filename), err);
    ::unlink(tmp.c_str());
  }
  return err;
}

absl::Status checkScript(const std::string& downloadDomainName, const std::string& dir,
                         const std::string& filename, const std::string& checksum) {
  if (!IsPlainName(filename)) {
    return absl::InvalidArgumentError(
        common::Sprintf("script name %s is not a plain file name", Shown(filename)));
  }
  const std::string path = PluginPath(dir, filename);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int e = errno;
    if (e == ENOENT) {
      log::INFOF("[plugins][checkScript] script %s not exists,download it, downloadDomainName: %s",
                 Shown(path), Shown(downloadDomainName));
      if (absl::Status err = downloadScript(downloadDomainName, dir, filename, checksum);
          !err.ok()) {
        log::WARNF("[plugins][checkScript] script %s not exists,download it failed:%s", Shown(path),
                   err);
        return err;
      }
      log::INFOF(
          "[plugins][checkScript] script %s not exists,download it success, downloadDomainName: "
          "%s",
          Shown(path), Shown(downloadDomainName));
      return SetMode(path);
    }
    absl::Status err = common::ErrnoError("open " + Shown(path), e);
    log::WARN("[plugins][checkScript] open script", Shown(filename), "failed:", err);
    return err;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::string digest = Md5Hex(bytes);
  log::INFOF("[plugins][checkScript] script %s md5sum: %s, checksum: %s\n", Shown(filename), digest,
             Shown(checksum));
  if (digest == checksum) return SetMode(path);
  log::INFOF(
      "[plugins][checkScript] script %s md5sum is not %s,download it, downloadDomainName: %s",
      Shown(path), Shown(checksum), Shown(downloadDomainName));
  if (absl::Status err = downloadScript(downloadDomainName, dir, filename, checksum); !err.ok()) {
    log::WARN("[plugins][checkScript] download script", Shown(filename), "failed:", err);
    return err;
  }
  log::INFOF(
      "[plugins][checkScript] script %s md5sum error,download it success, downloadDomainName: %s",
      Shown(path), Shown(downloadDomainName));
  return SetMode(path);
}

}  // namespace agent::plugins
