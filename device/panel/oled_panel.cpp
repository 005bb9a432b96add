// Page store and rotation of one OLED display.
#include "device/panel/oled_panel.h"

#include "platform/oled.h"

#include <cstring>

// Stores numbered text pages for one display and shows them in turn. set_page replaces a page, and
// draw_next copies the next one under the lock, then writes it to the device with the lock
// released, so slow output does not block threads that update pages. A negative fd_ marks an
// absent display, for which both calls return at once.
oled_panel::oled_panel(const std::string& device, int lines_per_page) : lines_(lines_per_page) {
  fd_ = platform::oled_open(device);
}

oled_panel::~oled_panel() {
  if (fd_ >= 0) platform::oled_close(fd_);
}

void oled_panel::insert_page(const oled_page& page) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  pages_.emplace(page.id, page);
}

void oled_panel::set_page(int id, const std::string& l1, const std::string& l2, const std::string& l3,
                          const std::string& l4) {
  if (!present()) return;
  // insert_page uses emplace, which keeps an existing entry, so without this removal the old text
  // would stay.
  remove_page(id);
  if (l1.empty() && l2.empty()) return;
  oled_page p;
  p.id = id;
  p.line[0] = l1;
  p.line[1] = l2;
  p.line[2] = l3;
  p.line[3] = l4;
  insert_page(p);
}

void oled_panel::remove_page(int id) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  pages_.erase(id);
}

bool oled_panel::has_page(int id) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return pages_.count(id) != 0;
}

oled_page oled_panel::page(int id) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  auto it = pages_.find(id);
  if (it != pages_.end()) return it->second;
  oled_page none;
  none.id = id;
  none.shown = 0;
  return none;
}

int oled_panel::page_count() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return int(pages_.size());
}

void oled_panel::draw_next() {
  if (!present()) return;
  oled_page p;
  int n;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    n = int(pages_.size());
    // A single page is drawn once and left on the screen until its lines
    // change (a lease that moves the wired address).
    if (n == 1 && counter_ == 0) {
      // counter_ is 0 only after a lone page was drawn. It starts at 10, so the first draw is not
      // skipped, and after a rotation it is nonzero, so the remaining page is drawn once more.
      const oled_page& only = pages_.begin()->second;
      bool same = true;
      for (int k = 0; k < 4; ++k) same = same && only.line[k] == drawn_[k];
      if (same) return;
    }
    ++counter_;
    if (n == 0) return;
    auto it = pages_.begin();
    // With pages 1, 2 and 5 and counter_ at 11, 11 % 3 = 2 selects page 5; the next tick gives 12
    // % 3 = 0 and page 1.
    std::advance(it, counter_ % n);
    p = it->second;
  }
  bool any = false;
  for (int k = 0; k < lines_; ++k) any = any || !p.line[k].empty();
  if (!p.shown || !any) return;
  for (int k = 0; k < lines_; ++k) {
    char buffer[16] = {};
    // The driver takes exactly 16 characters; a full line has no terminator.
    std::memcpy(buffer, p.line[k].data(), p.line[k].size() < 16 ? p.line[k].size() : 16);
    platform::oled_write_line(fd_, 16 + unsigned(k), buffer);
  }
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (int k = 0; k < 4; ++k) drawn_[k] = p.line[k];
  if (n == 1) counter_ = 0;
}
