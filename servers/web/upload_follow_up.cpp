// What an upload does once its file is on disk: convert a logo, unpack and
// run the update archive, put a new HTTPS certificate and key in use.
#include "capture/osd/osd.h"
#include "core/config/config.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/reboot.h"
#include "platform/command_runner.h"
#include "platform/paths.h"
#include "servers/net/tls_context.h"
#include "servers/web/upload_progress.h"
#include "servers/web/upload_writer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int max_logo_pixels = 921600;
constexpr const char* archive_dir = "/tmp/uk/";

std::string replace_last(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.rfind(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The converter writes the overlay picture next to the .png; a good one is
// copied into the configuration directory (another file system on the box,
// so no rename) and the scratch copy removed. A refused logo leaves neither
// the picture nor the converted file behind (/tmp is RAM on the box).
int convert_logo(const std::string& png) {
  std::string osd = replace_last(png, ".png", ".osd");
  std::string out;
  platform::run_program({"/tmp/png2bmp", png, osd, "3"}, &out);
  int width = 0, height = 0;
  std::string osd_real = platform::box_path(osd);
  auto refuse = [&] {
    ::unlink(osd_real.c_str());
    ::unlink(platform::box_path(png).c_str());
    return upload_no_part;
  };
  if (out.find("success") == std::string::npos || read_osd_size(&width, &height, osd_real.c_str()) != 0 ||
      width <= 0 || height <= 0 || int64_t(width) * height > max_logo_pixels) {
    log_error("logo %s not converted", png.c_str());
    return refuse();
  }
  std::string target = osd;
  target.replace(0, 5, "/box/");  // osd begins "/tmp/"
  std::string picture = read_whole_file(osd_real);
  if (!write_file_atomic(platform::box_path(target), picture, 0644)) return refuse();
  ::unlink(osd_real.c_str());
  log_info("logo %s installed", target.c_str());
  return 0;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// The archive is unpacked into a directory of its own, emptied first, so
// nothing it brings lands beside the box's files; only its update script is
// run, by the runner, and then the box restarts.
int run_update_archive() {
  std::string dir = platform::box_path(archive_dir);
  ::nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  platform::make_parent_dirs(dir + "x");
  // A refused archive takes what it unpacked and itself out of /tmp.
  auto refuse = [&dir] {
    ::nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    ::unlink(platform::box_path("/tmp/uk.rar").c_str());
    return upload_no_part;
  };
  int ret = platform::run_program({"/box/unrar", "x", "-o+", "/tmp/uk.rar", archive_dir});
  log_debug("ret == %d", ret);
  if (ret != 0) return refuse();
  std::string script = std::string(archive_dir) + "uk.txt";
  if (!file_exists(platform::box_path(script))) {
    log_error("update archive has no uk.txt");
    return refuse();
  }
  platform::run_program({"sh", script});
  reboot_system();
  return 0;
}

bool certificate_loads(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return false;
  X509_free(cert);
  return true;
}

bool private_key_loads(const std::string& path) {
  std::string pass;
  {
    config_lock lock(config_mutex());
    pass = box_cfg().https_private_pass;
  }
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  // Never null: OpenSSL would prompt on the terminal.
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, &pass[0]);
  std::fclose(f);
  pass.assign(pass.size(), '\0');
  if (!key) return false;
  EVP_PKEY_free(key);
  return true;
}

// A new certificate or key waits as "<name>.new" beside the one in use until
// it forms a pair that loads; then both replace the pair in use, and the
// HTTPS listeners serve the new pair to every new connection. A file that
// does not load is refused and the pair in use stays.
int install_tls_half(const upload_target& target) {
  const std::string cert = platform::box_path("/box/public.crt");
  const std::string key = platform::box_path("/box/private.key");
  const std::string cert_new = cert + ".new";
  const std::string key_new = key + ".new";
  bool is_cert = target.kind == upload_kind::certificate;
  const std::string& staged = is_cert ? cert_new : key_new;
  if (is_cert ? !certificate_loads(staged) : !private_key_loads(staged)) {
    log_error("uploaded %s does not load", is_cert ? "certificate" : "private key");
    ::unlink(staged.c_str());
    return upload_no_part;
  }
  std::string cert_use = file_exists(cert_new) ? cert_new : cert;
  std::string key_use = file_exists(key_new) ? key_new : key;
  int rc = try_tls_context(cert_use, key_use);
  if (rc != 0) {
    log_info("https %s stored; it waits for its %s", is_cert ? "certificate" : "private key",
             is_cert ? "private key" : "certificate");
    return 0;
  }
  bool ok = true;
  if (cert_use == cert_new) ok = ::rename(cert_new.c_str(), cert.c_str()) == 0 && ok;
  if (key_use == key_new) ok = ::rename(key_new.c_str(), key.c_str()) == 0 && ok;
  log_info("https certificate and key in use");
  return ok ? 0 : upload_no_part;
}

}  // namespace

std::string upload_write_path(const upload_target& target) {
  if (target.kind == upload_kind::certificate || target.kind == upload_kind::private_key) return target.path + ".new";
  return target.path;
}

int upload_follow_up(const upload_target& target) {
  switch (target.kind) {
    case upload_kind::logo:
      return convert_logo(target.path);
    case upload_kind::archive:
      return run_update_archive();
    case upload_kind::certificate:
    case upload_kind::private_key:
      return install_tls_half(target);
    case upload_kind::plain:
      break;
  }
  return 0;
}
