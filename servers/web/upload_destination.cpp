// The table of accepted upload names.
#include "servers/web/upload_destination.h"

#include "servers/web/upload_progress.h"

namespace {

// Maps an upload's short name and size to a destination path, kind and file mode, or to a refusal
// code. choose_upload_target tests its rows from the top down with the prefix and suffix helpers,
// and target() fills in the result for an accepted row. Nothing is written to disk here.
bool begins(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The length test comes first because the subtraction would wrap around for a name shorter than
// the suffix.
bool ends(std::string_view s, std::string_view e) { return s.size() >= e.size() && s.substr(s.size() - e.size()) == e; }

// Logo names reach the converter's argument list and the overlay settings:
// plain names only.
bool plain_logo_name(std::string_view name) {
  if (name.size() > 64 || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

upload_target target(std::string path, upload_kind kind = upload_kind::plain, unsigned mode = 0644) {
  upload_target t;
  t.path = std::move(path);
  t.kind = kind;
  t.mode = mode;
  return t;
}

}  // namespace

upload_target choose_upload_target(std::string_view name, uint64_t size) {
  if (begins(name, "up") && (ends(name, ".rar") || ends(name, ".bin"))) return target("/box/up.rar");
  if (name == "load") return target("/box/load");
  if (begins(name, "logo")) {
    // The search from offset 4 skips the prefix, and .png may stand anywhere after it: logo1.png
    // and logo1.png.old both match.
    if (name.find(".png", 4) != std::string_view::npos) {
      upload_target t;
      if (!plain_logo_name(name)) {
        t.result = upload_bad_name;
      } else if (size > max_logo_bytes) {
        t.result = upload_logo_too_big;
      } else {
        t = target("/tmp/" + std::string(name), upload_kind::logo);
      }
      return t;
    }
    // The result stays 0, so the refusal comes later, when the writer meets the trailing slash and
    // reports upload_no_part.
    return target("/box/");  // no picture: the writer cannot open a directory
  }
  if (name == "box.ini") return target("/box/box.ini", upload_kind::plain, 0600);
  if (name == "box_persistent.ini") return target("/box/box_persistent.ini", upload_kind::plain, 0600);
  if (name == "uImage") return target("/tmp/uImage");
  if (name == "mtd_debug") return target("/tmp/mtd_debug");
  if (begins(name, "uk") && (ends(name, ".rar") || ends(name, ".bin")))
    return target("/tmp/uk.rar", upload_kind::archive, 0600);
  // The path names the file in use; upload_write_path adds .new to it, so an upload never
  // overwrites that file directly.
  if (begins(name, "public") && (ends(name, ".crt") || ends(name, ".pem")))
    return target("/box/public.crt", upload_kind::certificate);
  if (begins(name, "private") && (ends(name, ".key") || ends(name, ".pem")))
    return target("/box/private.key", upload_kind::private_key, 0600);
  upload_target none;
  none.result = upload_bad_name;
  return none;
}
