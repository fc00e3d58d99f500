// Digest checks with OpenSSL's MD5 and downloads with libcurl.
#include "plugins/script.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "common/errors.h"
#include "common/excerpt.h"
#include "common/format.h"
#include "log/logger.h"

namespace agent::plugins {
namespace {

// The limit applies to the whole transfer, redirects included: a server slower than five seconds
// fails this check rather than holding the run slot.
constexpr long kDownloadSeconds = 5;
// A script is a small program; a body beyond this is refused rather than held.
constexpr size_t kMaxScriptBytes = 64 << 20;

// Collect fills this during the transfer. `too_large` records that Collect itself refused a chunk,
// so the caller can tell the size limit apart from curl's other write errors.
struct Body {
  std::string bytes;
  bool too_large = false;
};

// libcurl calls this with size * n new bytes. Returning fewer than that makes libcurl abort the
// transfer. For example, with 67,100,000 bytes held, a 16,384-byte chunk would make 67,116,384,
// which is over 64 MiB (67,108,864), so the chunk is refused.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  if (body->bytes.size() + size * n > kMaxScriptBytes) {
    body->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  body->bytes.append(data, size * n);
  return size * n;
}

// curl_global_init must run before any easy handle is made. call_once makes it run once per
// process, even when several run slots download at the same moment.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The script name, its digest and the download address come from the heartbeat server: every
// log line and error text quotes them escaped, so that a line break in one cannot forge a line.
std::string Shown(std::string_view text) { return common::Excerpt(text, 256); }

}  // namespace

// Refuses control bytes (below 0x20 and DEL), the empty name, any slash, "." and "..". Joined to
// the plugin directory, the name then stays one entry inside it. For example, "a/b" is refused and
// "x.sh" is accepted; bytes of 0x80 and above pass.
bool IsPlainName(std::string_view filename) {
  for (unsigned char c : filename) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return !filename.empty() && filename.find('/') == std::string_view::npos && filename != "." &&
         filename != "..";
}

// Adds a slash only when `dir` is non-empty and lacks one: ("/opt/p", "x") and ("/opt/p/", "x")
// both give "/opt/p/x", and ("", "x") gives "x".
std::string PluginPath(std::string_view dir, std::string_view filename) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(filename);
  return path;
}

// Returns false both when the directory already existed (ec clear) and when creation failed (ec
// set), so callers must look at ec to tell these apart. A failed chmod leaves its error in ec but
// still returns true.
bool MakePluginDirectory(const std::string& dir, std::error_code& ec) {
  if (!std::filesystem::create_directories(dir, ec) || ec) return false;
  std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  return true;
}

// Nothing touches the disk until the status is 200 and the body's MD5 equals `checksum`. Any
// failure before the rename leaves the existing file at `target` untouched.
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
  // Keeps libcurl from using signals for its timeout, which matters because downloads run on
  // several threads at once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Both the first request and any followed redirect are held to http and https, so a redirect
  // cannot switch to another scheme.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // The status is read even when the transfer failed, but it is only looked at after rc is OK.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    // The size refusal gets its own text; otherwise libcurl's detailed error buffer is used when
    // it has text, else the generic message for rc.
    std::string text = body.too_large ? common::Sprintf("body over %d bytes", kMaxScriptBytes)
                                      : std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    absl::Status err = absl::UnavailableError(common::Excerpt(text, 512));
    log::WARNF("[plugins][downloadScript] http server:%s ,error:%s ", Shown(request), err);
    return err;
  }
  // Any status other than 200, other 2xx codes included, is a failure.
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
  // mkstemp creates the file exclusively and rewrites the XXXXXX in `tmp` in place, so `tmp` then
  // names the real file for the unlink and rename below. The leading dot hides it from plain
  // listings.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    absl::Status err = common::ErrnoError("create " + Shown(tmp), errno);
    log::WARNF("[plugins][downloadScript] create script %s failed:%s", Shown(filename), err);
    return err;
  }
  size_t done = 0;
  // Partial writes continue from `done`, and EINTR retries. A zero-byte write is treated as a
  // failure so the loop cannot spin.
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
  // The mode is set before the rename, so the script appears under its name already executable. A
  // close error counts only when nothing failed before it, and the rename happens only when every
  // step succeeded.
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

// The descriptor is owned here; -1 means none.
ScriptFile::~ScriptFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor held before taking the other's. The moved-from object is left at -1 so it
// closes nothing, and a self-move changes nothing.
ScriptFile& ScriptFile::operator=(ScriptFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

namespace {

// What cron and sudo ask of what they run: ours, and nobody else may change it.
absl::Status CheckOwner(const struct stat& st, const std::string& path, const char* what) {
  // Compared with the effective uid. For example, mode 0775 has the group write bit and is
  // refused, while 0755 passes. The message prints the mode masked to 07777 in octal.
  const uid_t self = ::geteuid();
  if (st.st_uid != self || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return absl::PermissionDeniedError(common::Sprintf(
        "%s %s must belong to uid %d and not be writable by group or others (owner %d, mode %o)",
        what, Shown(path), static_cast<int64_t>(self), static_cast<int64_t>(st.st_uid),
        static_cast<int64_t>(st.st_mode & 07777)));
  }
  return absl::OkStatus();
}

// The plugin directory, open, once its owner and mode are checked.
absl::StatusOr<ScriptFile> OpenDirectory(const std::string& dir) {
  // O_DIRECTORY makes a non-directory fail to open. fstat on the same descriptor means the
  // directory checked is the one openat later resolves names in.
  ScriptFile d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd() < 0) return common::ErrnoError("open " + Shown(dir), errno);
  struct stat st {};
  if (::fstat(d.fd(), &st) != 0) return common::ErrnoError("stat " + Shown(dir), errno);
  if (absl::Status s = CheckOwner(st, dir, "plugin directory"); !s.ok()) return s;
  return d;
}

// `filename` in the open directory, without following a symbolic link; checked to be a regular
// file of ours.
absl::StatusOr<ScriptFile> OpenScript(const ScriptFile& dir, const std::string& path,
                                      const std::string& filename) {
  // Resolved relative to the checked directory's descriptor, so the path cannot be switched
  // between the check and the open. O_NOFOLLOW makes a symbolic link in the last component fail to
  // open. checkScript reads a NotFound status from here as "no file yet".
  ScriptFile f(::openat(dir.fd(), filename.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (f.fd() < 0) return common::ErrnoError("open " + Shown(path), errno);
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return common::ErrnoError("stat " + Shown(path), errno);
  // Directories, FIFOs and devices are refused before anything reads them.
  if (!S_ISREG(st.st_mode)) {
    return absl::PermissionDeniedError(
        common::Sprintf("script %s is not a regular file", Shown(path)));
  }
  if (absl::Status s = CheckOwner(st, path, "script"); !s.ok()) return s;
  return f;
}

// The MD5 digest of the open file's bytes, read from its start.
absl::StatusOr<std::string> DigestOf(const ScriptFile& f, const std::string& path) {
  // pread from offset 0 does not depend on, or move, the descriptor's position. The same 64 MiB
  // cap as a download applies.
  std::string bytes;
  char buf[64 * 1024];
  off_t at = 0;
  for (;;) {
    ssize_t k = ::pread(f.fd(), buf, sizeof buf, at);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return common::ErrnoError("read " + Shown(path), errno);
    if (k == 0) break;
    if (bytes.size() + static_cast<size_t>(k) > kMaxScriptBytes) {
      return absl::ResourceExhaustedError(
          common::Sprintf("script %s is over %d bytes", Shown(path), kMaxScriptBytes));
    }
    bytes.append(buf, static_cast<size_t>(k));
    at += k;
  }
  return Md5Hex(bytes);
}

// The chmod goes through the descriptor, so the file changed is the one checked. 0755 also clears
// any group or other write bit.
absl::Status SetMode(const ScriptFile& f, const std::string& path) {
  if (::fchmod(f.fd(), 0755) != 0) return common::ErrnoError("chmod " + Shown(path), errno);
  return absl::OkStatus();
}

// After a download: the file now in place, checked as any other (it may have been swapped
// since the rename).
absl::StatusOr<ScriptFile> OpenFetched(const ScriptFile& dir, const std::string& path,
                                       const std::string& filename, const std::string& checksum) {
  // The file is reopened and rehashed, so the descriptor returned is one whose bytes match
  // `checksum`.
  absl::StatusOr<ScriptFile> f = OpenScript(dir, path, filename);
  if (!f.ok()) return f.status();
  absl::StatusOr<std::string> digest = DigestOf(*f, path);
  if (!digest.ok()) return digest.status();
  if (*digest != checksum) {
    return absl::DataLossError(
        common::Sprintf("script %s changed after its download: md5sum %s", Shown(path), *digest));
  }
  if (absl::Status s = SetMode(*f, path); !s.ok()) return s;
  return f;
}

}  // namespace

// The steps run in this order: name, directory, script. A missing script is downloaded and
// reopened; a present one whose digest matches gets its mode set and is returned; a mismatch is
// downloaded and reopened. The result is the open descriptor of the file that passed the checks.
absl::StatusOr<ScriptFile> checkScript(const std::string& downloadDomainName,
                                       const std::string& dir, const std::string& filename,
                                       const std::string& checksum) {
  if (!IsPlainName(filename)) {
    return absl::InvalidArgumentError(
        common::Sprintf("script name %s is not a plain file name", Shown(filename)));
  }
  const std::string path = PluginPath(dir, filename);
  absl::StatusOr<ScriptFile> d = OpenDirectory(dir);
  if (!d.ok()) return d.status();
  absl::StatusOr<ScriptFile> in = OpenScript(*d, path, filename);
  if (!in.ok()) {
    if (absl::IsNotFound(in.status())) {  // ENOENT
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
      return OpenFetched(*d, path, filename, checksum);
    }
    // A refusal is the run's one line (PluginRun logs it); other failures get the check's own.
    if (!absl::IsPermissionDenied(in.status())) {
      log::WARN("[plugins][checkScript] open script", Shown(filename), "failed:", in.status());
    }
    return in.status();
  }
  absl::StatusOr<std::string> digest = DigestOf(*in, path);
  if (!digest.ok()) return digest.status();
  log::INFOF("[plugins][checkScript] script %s md5sum: %s, checksum: %s\n", Shown(filename),
             *digest, Shown(checksum));
  // The mode is set again on every run that finds the digest matching.
  if (*digest == checksum) {
    if (absl::Status s = SetMode(*in, path); !s.ok()) return s;
    return in;
  }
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
  return OpenFetched(*d, path, filename, checksum);
}

}  // namespace agent::plugins
