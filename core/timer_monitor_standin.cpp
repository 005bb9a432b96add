// The supervision thread is not built yet: starting it does nothing.
#include "core/timer_monitor.h"

void start_timer_monitor() {}
