// Wi-Fi station status and scan list from wpa_cli.
#include "device/net/wifi_status.h"

#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/text_util.h"
#include "core/xml_writer.h"
#include "device/net/if_queries.h"
#include "device/net/wired_network.h"

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Ends in -i without a blank because the interface name is appended directly, as in "wpa_cli
// -iwlan0 status".
const char* const wpa_cli = "/usr/sbin/wpa_cli -i";

// Runs "wpa_cli -i<wifi_interface> <args>" when Wi-Fi is enabled and fitted;
// false when it was not run.
bool run_wpa_cli(const std::string& args, std::string& out) {
  const box_config& b = box_cfg();
  if (!b.wifi_enable || !b.wifi_dev_exist) return false;
  std::string ifname = config_text(b.wifi_ifname);
  // The name becomes part of a command line, so anything that is not an interface name stops here.
  if (!is_interface_name(ifname)) return false;
  read_command_output(wpa_cli + ifname + " " + args, out);
  // True says only that the command was issued; callers find out from the text whether it
  // answered.
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The latest scan documents, newest first. A reader holds its own reference,
// so publishing a new scan never frees a document being copied.
std::mutex scan_mutex;
std::deque<std::shared_ptr<const std::string>> scan_documents;  // under scan_mutex
// Readers take only the front document; the older ones age out, the seventh push dropping the
// oldest.
const size_t scan_documents_kept = 6;

}  // namespace

// Takes the first match anywhere in the text, so a key that is also the tail of another needs a
// leading "\n": "ssid=" alone would match inside "bssid=". Without a match, or without a line end
// after the value, value stays as it was.
void get_key_value(const std::string& output, const std::string& key, std::string& value) {
  size_t at = output.find(key);
  if (at == std::string::npos) return;
  size_t start = at + key.size();
  size_t end = output.find('\n', start);
  if (end == std::string::npos) return;
  value = output.substr(start, end - start);
}

// Turns the escapes in a printed SSID back into bytes: the eight characters \xc3\xa9 become the
// two bytes of an e with acute accent.
void decode_hex_escapes(std::string& text) {
  if (text.find("\\x") == std::string::npos) return;
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'x') {
      // A cut-off escape at the end counts as its available digits.
      int hi = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
      int lo = i + 3 < text.size() ? hex_digit(text[i + 3]) : -1;
      int value = hi < 0 || lo < 0 ? 0 : hi * 16 + lo;
      // Zero bytes and escapes with a missing or bad digit add nothing. A name made only of \x00
      // therefore ends up empty and gets the substitute text below.
      if (value) out += char(value);
      // The bound keeps i from passing the end when the last escape is shorter than four
      // characters.
      i = std::min(text.size(), i + 4);
      continue;
    }
    out += text[i++];
  }
  text = out.empty() ? std::string("Hidden Network") : out;
}

// pending counts the continuation bytes still owed: C3 sets it to 1 and A9 brings it back to 0, so
// C3 A9 passes while C3 alone fails at the end. Only this structure is checked, lead bytes of
// five- and six-byte forms are accepted, and empty input is valid.
bool is_valid_utf8(const unsigned char* bytes, size_t length) {
  size_t pending = 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = bytes[i];
    if (pending) {
      if ((c & 0xC0) != 0x80) return false;
      --pending;
      continue;
    }
    if (c < 0x80) continue;
    if ((c & 0xE0) == 0xC0) pending = 1;
    else if ((c & 0xF0) == 0xE0) pending = 2;
    else if ((c & 0xF8) == 0xF0) pending = 3;
    else if ((c & 0xFC) == 0xF8) pending = 4;
    else if ((c & 0xFE) == 0xFC) pending = 5;
    else return false;
  }
  return pending == 0;
}

// ssid is filled whenever the status names one, even if the result is false, and keeps its
// escapes; get_wifi_status is the one that decodes them.
bool wifi_is_connected(std::string& ssid) {
  std::string out;
  if (!run_wpa_cli("status", out)) return false;
  std::string state;
  get_key_value(out, "wpa_state=", state);
  get_key_value(out, "\nssid=", ssid);
  log_info("wifi state=%s", state.c_str());
  return state == "COMPLETED";
}

// Fields that cannot be read keep the caller's values, so the caller should set them beforehand.
// Two commands are needed: the status gives the BSSID, and the entry for that BSSID gives
// frequency and level.
void get_wifi_status(std::string& state, std::string& ssid, std::string& ip, std::string& freq, std::string& level) {
  std::string out;
  if (!run_wpa_cli("status", out)) return;
  get_key_value(out, "wpa_state=", state);
  get_key_value(out, "\nssid=", ssid);
  get_key_value(out, "\nip_address=", ip);
  decode_hex_escapes(ssid);
  std::string bssid;
  // Searched without a leading "\n", so it is found on the first line of the output too.
  get_key_value(out, "bssid=", bssid);
  // The daemon's text goes onto a command line only as a well-formed BSSID.
  if (bssid.size() != 17 || !is_mac_text(bssid)) return;
  std::string bss;
  run_wpa_cli("bss " + bssid, bss);
  get_key_value(bss, "\nfreq=", freq);
  get_key_value(bss, "\nlevel=", level);
}

// Only starts a scan, which wpa_supplicant carries out in the background; wifi_scan_results
// fetches the list later.
void wifi_scan() {
  std::string ignored;
  run_wpa_cli("scan", ignored);
}

void wifi_scan_results() {
  std::string out;
  if (!run_wpa_cli("scan_r", out)) return;
  size_t header_end = out.find('\n');
  if (header_end == std::string::npos) return;
  // The first line holds the column titles and is dropped.
  std::vector<std::string> rows = split_at(out.substr(header_end + 1), '\n');
  xml_writer xml;
  xml.raw("<wifi>\r\n");
  int listed = 0;
  for (const std::string& row : rows) {
    // A row this short cannot hold a 17-character address and the other columns; it ends the list.
    if (row.size() < 20) break;
    std::vector<std::string> f = split_at(row, '\t');
    // The columns are address, frequency, level, flags and SSID. Rows of another shape or without
    // an SSID are skipped, and since listed counts only the rows kept, the ids stay consecutive.
    if (f.size() != 5 || f[0].size() != 17 || f[4].empty()) continue;
    std::string ssid = f[4];
    decode_hex_escapes(ssid);
    xml.raw("<ap id=\"" + std::to_string(listed++) + "\">\r\n");
    xml.put_string("mac", f[0]);
    xml.put_string("frequency", f[1]);
    xml.put_string("level", f[2]);
    xml.put_string("ssid", ssid);
    xml.raw("</ap>\r\n");
  }
  xml.raw("</wifi>\r\n");
  auto doc = std::make_shared<const std::string>(xml.take());
  // Taken only now that the document is complete, so readers wait no longer than the push takes.
  std::lock_guard<std::mutex> lock(scan_mutex);
  scan_documents.push_front(doc);
  if (scan_documents.size() > scan_documents_kept) scan_documents.pop_back();
}

std::string get_wifi_scan_xml() {
  std::shared_ptr<const std::string> doc;
  {
    std::lock_guard<std::mutex> lock(scan_mutex);
    if (!scan_documents.empty()) doc = scan_documents.front();
  }
  // The text is copied after the lock is released. Before the first scan, or after the cache is
  // cleared, the answer is an empty list.
  return doc ? *doc : std::string("<wifi>\r\n</wifi>\r\n");
}

void clear_wifi_scan_cache() {
  std::lock_guard<std::mutex> lock(scan_mutex);
  scan_documents.clear();
}

bool get_if_mac_text(const std::string& ifname, std::string& mac_text) {
  uint8_t mac[6];
  // On failure mac_text is left untouched.
  if (!get_if_mac(mac, ifname)) return false;
  mac_text = mac_to_text(mac);
  return true;
}
