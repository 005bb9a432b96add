// The front panel's LEDs and the input flags they follow. The record button
// and record LED belong to the recorder (outputs/record/record_panel.h).
//
// set_video_online and set_audio_online run on the timer thread; the getters
// on any thread.
#pragma once

// GPIO 64 as a decimal number; an unreadable value file reads as 0.
int read_gpio64();
// 1 when GPIO 64 reads 0, else 0; read once.
int get_board_variant();

// The video LED (lit by driving its line to 0); the line depends on the board.
void set_video_led(int on);
// Stores the flag; the LED follows only when the value changed.
void set_video_online(bool online);
bool get_video_online();
void set_audio_online(bool online);
bool get_audio_online();

// This board has no 4G or Wi-Fi LED: both do nothing.
void set_g4_led(int state);
void set_wifi_led(int state);

// Tests: forgets the flags and the board variant.
void reset_panel_leds();
