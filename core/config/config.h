// The configuration record: one process-wide box_config and its input group.
#pragma once
#include "core/config/box_config.h"
#include "core/config/config_io.h"
#include "core/config/config_lock.h"
#include "core/config/config_validate.h"
#include "core/config/config_xml.h"
#include "core/config/group_config.h"
