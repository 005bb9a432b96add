// The on-screen display of streams 0-3: what the main loop, the web API and
// ONVIF call.
#pragma once

// osd_config::type values; any other value is a logo picture named by bmp.
enum osd_type { osd_type_text = 0, osd_type_scroll_text = 10, osd_type_date_time = 11 };

// Asks the OSD thread for a rebuild from the configuration and switches
// insertion off on streams 0-3 until it is done. Any thread.
void apply_overlay();

// The OSD thread's two steps: serve a pending rebuild, then move scrolling
// text and refresh the date and time. Only the OSD thread calls these.
void osd_rebuild();
void osd_tick();

// True while the overlay is built, no rebuild is asked for and nothing shown
// moves (no scrolling text, no date and time): the OSD thread then has
// nothing to do until apply_overlay() asks for a rebuild.
bool osd_still();

// Wakes the OSD thread out of a still wait (apply_overlay, a stop).
void osd_wake();

// One OSD thread per encoding cycle (main thread).
void start_timer_osd();
void stop_timer_osd();

// The width and height at the start of a .osd picture: 0, or -1 when the file
// does not open or is shorter than 8 bytes. path is a real path.
int read_osd_size(int* width, int* height, const char* path);
