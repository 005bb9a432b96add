// The front panel's two OLED text displays: the small one (two lines) shows
// the wired address, the large one (four lines) rotates through input, wired
// network, Wi-Fi, RTMP and SRT publishing and internet reachability pages.
//
// oled_tick and the page builders run on the timer thread; oled_set_lan on the
// main thread at start-up and on the timer thread when the wired lease
// changes; get_oled12832 from any thread.
#pragma once
#include "device/panel/oled_panel.h"

#include <string>

// Page ids of the large display.
enum : int {
  page_av = 1,
  page_lan = 2,
  page_wifi = 3,
  page_rtmp = 5,
  page_srt = 9,
  page_internet = 13,
};

// The displays, each opened on first use and kept for the process's life.
oled_panel& get_oled12832();
oled_panel& get_oled12864();

// Every 5 s: the small display's next page; the large display's pages are
// rebuilt and its next page drawn.
void oled_tick();

// The wired address pages of both displays; ip == nullptr: no address known,
// the pages stay as they are.
void oled_set_lan(const char* ip, const std::string& netmask, const std::string& gateway);

// Page builders of the large display.
void build_av_page(oled_panel& panel);
void build_rtmp_pages(oled_panel& panel);
void build_wifi_page(oled_panel& panel);
void build_network_page(oled_panel& panel, int internet_status);
void set_lan_page(oled_panel& panel, const std::string& ip, const std::string& netmask, const std::string& gateway);
// "0%" .. "100%" for a station's signal level text.
std::string wifi_level_percent(const std::string& level);

// Tests: closes both displays so the next use opens them again under the
// current root, and forgets the Wi-Fi page's every-other-refresh phase.
void reset_front_panel();
