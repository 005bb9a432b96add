// One OLED text display of the front panel: numbered pages of up to four
// lines, shown one per tick in ascending id order.
//
// Pages are stored and copied under the display's own lock (any thread);
// drawing happens on the timer thread, outside the lock.
#pragma once
#include <map>
#include <mutex>
#include <string>

struct oled_page {
  int id = 0;
  int shown = 1;  // a page with 0 is skipped when drawn
  std::string line[4];
};

class oled_panel {
 public:
  // Opens the device; a display that cannot be opened stays absent for
  // good: nothing is stored for it and nothing is drawn.
  oled_panel(const std::string& device, int lines_per_page);
  ~oled_panel();
  oled_panel(const oled_panel&) = delete;
  oled_panel& operator=(const oled_panel&) = delete;

  bool present() const { return fd_ >= 0; }
  int lines_per_page() const { return lines_; }

  // Stores a copy of the page under its id; a page already stored there stays.
  void insert_page(const oled_page& page);
  // Replaces page id: removed, then stored again when line 1 or 2 has text.
  void set_page(int id, const std::string& l1, const std::string& l2, const std::string& l3,
                const std::string& l4);
  void remove_page(int id);
  bool has_page(int id);
  oled_page page(int id);  // an empty page {id, 0} when there is none
  int page_count();

  // Shows the next page: one step of the rotation. A single page stays on
  // the screen and is drawn again only when its lines changed.
  void draw_next();

 private:
  std::recursive_mutex lock_;
  std::map<int, oled_page> pages_;
  int counter_ = 10;
  std::string drawn_[4];  // the lines last written to the screen
  int fd_ = -1;
  int lines_;
};
