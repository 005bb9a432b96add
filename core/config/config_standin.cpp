// Minimal configuration record until the box.ini files are read.
#include "core/config/config.h"

box_config& box_cfg() {
  static box_config cfg;
  return cfg;
}

group_config& group_cfg() {
  static group_config grp;
  return grp;
}

void config_load() {}
void config_validate() {}
