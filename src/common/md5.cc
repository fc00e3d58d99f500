/*
 * Hashes the bytes with OpenSSL's one-shot EVP_Digest using MD5 and writes each digest byte as two
 * lower-case hex digits, high nibble first.
 */
#include "common/md5.h"

#include <openssl/evp.h>

namespace agent::common {

std::string Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // EVP_Digest sets len to the digest size, which is 16 bytes for MD5, giving 32 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace agent::common
