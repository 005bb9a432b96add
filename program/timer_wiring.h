// The timer thread as start-up starts it.
#pragma once

// Fills the timer hooks from capture, the outputs and the device services and
// starts the thread.
void start_timer_monitor();
