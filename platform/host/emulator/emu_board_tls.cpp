// The box image's HTTPS certificate pair, made on first start of a new root:
// an RSA key and a self-signed certificate for the loopback names, written
// with OpenSSL's own API.
#include "platform/host/emulator/emu_board_files.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <sys/stat.h>

namespace emu {
namespace {

// These deleters let unique_ptr release the OpenSSL objects on every return path, early error
// returns included.
struct pkey_free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct x509_free {
  void operator()(X509* x) const { X509_free(x); }
};
struct bio_free {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Passes the certificate as both issuer and subject, which fits a self-signed one. X509_add_ext
// stores a copy, so the extension built here is freed whether or not adding it worked.
bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Writes what write() puts into a memory BIO to path (through a temporary
// name, so a half-written file never stands under the real one).
template <class F>
bool write_pem(const std::string& path, mode_t mode, F&& write) {
  std::unique_ptr<BIO, bio_free> bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) return false;
  char* data = nullptr;
  // data points into the BIO's own buffer, so the BIO has to outlive the fwrite below.
  long size = BIO_get_mem_data(bio.get(), &data);
  std::string tmp = path + ".part";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  ::chmod(tmp.c_str(), mode);
  bool ok = std::fwrite(data, 1, size_t(size), f) == size_t(size);
  // fclose flushes, so its result counts too; it stands before "&& ok" so that the file is closed
  // even after a short write.
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

bool make_certificate_pair(const std::string& cert_path, const std::string& key_path, std::string& err) {
  std::unique_ptr<EVP_PKEY, pkey_free> key(EVP_RSA_gen(2048));
  std::unique_ptr<X509, x509_free> cert(X509_new());
  if (!key || !cert) {
    err = "key generation failed";
    return false;
  }
  X509* x = cert.get();
  // The field counts from zero: 2 means X.509 v3, which the extensions below need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), long(std::time(nullptr)));
  // Starting a day back keeps the certificate valid for a client whose clock runs up to a day
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(x), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 24 * 3600);
  X509_set_pubkey(x, key.get());
  // This is the certificate's own name object: the entries go straight into it, and it must not be
  // freed here.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("encoderd"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  // Signing comes last because the signature covers all fields set above; a later change would
  // invalidate it. X509_sign returns the signature's length, hence the test for <= 0.
  if (!add_extension(x, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") ||
      !add_extension(x, NID_basic_constraints, "critical,CA:FALSE") || X509_sign(x, key.get(), EVP_sha256()) <= 0) {
    err = "certificate signing failed";
    return false;
  }
  // If the key is written and the certificate is not, install_board_files finds one missing at the
  // next start and makes both anew.
  if (!write_pem(key_path, 0600, [&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
      }) ||
      !write_pem(cert_path, 0644, [&](BIO* b) { return PEM_write_bio_X509(b, x) == 1; })) {
    err = "cannot write " + key_path + " or " + cert_path;
    return false;
  }
  return true;
}

}  // namespace emu
