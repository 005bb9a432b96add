// The box.ini key table: one row per key drives defaults, reading, writing and checking.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Which record a key belongs to, and so which indices its pattern takes.
enum class key_scope : uint8_t {
  box,      // "ip"
  profile,  // "ap%d_essid", profiles 0-2
  tty,      // "tty_cmd%d", lists 0-19
  group,    // "g%d_ai_samplerate", group 0
  stream,   // "g%d_s%d_venc_gop", streams 0-8
  osd,      // "g%d_s%d_osd%d_x", streams 0-8, areas 0-3
};

enum class key_type : uint8_t { u32, i32, text, bytes };

// Checks for values that later reach a command line, a daemon config file, an
// AT command, a URL, a stream or a file name; a value that fails falls back to
// the key's default and a setter refuses it. Every text also has a length
// bound: the check's own, else config_text_bound.
enum class value_check : uint8_t {
  none,         // texts: at most config_text_bound bytes
  ipv4,         // dotted quad
  ipv4_or_empty,
  netmask,      // dotted quad, one block of ones
  ipv6,         // IPv6 text
  host,         // host name or address
  mac,          // six hex pairs with ':'
  mac_or_empty,
  port,         // 1-65535
  port_or_off,  // 0-65535; 0 means no second listener
  daemon_text,  // no control character, double quote or backslash; at most 63 bytes
  hw_mode,      // "a" or "g"
  apn,          // letters, digits, '.', '-', '_'; at most 63 bytes
  stream_path,  // an HTTP stream path: url_path, and no API route's or web page's name
  url_path,     // "/" then letters, digits and "-._~/", no ".." segment; at most 128 bytes
  url,          // an address with its scheme: printable ASCII without blanks; may be empty
  name,         // a service, provider or session name: no control character; at most 100 bytes
  token,        // an id or user name: printable ASCII without blanks; at most 128 bytes
  file_name,    // a plain file name: letters, digits, '.', '_', '-'; at most 64 bytes
  room_id,      // a TRTC room: a token of at most 64 bytes (a numeric room must fit 32 bits)
  pid,          // numbers: a transport-stream PID, 16-8190
  first_pid,    // numbers: the muxer's first PMT or elementary PID, 32-8186
  video_codec,  // numbers: 96 (H.264), 265 (H.265) or 1002 (MJPEG)
};

// The length bound of a text whose check names none of its own.
constexpr size_t config_text_bound = 1024;

enum key_flag : unsigned {
  key_secret = 1,        // never shown by a view, never logged
  key_no_default = 2,    // config_set_defaults leaves it alone
  key_box_copy_only = 4, // written only to the /box/ copy (the "mac:" line)
  key_zero_kept = 8,     // numbers: 0 is taken beside the range (it names another source)
};

// The default of one key. For stream keys the index is the stream, for
// overlay keys the area, for profile keys the profile.
struct key_default {
  int64_t number = 0;  // numbers: number + step * index
  int64_t step = 0;
  // Texts: the text, or when it holds "%d", the text with number + step * index.
  const char* text = nullptr;
  // Numbers that follow no linear rule (codec by parity, outputs of the first streams).
  int64_t (*by_index)(int index) = nullptr;
};

// Numbers a page picks from a short list: a value off the list becomes the
// choice the key stands for, when box.ini is read, when the record is validated
// and through a setter alike.
enum class key_choice : uint8_t {
  none,
  link_speed,  // 10, 100 or 1000: up to 10 is 10, up to 100 is 100, any more 1000
  keep_else,   // choice_a or choice_b; any other value is choice_b
  replace,     // choice_a is stored as choice_b; every other value is kept
};

struct config_key {
  std::string pattern;  // the box.ini key without ':', with printf indices
  std::string name;     // the field name: the pattern without its record prefix
  key_scope scope;
  key_type type;
  size_t offset;  // of the field in its record
  key_default def;
  value_check check = value_check::none;
  unsigned flags = 0;
  // Numbers: the values the key's users can work with, both ends included.
  // Without a range any value of the type passes. A value of the type outside
  // the range becomes below (under low) or above (over high) when box.ini is
  // read and whenever the record is validated: the nearest end, unless the
  // key falls back to a value of its own. The setters refuse such a value.
  bool ranged = false;
  int64_t low = 0, high = 0;
  int64_t below = 0, above = 0;
  // Numbers: the pattern of the key of the same record this one must stay
  // above (a ceiling above its floor), or null. A ceiling that is not above
  // it (box.ini wrote it so) becomes the floor + above_step, at most high,
  // when the record is validated; a setter drops it and the old value stays.
  const char* above_key = nullptr;
  int64_t above_step = 0;
  // Ports: how many ports a peer takes after this one (the RTCP port after
  // an RTP port, and a second pair for audio), so the last of them is still a
  // port. With ports_after_if, only while that box key holds 1 (the form that
  // carries RTP). Past its top a port becomes the top when the record is
  // validated, and a setter refuses it (config_port_top).
  int ports_after = 0;
  const char* ports_after_if = nullptr;
  // Numbers: the list a page picks from, beside (or instead of) the range.
  key_choice choice = key_choice::none;
  int64_t choice_a = 0, choice_b = 0;
};

// Every key in the write order of box.ini. Indexed rows stand where their block
// is written: the profile rows inside the box rows, the stream rows followed by
// the overlay rows.
const std::vector<config_key>& config_keys();

// The row of a key pattern ("g%d_s%d_venc_gop"), or null.
const config_key* find_config_key(const std::string& pattern);

// The pattern with its indices filled in: i is the profile, list or stream,
// j the overlay area; the group is always 0.
std::string expand_key(const config_key& key, int i, int j);

// Address of the field of one instance of the key in the live record.
void* key_field(const config_key& key, int i, int j);

// Calls fn(i, j) for every instance of the key.
void for_each_instance(const config_key& key, const std::function<void(int i, int j)>& fn);

// The default's number or text for one instance (index as in key_default).
int64_t default_number(const config_key& key, int i, int j);
std::string default_text(const config_key& key, int i, int j);

// Writes the key's default into one instance of the field.
void apply_default(const config_key& key, int i, int j);

// The field's value as box.ini text (a byte list as "1,2,3,").
std::string key_value_text(const config_key& key, int i, int j);
