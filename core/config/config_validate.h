// Range rules and derived run-time fields of the configuration record.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/config/box_config.h"
#include "core/config/config_keys.h"
#include "core/config/group_config.h"

// Encoder budget of streams 0-3: 90 frames of 1920 x 1080 per second.
constexpr uint64_t encoder_budget = 186624000;
// Ceiling that the MJPEG previews of streams 5-8 share out.
constexpr uint64_t preview_ceiling = 216207360;

// Brings the whole record into a usable state and computes the run-time
// fields (venc_enable, idle, venc_width, venc_height, venc_framerate,
// dsp_load, flv_needed). Values that fail their key's check (form and length
// of texts, ports, PIDs) and streams whose PIDs or room id do not fit fall
// back to their defaults with a log line. Runs on
// the main thread every cycle, inside the setters and on the input monitor's
// thread; it holds config_lock throughout and writes a field only when it
// changes.
void config_validate();

// Start-up repair of ports that repeat one another in box.ini, so the web
// stays reachable: a primary web port that repeats any other port falls back
// to its default, and a second web, RTSP or HTTPS listener on a port already
// taken is switched off (0). Logs each change. Called by config_load.
void settle_repeated_ports();

// 0 when port can be used for the key name, -1 (and a log line) when it
// repeats another port. Only reads the record.
int port_conflicts_check(const std::string& name, uint32_t port, int group);
// The same check against a copy of the record (a setter's working copy).
int port_conflicts_check(const box_config& box, const group_config& group, const std::string& name,
                         uint32_t port, int group_index);

// Whether a text passes the key table's check (its form and length bound).
bool config_text_passes(value_check check, const std::string& value);
// Whether a number passes the key table's check (ports, PIDs).
bool config_number_passes(value_check check, int64_t value);
// Whether a number lies in its key's range in the key table, and is one of
// its key's choices where it has a list of them.
bool config_number_in_range(const config_key& key, int64_t value);
// The number a value of the key's type becomes in the record: itself inside
// the key's range, else what the key table puts in its place (the choice it
// stands for, the nearest end or the key's own value).
int64_t config_number_settled(const config_key& key, int64_t value);
// The highest port a port key takes with the record's box settings box: a
// port a peer takes more ports after (key.ports_after, while the key its
// ports_after_if names is 1) leaves room for them.
int64_t config_port_top(const config_key& key, const box_config& box);
// The interlace mode a page picks (0 top field, 1 bottom field, 2 both fields
// made into frames) as the stored pair interlaced_only_bottom and
// field_to_frame. false, and the pair left alone, for a mode past 2.
bool interlace_pair_of_mode(uint32_t mode, uint32_t& only_bottom, uint32_t& field_to_frame);
// Whether a number is one the key's users can work with: its range and its
// check. The setters refuse any other value.
bool config_number_fits(const config_key& key, int64_t value);
// Whether a TRTC room id can be held by the room its type selects: a numeric
// room (type 0, all digits) is 32 bits.
bool trtc_room_fits(const std::string& room_id, int64_t room_id_type);
// The key name of the first of a stream's values that does not fit the
// others (a PMT, video or audio PID repeated, a numeric room id beyond 32
// bits), or null. A setter refuses such a stream; config_validate puts the
// defaults of the set back.
const char* stream_value_problem(const stream_config& stream);

// The capture layer installs its no-signal query; until then a signal is
// assumed present.
void set_config_no_signal_query(std::function<bool()> query);

// The default text of a key instance, including the derived ones (mac,
// hostname, wifi_hostap_essid) made by the last config_set_defaults.
std::string config_default_text(const struct config_key& key, int i, int j);
