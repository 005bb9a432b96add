// The one-second supervision thread.
#pragma once

void start_timer_monitor();
