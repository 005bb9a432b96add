// The one configuration record and its lock.
#include "core/config/box_config.h"
#include "core/config/config_lock.h"
#include "core/config/group_config.h"

box_config& box_cfg() {
  static box_config cfg;
  return cfg;
}

group_config& group_cfg() {
  static group_config grp;
  return grp;
}

std::recursive_mutex& config_mutex() {
  static std::recursive_mutex m;
  return m;
}

std::string config_text(const std::string& field) {
  config_lock lock(config_mutex());
  return field;
}
