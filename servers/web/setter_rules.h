// The web setters' parameter table and the engine that walks it.
//
// Every parameter of /set_output, /set_adv, /set_input, /set_osd and /set_sys
// is one row: the route, the parameter name, how it is read (int, unsigned,
// text), the rule its value must pass or is mapped by, the record field it
// writes (a member of box_config, wifi_profile, group_config, stream_config or
// osd_config, the same way the box.ini key table points at them) and the
// follow-ups it sets off. Rows run in table order; a later row sees what an
// earlier row of the same request wrote.
//
// A request works on a copy of the record. Only when every value passed and the
// record was saved are the written fields put into the live record (see
// setter_run::commit), so a refused or unsaved request leaves the running
// configuration as it was.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/box_config.h"
#include "core/config/config_keys.h"
#include "core/config/group_config.h"
#include "servers/web/http_parse.h"

enum class setter_route : uint8_t { output, adv, input, osd, sys };

enum class param_form : uint8_t { i32, u32, text };

enum class setter_rule_kind : uint8_t {
  // Numbers (a, b, c are the row's arguments).
  any,          // stored as read
  in_range,     // within its key's range in the box.ini key table
  range,        // a..b, any other value refused
  flag,         // nonzero becomes 1 (a run-time switch without a key; a key's switch is settled)
  settled,      // outside its key's range, or off its key's choices, becomes what the key table says
  keep_else,    // a stays a, every other value becomes b: a page's pick, narrower than its key
  above_min,    // within its key's range (else refused); kept as it was unless above the value its key's
                // floor (config_key::above_key) holds now
  port,         // within its key's range, and a..b when b is not 0 (else refused); kept as it was when it
                // conflicts with another configured port
  // Texts. A text that fails its rule refuses the request, except where the
  // rule says it is dropped (the field stays as it was).
  path,             // a leading "/" put on; "" and "/" dropped
  prefix,           // begins with one of the '|'-separated texts
  ipv4,             // dotted quad, each part 0-255
  ipv6,             // IPv6 address text
  mac,              // six hex pairs separated by one of "-:/" or a blank, stored with ':'
  max_len,          // at most a characters
  min_len,          // at least a characters
  hostname,         // fewer than a characters, stored cleaned
  zero_clears,      // "0" stores an empty text
  one_char_clears,  // a text of one character stores an empty text
  not_empty,        // an empty text is dropped
  host,             // a host name or address
  zero_clears_or_host,
  one_of,           // one of the '|'-separated texts
  srt_url,          // an srt:// address
  file_name,        // a plain file name; anything else refuses the request
  special,          // taken by the route's own step
};

// What a stored value sets off.
enum setter_follow : unsigned {
  follow_time_zone = 1u << 0,       // apply the time zone after saving
  follow_wifi_mark = 1u << 1,       // a changed value restarts Wi-Fi (profile rows: profile 0 only)
  follow_remount = 1u << 2,         // a changed value remounts the root file system
  follow_log_text = 1u << 3,        // the stored text is logged ("txt:%s")
  follow_srt_port = 1u << 4,        // srt_listener_uri also sets srt_port
  follow_srt_listener = 1u << 5,    // srt_port also sets srt_listener_uri
  follow_first_two_streams = 1u << 6,  // taken for streams 0 and 1 only
  follow_interlace_pair = 1u << 7,  // after this row the interlace pair is normalised
  follow_av_exclusive = 1u << 8,    // after this row audio_only and video_only are not both set
  needs_g4 = 1u << 9,               // taken only while the 4G device exists
  needs_wifi = 1u << 10,            // taken only while the Wi-Fi device exists
  url_secrets = 1u << 11,           // blanked URL secrets are restored from the stored URL
};

// A field of the record: which record, its type and its place in it.
struct setter_field {
  key_scope scope = key_scope::box;
  key_type type = key_type::u32;
  size_t offset = 0;
  bool set = false;
};

struct setter_rule {
  setter_route route;
  const char* param;
  param_form form;
  setter_rule_kind kind;
  int64_t a = 0, b = 0, c = 0;
  const char* texts = nullptr;  // prefix and one_of lists
  setter_field field;
  setter_field other;  // the second field a follow-up or the route's own step writes
  unsigned follow = 0;
};

// How a numeric parameter reads by the one number rule of the web routes and
// box.ini (parse_whole_number), held by its form.
enum class number_read : uint8_t {
  absent,   // not sent, or sent empty (a page sends an empty field for one it leaves alone)
  number,   // a whole decimal number the form holds
  refused,  // any other text: trailing text, a sign '+', blanks, hex, a number beyond the
            // form, a negative number for an unsigned parameter
};
// Never cuts or wraps a number into another value.
number_read read_number_param(const http_params& params, std::string_view name, param_form form, int64_t& out);

// The whole table, in processing order within each route.
const std::vector<setter_rule>& setter_rules();
// The rows of one route, in order.
std::vector<const setter_rule*> setter_rules_of(setter_route route);
// The row of a route's parameter, or null.
const setter_rule* find_setter_rule(setter_route route, const std::string& param);

// The box.ini key of a field, or null for a run-time field without one.
const config_key* key_of(const setter_field& field);
// The field a box.ini key names.
setter_field field_of(const config_key& key);

// Address checks of the setters, matched against the whole value.
bool setter_ipv4(const std::string& text);
bool setter_ipv6(const std::string& text);
bool setter_mac(const std::string& text);

// One request: a working copy of the record, the selected stream, overlay
// area and Wi-Fi profile, and what the rows wrote. Dispatcher thread only.
class setter_run {
 public:
  explicit setter_run(const http_params& params);

  // Takes one row: reads the parameter when present, applies its rule and on
  // success writes the field of the copy. true when the field was written.
  bool take(const setter_rule& row);
  // Takes every row of the route that is not special, calling step(row)
  // for the special ones in their place and after(row, stored) after each.
  template <class Step, class After>
  void take_all(setter_route route, Step step, After after) {
    refuse_other_routes_settings(route);
    for (const setter_rule* row : setter_rules_of(route)) {
      if (row->kind == setter_rule_kind::special) {
        // A number its step reads (or a selector none reads) has its form
        // checked here all the same.
        int64_t unused = 0;
        if (row->form != param_form::text) number_param(row->param, row->form, unused);
        step(*row);
        continue;
      }
      after(*row, take(*row));
    }
  }

  // The number a parameter holds, read by the number rule of box.ini (the
  // whole text is one decimal number) and held by the form. false when it is
  // absent or empty (the field is left alone); any other text that is no such
  // number also gives false and refuses the request.
  bool number_param(const char* name, param_form form, int64_t& out);

  // Writes a value into a field of the copy and notes it for the commit.
  void write_number(const setter_field& field, int64_t value);
  void write_text(const setter_field& field, const std::string& value);
  int64_t number(const setter_field& field);
  std::string& text(const setter_field& field);

  // Under config_lock: puts every written field into the live record, runs
  // config_validate when asked, saves, and on a failed save puts the old
  // values back (and saves them). true when saved.
  bool commit(bool validate);

  const http_params& params;
  box_config box;
  group_config group;
  int stream = 0;
  int area = 0;
  int profile = 0;
  // A value failed its row's rule or its key's check (the form and length of
  // a text, a text that is not a whole number where a number is read, a
  // number beyond its type or its key's range), or a text held CR, LF or NUL:
  // the request is refused as a whole. An empty value never refuses: an empty
  // number, and an empty text its rule does not take, leave the field as it
  // was (a page sends an empty field for one it leaves alone).
  bool refused = false;
  unsigned follow = 0;        // follow-ups of the rows that stored a value
  bool wifi_changed = false;  // a row marked a Wi-Fi change
  bool remount_changed = false;

 private:
  struct written_field {
    setter_field field;
    int stream, area, profile;
  };
  void* address(const setter_field& field, box_config& b, group_config& g, int s, int a, int p) const;
  void note(const setter_field& field);
  bool take_number(const setter_rule& row, int64_t value);
  bool take_text(const setter_rule& row, std::string value);
  // Refuses the request for a value of this row; false.
  bool refuse(const setter_rule& row);
  // Refuses a request that sends a setting another route stores and this one
  // does not take: the client meant to set it, and nothing would store it.
  void refuse_other_routes_settings(setter_route route);

  std::vector<written_field> written_;
};
