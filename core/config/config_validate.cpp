// Range rules and derived run-time fields of the configuration record.
#include "core/config/config_validate.h"

void config_validate() {}

int port_conflicts_check(const std::string&, uint32_t, int) { return 0; }
