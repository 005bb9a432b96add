// The one configuration record and its lock.
#include "core/config/box_config.h"
#include "core/config/config_lock.h"
#include "core/config/group_config.h"
#include "core/text_util.h"

// The record lives as long as the process: the servers' threads read it
// until the process ends, after main has returned too.
box_config& box_cfg() {
  static box_config* cfg = new box_config;
  return *cfg;
}

group_config& group_cfg() {
  static group_config* grp = new group_config;
  return *grp;
}

picture_size config_stream_size(int stream) {
  config_lock lock(config_mutex());
  const stream_config& s = group_cfg().streams[stream];
  return picture_size{s.venc_width, s.venc_height};
}

std::recursive_mutex& config_mutex() {
  static std::recursive_mutex m;
  return m;
}

std::string config_text(const std::string& field) {
  config_lock lock(config_mutex());
  return field;
}

bool config_store_text(std::string& field, const std::string& value) {
  if (!is_single_line(value)) return false;
  config_lock lock(config_mutex());
  field = value;
  return true;
}

wired_settings config_wired_settings() {
  config_lock lock(config_mutex());
  const box_config& b = box_cfg();
  return wired_settings{b.ip,        b.netmask,           b.mac,          b.gateway,
                        b.additional_enable, b.additional_ip, b.additional_mask, b.ipv6_mode,
                        b.ipv6,      b.ipv6_prefix_len,   b.ipv6_gateway, b.dhcp_enable};
}
