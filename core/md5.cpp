// MD5 through the TLS library's digest, never a digest of our own.
#include "core/md5.h"

#include <openssl/evp.h>

#include <cstdio>

std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr) != 1) n = 0;
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size_t(n) * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}
