// Where an uploaded file goes, chosen by its (short) name.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Logo pictures larger than this are refused.
constexpr uint64_t max_logo_bytes = 1536000;

enum class upload_kind {
  plain,        // stored, takes effect at the next start
  logo,         // converted to an overlay picture in the configuration directory
  archive,      // the update archive: unpacked and its script run, then a reboot
  certificate,  // the HTTPS certificate: put in use together with a matching key
  private_key,  // the HTTPS private key
};

struct upload_target {
  int result = 0;    // 0, or upload_bad_name / upload_logo_too_big
  std::string path;  // box path of the destination; a directory ("/box/") cannot be written
  upload_kind kind = upload_kind::plain;
  unsigned mode = 0644;  // files holding settings or keys: 0600
};

// The first matching row wins; names compare case-sensitively. A logo name
// must be a plain name of letters, digits, '.', '_' and '-'.
upload_target choose_upload_target(std::string_view short_name, uint64_t size);
