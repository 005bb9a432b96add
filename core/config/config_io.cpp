// box.ini reading and writing, driven by the key table.
#include "core/config/config_io.h"

#include "core/config/config_keys.h"
#include "core/config/config_lock.h"
#include "core/config/config_validate.h"
#include "core/config/device_facts.h"
#include "core/config/group_config.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/text_util.h"
#include "platform/command_runner.h"
#include "platform/paths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <type_traits>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// One setting line of a file: its value and where it stands.
struct ini_line {
  std::string value;
  size_t number = 0;  // 1 for the first line
  bool used = false;  // a key of the table took it
};

// A key text shown in the log only when it looks like a key: a damaged or
// foreign line may hold anything, a secret among it.
std::string shown_key(const std::string& key) {
  const std::string unshown = "a line that matches no key";
  if (key.empty() || key.size() > 64) return unshown;
  for (unsigned char c : key)
    if (!std::isalnum(c) && c != '_' && c != ' ' && c != '\t' && c != '-' && c != '.') return unshown;
  return "\"" + key + "\"";
}

// The value of the first non-comment line of every key; later lines with the
// same key are never looked at. A key ends at the line's first ':'. A
// byte-order mark before the first line (an editor's) is skipped. The box
// saves whole files with a line end after every line; a file written by hand
// or by an installer may end without one, and its last line is read all the
// same (and logged). Each line that is not read, apart from comments and
// empty lines, is logged with its number; values never are.
std::unordered_map<std::string, ini_line> index_lines(const std::string& path, const std::string& text) {
  std::unordered_map<std::string, ini_line> values;
  static const std::string bom = "\xEF\xBB\xBF";
  size_t start = 0;
  if (text.compare(0, bom.size(), bom) == 0) {
    start = bom.size();
    log_info("%s: byte-order mark skipped", path.c_str());
  }
  for (size_t number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    size_t stop = end == std::string::npos ? text.size() : end;
    size_t len = stop - start;
    if (len > 0 && text[start + len - 1] == '\r') --len;
    size_t colon = text.find(':', start);
    bool has_key = colon != std::string::npos && colon < start + len;
    std::string key = has_key ? text.substr(start, colon - start) : std::string();
    char first = len > 0 ? text[start] : '\0';
    bool comment = first == '!' || first == '#' || first == ';';
    if (end == std::string::npos && len > 0 && !comment)
      log_info("%s line %zu: %s has no line end, read as the last line", path.c_str(), number,
               has_key ? shown_key(key).c_str() : "the last line");
    if (len > 0 && !comment) {
      if (!has_key) {
        log_error("%s line %zu: no ':' in the line, ignored", path.c_str(), number);
      } else {
        auto [at, added] = values.emplace(key, ini_line{text.substr(colon + 1, start + len - colon - 1), number});
        if (!added)
          log_error("%s line %zu: %s repeats line %zu, the first is kept", path.c_str(), number,
                    shown_key(key).c_str(), at->second.number);
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return values;
}

// Lines whose key is none of the table's, logged in file order. A key
// written with blanks around it is named as such: the blanks belong to the
// key, so the line cannot be taken.
void log_unread_lines(const std::string& path, const std::unordered_map<std::string, ini_line>& lines) {
  std::vector<std::pair<size_t, const std::string*>> unread;
  for (const auto& [key, line] : lines)
    if (!line.used) unread.emplace_back(line.number, &key);
  std::sort(unread.begin(), unread.end());
  for (const auto& [number, key] : unread) {
    size_t first = key->find_first_not_of(" \t");
    size_t last = key->find_last_not_of(" \t");
    bool blanks = first != std::string::npos && (first != 0 || last + 1 != key->size());
    if (blanks)
      log_error("%s line %zu: blank around the key %s (a key is followed directly by ':'), ignored", path.c_str(),
                number, shown_key(key->substr(first, last - first + 1)).c_str());
    else
      log_error("%s line %zu: %s is no key, ignored", path.c_str(), number, shown_key(*key).c_str());
  }
}

// A secret never falls back to its built-in value because of a damaged byte:
// a setter never stores CR or NUL, so such bytes (an extra CR before the line
// end, a NUL from a damaged block) are dropped and the rest is the owner's
// value. Only a value with nothing left keeps the field as it was. The log
// names the key, never the value.
void read_secret(const config_key& key, int i, int j, const std::string& value, std::string& field) {
  if (is_single_line(value)) {
    field = value;
    return;
  }
  std::string kept;
  kept.reserve(value.size());
  for (char c : value)
    if (c != '\r' && c != '\0') kept += c;
  std::string name = expand_key(key, i, j);
  if (kept.empty()) {
    log_error("box.ini: value of %s holds only CR or NUL bytes, previous value kept", name.c_str());
    return;
  }
  log_error("box.ini: stray CR or NUL bytes dropped from the value of %s", name.c_str());
  field = std::move(kept);
}

// A number of the key's type, or the line is not taken (logged; numbers are
// never secret). A number outside its key's range is stored as the key table
// puts it right, so the next save writes it so; the log shows it as written.
// A negative number for an unsigned key is below its range; an unsigned key
// without a range keeps it modulo 2^32 (-1 is 4294967295). Ports and PIDs are
// put right by config_validate.
template <class T>
void read_number(const std::string& path, size_t number, const config_key& key, int i, int j,
                 const std::string& value, T& field) {
  int64_t parsed = 0;
  bool converts = parse_whole_number(value, parsed);
  if constexpr (std::is_same_v<T, int32_t>) converts = converts && parsed >= INT32_MIN && parsed <= INT32_MAX;
  std::string name = expand_key(key, i, j);
  if (!converts) {
    log_error("%s line %zu: value of %s is not a number of its type, ignored", path.c_str(), number, name.c_str());
    return;
  }
  int64_t settled = config_number_settled(key, parsed);
  if (settled != parsed)
    log_error("%s line %zu: %s=%lld is out of its range, %lld used", path.c_str(), number, name.c_str(),
              (long long)parsed, (long long)settled);
  config_store_number(field, T(settled));
}

// An empty value leaves numbers, lists and secrets as they were. Any other
// text takes it: the empty text is written as an empty value, so what a save
// wrote loads back the same (an empty host name or gateway does not turn into
// the default at the next start).
void read_value(const std::string& path, size_t number, const config_key& key, int i, int j,
                const std::string& value) {
  if (value.empty()) {
    if (key.type == key_type::text && !(key.flags & key_secret))
      static_cast<std::string*>(key_field(key, i, j))->clear();
    return;
  }
  void* field = key_field(key, i, j);
  switch (key.type) {
    case key_type::u32: read_number(path, number, key, i, j, value, *static_cast<uint32_t*>(field)); break;
    case key_type::i32: read_number(path, number, key, i, j, value, *static_cast<int32_t*>(field)); break;
    case key_type::text:
      if (key.flags & key_secret) {
        read_secret(key, i, j, value, *static_cast<std::string*>(field));
        return;
      }
      if (!is_single_line(value)) {
        log_error("box.ini: value of %s refused (line break or NUL)", expand_key(key, i, j).c_str());
        return;
      }
      *static_cast<std::string*>(field) = value;
      break;
    case key_type::bytes: {
      byte_list list;
      parse_byte_list(value, list);
      *static_cast<byte_list*>(field) = std::move(list);
      break;
    }
  }
}

// Reads a whole file, telling a missing file from one that cannot be read.
enum class file_read { ok, missing, unreadable };

file_read read_config_file(const std::string& path, std::string& text, int& error) {
  text.clear();
  error = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return error == ENOENT ? file_read::missing : file_read::unreadable;
  }
  char block[4096];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      ::close(fd);
      text.clear();
      return file_read::unreadable;
    }
    if (n == 0) break;
    text.append(block, size_t(n));
  }
  ::close(fd);
  return file_read::ok;
}

// Removes the temporary files a save killed between writing and renaming left
// behind: "<name>.tmp<pid>" next to each file config_save writes.
void remove_stale_temporaries() {
  for (const char* box_file : {"/box/box.ini", "/tmp/web/box.ini", "/tmp/web/box_persistent.ini"}) {
    std::string real = platform::box_path(box_file);
    size_t slash = real.rfind('/');
    std::string dir = real.substr(0, slash);
    std::string prefix = real.substr(slash + 1) + ".tmp";
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
      if (name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
      if (::unlinkat(::dirfd(d), name.c_str(), 0) == 0)
        log_info("removed %s/%s left by an interrupted save", dir.c_str(), name.c_str());
    }
    ::closedir(d);
  }
}

// Derives the MAC text and device_number from the device identifier.
std::string default_mac() {
  uint8_t id[8] = {};
  if (!device_facts().read_device_id(id)) return "00:08:08:0a:1b:66";
  box_cfg().device_number = uint32_t(id[6]) * 256 + id[7];
  // Zero bytes are replaced so the address never ends in zeros.
  const uint8_t fill[5] = {0x13, 0x14, 0x15, 0x16, 0x17};
  uint8_t mac[6] = {0};
  for (int b = 0; b < 5; ++b) mac[b + 1] = id[b + 3] ? id[b + 3] : fill[b];
  return mac_to_text(mac);
}

std::string with_device_suffix(const char* base) {
  uint32_t n = box_cfg().device_number;
  return n ? std::string(base) + "_" + std::to_string(n) : std::string(base);
}

bool write_copy(const std::string& box_path, const std::string& text) {
  std::string real = platform::box_path(box_path);
  platform::make_parent_dirs(real);
  return write_file_atomic(real, text, 0600);
}

// Defaults derived from the device identifier, kept for config_default_text.
std::string derived_mac, derived_hostname, derived_essid;

std::mutex save_mutex;
uint64_t save_generation = 0;     // under config_mutex
uint64_t written_generation = 0;  // under save_mutex

}  // namespace

std::string config_dir() { return "/box/"; }

std::string config_default_text(const config_key& key, int i, int j) {
  config_lock lock(config_mutex());
  if (key.scope == key_scope::box && !derived_mac.empty()) {
    if (key.pattern == "mac") return derived_mac;
    if (key.pattern == "hostname") return derived_hostname;
    if (key.pattern == "wifi_hostap_essid") return derived_essid;
  }
  return default_text(key, i, j);
}

bool parse_whole_number(const std::string& text, int64_t& out) {
  size_t p = 0;
  bool negative = p < text.size() && text[p] == '-';
  if (negative) ++p;
  if (p == text.size()) return false;
  uint64_t magnitude = 0;
  for (; p < text.size(); ++p) {
    char c = text[p];
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + uint64_t(c - '0');
    if (magnitude > 4294967295ull) return false;
  }
  out = negative ? -int64_t(magnitude) : int64_t(magnitude);
  return true;
}

bool parse_ini_u32(const std::string& value, uint32_t& out) {
  int64_t n;
  if (!parse_whole_number(value, n)) return false;
  // A negative number counts down from 2^32 (-1 is 4294967295).
  out = uint32_t(n);
  return true;
}

bool parse_ini_i32(const std::string& value, int32_t& out) {
  int64_t n;
  if (!parse_whole_number(value, n) || n < INT32_MIN || n > INT32_MAX) return false;
  out = int32_t(n);
  return true;
}

std::string join_ints(const byte_list& list) {
  std::string out;
  for (uint8_t b : list) out += std::to_string(unsigned(b)) + ",";
  return out;
}

void parse_byte_list(const std::string& text, byte_list& list) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!piece.empty()) list.push_back(uint8_t(std::strtoul(piece.c_str(), nullptr, 10)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

void config_set_defaults() {
  config_lock lock(config_mutex());
  for (const config_key& key : config_keys())
    for_each_instance(key, [&](int i, int j) { apply_default(key, i, j); });

  for (stream_config& s : group_cfg().streams) {
    config_store_number(s.venc_enable, 1u);
    config_store_number(s.idle, 0u);
    config_store_number(s.venc_width, s.venc_prefer_width);
    config_store_number(s.venc_height, s.venc_prefer_height);
    config_store_number(s.venc_framerate, s.venc_prefer_framerate);
  }

  box_config& b = box_cfg();
  b.mac = derived_mac = default_mac();
  b.hostname = derived_hostname = with_device_suffix("Encoder");
  b.wifi_hostap_essid = derived_essid = with_device_suffix("AP_Encoder");
  b.wifi_ifname = "wlan0";
  config_store_number(b.wifi_dev_exist, device_facts().get_if_mac_text(b.wifi_ifname, b.wifi_mac) ? 1u : 0u);
  config_store_number(b.wifi_enable, b.wifi_dev_exist ? 1u : 0u);
  b.g4_ifname = "usb0";
  b.g4_dev_exist = g4_device_exists();
  b.g4_enable = b.g4_dev_exist ? 1 : 0;
}

ini_read config_read_file(const std::string& box_path) {
  std::string text;
  int error = 0;
  file_read state = read_config_file(platform::box_path(box_path), text, error);
  if (state == file_read::missing) return ini_read{ini_read::missing, error};
  if (state == file_read::unreadable) return ini_read{ini_read::unreadable, error};
  if (text.empty()) return ini_read{ini_read::empty, 0};
  auto lines = index_lines(box_path, text);
  bool any = false;
  config_lock lock(config_mutex());
  for (const config_key& key : config_keys()) {
    for_each_instance(key, [&](int i, int j) {
      auto it = lines.find(expand_key(key, i, j));
      if (it == lines.end()) return;
      any = true;
      it->second.used = true;
      read_value(box_path, it->second.number, key, i, j, it->second.value);
    });
  }
  log_unread_lines(box_path, lines);
  return ini_read{any ? ini_read::read : ini_read::no_setting, 0};
}

std::string config_ini_text() {
  config_lock lock(config_mutex());
  const auto& keys = config_keys();
  std::string text;
  text.reserve(40000);
  auto put = [&](const config_key& key, int i, int j) {
    if (key.flags & key_box_copy_only) return;
    text += expand_key(key, i, j);
    text += ':';
    text += key_value_text(key, i, j);
    text += '\n';
  };
  // Rows of one scope form a block that repeats per index; a stream block
  // carries the overlay block after it.
  size_t r = 0;
  while (r < keys.size()) {
    size_t end = r;
    while (end < keys.size() && keys[end].scope == keys[r].scope) ++end;
    switch (keys[r].scope) {
      case key_scope::box:
      case key_scope::group:
        for (size_t k = r; k < end; ++k) put(keys[k], 0, 0);
        break;
      case key_scope::profile:
        for (int p = 0; p < 3; ++p)
          for (size_t k = r; k < end; ++k) put(keys[k], p, 0);
        break;
      case key_scope::tty:
        for (int n = 0; n < 20; ++n)
          for (size_t k = r; k < end; ++k) put(keys[k], n, 0);
        break;
      case key_scope::stream:
      case key_scope::osd: {
        size_t osd_begin = end, osd_end = end;
        if (keys[r].scope == key_scope::stream)
          while (osd_end < keys.size() && keys[osd_end].scope == key_scope::osd) ++osd_end;
        else
          osd_begin = r;  // an overlay block without a stream block before it
        size_t stream_end = keys[r].scope == key_scope::stream ? end : r;
        for (int s = 0; s < config_stream_count; ++s) {
          for (size_t k = r; k < stream_end; ++k) put(keys[k], s, 0);
          for (int a = 0; a < config_osd_count; ++a)
            for (size_t k = osd_begin; k < osd_end; ++k) put(keys[k], s, a);
        }
        end = osd_end;
        break;
      }
    }
    r = end;
  }
  return text;
}

bool write_file_if_changed(const std::string& box_path, const std::string& text) {
  std::string real = platform::box_path(box_path);
  if (file_exists(real) && read_whole_file(real) == text) {
    log_info("%s has the same content.", box_path.c_str());
    return true;
  }
  platform::make_parent_dirs(real);
  return write_file_atomic(real, text, 0600);
}

bool config_save() {
  std::string text;
  std::string mac;
  uint64_t generation;
  {
    config_lock lock(config_mutex());
    text = config_ini_text();
    mac = key_value_text(*find_config_key("mac"), 0, 0);
    generation = ++save_generation;
  }
  bool ok = true;
  {
    std::lock_guard<std::mutex> lock(save_mutex);
    // A later snapshot was written already by another thread: this one is stale.
    if (generation < written_generation) return true;
    written_generation = generation;
    ok = write_copy("/tmp/web/box_persistent.ini", text) && ok;
    ok = write_copy("/tmp/web/box.ini", text) && ok;
    ok = write_file_if_changed(config_dir() + "/box.ini", text + "mac:" + mac + "\n") && ok;
  }
  platform::run_command("sync");
  if (!ok) log_error("%s", "config_save failed");
  return ok;
}

namespace {
// Defaults, then the two files, validated; the caller holds the lock.
void load_record() {
  remove_stale_temporaries();
  config_set_defaults();
  config_read_file(config_dir() + "/box_persistent.ini");
  std::string path = config_dir() + "/box.ini";
  ini_read box_ini = config_read_file(path);
  switch (box_ini.state) {
    case ini_read::read: break;
    case ini_read::missing: log_info("%s is missing, settings start from their defaults", path.c_str()); break;
    case ini_read::unreadable:
      log_error("%s cannot be read (%s), settings start from their defaults", path.c_str(),
                std::strerror(box_ini.error));
      break;
    case ini_read::empty: log_error("%s is empty, settings start from their defaults", path.c_str()); break;
    case ini_read::no_setting:
      log_error("%s holds no setting, settings start from their defaults", path.c_str());
      break;
  }
  config_validate();
  settle_repeated_ports();
}
}  // namespace

void config_load() {
  {
    config_lock lock(config_mutex());
    load_record();
  }
  // Written with the lock let go, as every save is.
  config_save();
}
