// srt:// address parsing, configuration defaults and the logged form.
#include "outputs/publish/srt_url.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/config/config.h"
#include "core/log.h"
#include "core/url_secrets.h"

namespace {

const char scheme[] = "srt://";
constexpr size_t scheme_length = sizeof scheme - 1;

// Leading white space and a sign allowed, digits up to the first other
// character; false without digits or outside the 32-bit range.
bool read_int(const std::string& text, int& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old ERANGE would otherwise reject a
  // good number.
  errno = 0;
  long long v = std::strtoll(begin, &end, 10);
  // "3000000000" fits a long long but not an int and is refused; "120ms" gives 120.
  if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  value = int(v);
  return true;
}

int int_or_unset(const std::string& text) {
  int v = -1;
  return read_int(text, v) ? v : -1;
}

int port_or_unset(const std::string& text) {
  int v = -1;
  return read_int(text, v) && v >= 1 && v <= 65535 ? v : -1;
}

std::string trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  size_t first = s.find_first_not_of(blanks);
  // Only blanks: substr with npos as its start would throw.
  if (first == std::string::npos) return {};
  size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

void set_query_item(const std::string& key, const std::string& value, srt_url_options& out) {
  if (key == "mode") {
    // An empty mode keeps the value it had; the other keys accept an empty value, which makes them
    // unset again. Of several equal keys the last one wins.
    if (!value.empty()) out.mode = value;
  } else if (key == "streamid") {
    out.streamid = value;
  } else if (key == "passphrase") {
    out.passphrase = value;
  } else if (key == "pbkeylen") {
    out.pbkeylen = int_or_unset(value);
  } else if (key == "latency") {
    out.latency = int_or_unset(value);
  } else if (key == "maxbw") {
    out.maxbw = int_or_unset(value);
  } else if (key == "rcvbuf") {
    out.rcvbuf = int_or_unset(value);
  } else if (key == "sndbuf") {
    out.sndbuf = int_or_unset(value);
  } else if (key == "ipttl") {
    out.ipttl = int_or_unset(value);
  } else if (key == "conntimeo") {
    out.conntimeo = int_or_unset(value);
  }
}

}  // namespace

int parse_srt_url(const std::string& uri, srt_url_options& out) {
  out = srt_url_options{};
  if (uri.size() <= scheme_length || uri.compare(0, scheme_length, scheme) != 0) return -1;

  std::string rest = uri.substr(scheme_length);
  size_t question = rest.find('?');
  // Without a '?' the position is npos and substr takes the whole rest.
  std::string authority = rest.substr(0, question);
  std::string query = question == std::string::npos ? std::string() : rest.substr(question + 1);

  size_t colon = authority.find(':');
  if (colon == std::string::npos) {
    out.host = authority;
  } else {
    out.host = authority.substr(0, colon);
    out.port = port_or_unset(authority.substr(colon + 1));
  }

  size_t start = 0;
  // The <= lets a trailing '&' end the loop normally: for "latency=120&" start becomes 12, the
  // size, the item is empty and the loop breaks.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string item = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!item.empty()) {
      size_t eq = item.find('=');
      // Split at the first '=' only, so a stream id such as "#!::r=live" keeps its own.
      std::string key = trim(item.substr(0, eq));
      std::string value = eq == std::string::npos ? std::string() : trim(item.substr(eq + 1));
      set_query_item(key, value, out);
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }

  if (out.mode == "listener") out.host.clear();
  if (out.pbkeylen != 16 && out.pbkeylen != 24 && out.pbkeylen != 32) out.pbkeylen = -1;
  // latency=10 becomes -1 here and then takes the configured latency in apply_srt_defaults.
  if (out.latency < 20 || out.latency > 8000) out.latency = -1;
  if (out.port < 1 || out.port > 65535) out.port = -1;
  return 0;
}

void apply_srt_defaults(int index, srt_url_options& options) {
  if (index < 0 || index >= 9) return;
  const stream_config& s = group_cfg().streams[index];
  // An empty passphrase= in the address counts as unset and also gets the configured key.
  if (options.passphrase.empty() && s.srt_key_enable) options.passphrase = config_text(s.srt_key);
  // 1 MiB/s or less leaves the library's own limit.
  if (options.maxbw == -1 && s.venc_srt_max_bandwidth > 1048576u) options.maxbw = int64_t(s.venc_srt_max_bandwidth);
  if (options.latency == -1) options.latency = int(s.venc_srt_latency);
  if (options.ipttl == -1) options.ipttl = int(box_cfg().udp_ttl);
}

void print_srt_url(const char* uri, const srt_url_options& o) {
  log_info("url: \"%s\"", mask_url_secrets(uri ? uri : "").c_str());
  log_info("  host: \"%s\"", o.host.c_str());
  log_info("  port: %d", o.port);
  log_info("  streamid: \"%s\"", mask_srt_streamid(o.streamid).c_str());
  log_info("  passphrase: \"%s\"", o.passphrase.empty() ? "" : "***");
  log_info("  pbkeylen: %d", o.pbkeylen);
  log_info("  latency: %d", o.latency);
  log_info("  maxbw: %ld", long(o.maxbw));
  log_info("  rcvbuf: %d", o.rcvbuf);
  log_info("  sndbuf: %d", o.sndbuf);
  log_info("  ipttl: %d", o.ipttl);
  log_info("  conntimeo: %d", o.conntimeo);
}
