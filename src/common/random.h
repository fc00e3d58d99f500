// Randomness seam: uniform whole numbers and version-4 UUIDs. Tests use a scripted source.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string>

namespace agent::common {

class Random {
 public:
  virtual ~Random() = default;
  // Uniform in [0, n); 0 when n <= 0.
  virtual int64_t Intn(int64_t n) = 0;
  // A random (version 4) UUID in its 36-character text form.
  virtual std::string Uuid4() = 0;
};

class RealRandom final : public Random {
 public:
  RealRandom();
  int64_t Intn(int64_t n) override;
  std::string Uuid4() override;

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;
};

// Formats 16 bytes as a version-4, variant-1 UUID (the version and variant bits are set here).
std::string FormatUuid4(uint8_t bytes[16]);

}  // namespace agent::common
