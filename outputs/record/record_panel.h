// The record button and LED on the board's GPIO lines.
#pragma once

// 1 while the record button is pressed (its line reads 0), else 0; 0 when the
// line cannot be read.
int record_button_pressed();
// Switches the record LED; a command only when the state changes.
void update_record_led(int on);
// Tests: the LED is taken as off again.
void reset_record_led();
