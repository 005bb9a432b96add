/*
 * Builds a SOAP request as one string, without an XML library: the body goes in as given, and a
 * non-empty user adds a login header whose digest OpenSSL computes. With an empty user the Header
 * element is still there, but empty.
 */
#include "tests/support/soap_envelope.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>

namespace {

std::string base64(const unsigned char* data, size_t n) {
  // Base64 makes 4 characters of every 3 bytes begun and EVP_EncodeBlock adds a NUL, so 128 is
  // enough for at most 93 bytes of input; the 20-byte SHA-1 gives 28 characters, the 16-byte nonce
  // 24.
  unsigned char out[128];
  int len = EVP_EncodeBlock(out, data, int(n));
  return std::string(reinterpret_cast<char*>(out), size_t(len));
}

}  // namespace

std::string soap_envelope(const std::string& body, const std::string& user, const std::string& password,
                          long created_shift_s) {
  std::string header;
  if (!user.empty()) {
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    char created[32];
    time_t now = ::time(nullptr) + created_shift_s;
    struct tm t {};
    gmtime_r(&now, &t);
    std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &t);
    // The digest covers the nonce's raw bytes, not its base64 form, then the same Created text the
    // header carries. The explicit length keeps zero bytes inside the nonce.
    std::string text = std::string(reinterpret_cast<char*>(nonce), sizeof nonce) + created + password;
    unsigned char sha[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), sha, &n, EVP_sha1(), nullptr);
    header = "<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-"
             "1.0.xsd\" xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0."
             "xsd\"><wsse:UsernameToken><wsse:Username>" +
             user +
             "</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-"
             "username-token-profile-1.0#PasswordDigest\">" +
             base64(sha, n) + "</wsse:Password><wsse:Nonce>" + base64(nonce, sizeof nonce) +
             "</wsse:Nonce><wsu:Created>" + created + "</wsu:Created></wsse:UsernameToken></wsse:Security>";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
         "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Header>" +
         header + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}
