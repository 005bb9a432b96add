// The npm ONVIF clients and curl-side SOAP envelopes for the tests.
#include "tests/onvif/onvif_peer.h"

#include "tests/support/process.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>
#include <string>

namespace {

std::string client_dir() {
  std::string binary = ENCODERD_BINARY;
  return binary.substr(0, binary.rfind('/')) + "/onvif-client";
}

std::string base64(const unsigned char* data, size_t n) {
  unsigned char out[128];
  int len = EVP_EncodeBlock(out, data, int(n));
  return std::string(reinterpret_cast<char*>(out), size_t(len));
}

}  // namespace

bool install_onvif_client(std::string& why) {
  why.clear();
  int rc = run_and_capture({"sh", std::string(ENCODERD_SOURCE_DIR) + "/tests/onvif/install_onvif_client.sh",
                            client_dir()},
                           why, 300);
  return rc == 0;
}

std::string run_onvif_client(const std::string& host, int port, const std::string& user,
                             const std::string& password, const std::vector<std::string>& steps, int timeout_s) {
  return run_onvif_client(host, std::to_string(port), user, password, steps, timeout_s);
}

std::string run_onvif_client(const std::string& host, const std::string& port, const std::string& user,
                             const std::string& password, const std::vector<std::string>& steps, int timeout_s) {
  std::vector<std::string> argv{"node", std::string(ENCODERD_SOURCE_DIR) + "/tests/onvif/onvif_client.js",
                                client_dir(), host, port, user, password};
  argv.insert(argv.end(), steps.begin(), steps.end());
  std::string out;
  run_and_capture(argv, out, timeout_s);
  return out;
}

std::string run_node_onvif_client(const std::string& xaddr, const std::string& user, const std::string& password,
                                  const std::vector<std::string>& steps, int timeout_s) {
  std::vector<std::string> argv{"node", std::string(ENCODERD_SOURCE_DIR) + "/tests/onvif/node_onvif_client.js",
                                client_dir(), xaddr, user, password};
  argv.insert(argv.end(), steps.begin(), steps.end());
  std::string out;
  run_and_capture(argv, out, timeout_s);
  return out;
}

std::string run_onvif_nvt_client(const std::string& host, int port, const std::string& user,
                                 const std::string& password, const std::vector<std::string>& steps, int timeout_s) {
  std::vector<std::string> argv{"node", std::string(ENCODERD_SOURCE_DIR) + "/tests/onvif/onvif_nvt_client.js",
                                client_dir(), host, std::to_string(port), user, password};
  argv.insert(argv.end(), steps.begin(), steps.end());
  std::string out;
  run_and_capture(argv, out, timeout_s);
  return out;
}

std::string client_step_line(const std::string& output, const std::string& step) {
  std::string key = "{\"step\":\"" + step + "\"";
  size_t at = output.find(key);
  if (at == std::string::npos) return std::string();
  return output.substr(at, output.find('\n', at) - at);
}

std::string soap_envelope(const std::string& body, const std::string& user, const std::string& password) {
  std::string header;
  if (!user.empty()) {
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    char created[32];
    time_t now = ::time(nullptr);
    struct tm t {};
    gmtime_r(&now, &t);
    std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &t);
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
