// The record button and LED on the board's GPIO lines.
#pragma once
#include "platform/gpio_watch.h"

// 1 while the record button is pressed (its line reads 0), else 0; 0 when the
// line cannot be read.
int record_button_pressed();
// The button's line as the recorder's writer watches it, so that it samples
// the button only once it moved; fd -1 when the line cannot tell.
platform::gpio_watch watch_record_button();
// Switches the record LED; a command only when the state changes.
void update_record_led(int on);
// Tests: the LED is taken as off again.
void reset_record_led();
