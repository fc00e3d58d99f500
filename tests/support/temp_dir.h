// A directory of its own for one test, removed afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace agent::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes `content` to `rel`, creating parent directories.
  std::string Write(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
// The directory of checked-in fixture trees.
std::string FixturePath(const std::string& rel);

}  // namespace agent::testing
