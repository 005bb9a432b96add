// MD5 through the TLS library's digest, never a digest of our own.
#include "core/md5.h"

#include "core/text_util.h"

#include <openssl/evp.h>

std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr) != 1) n = 0;
  return lower_hex(digest, n);
}
