// One encoderd process in host mode that a whole test suite shares, under a
// fresh root with its input and box.ini written before it starts.
#pragma once
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <string>

class whole_box_suite : public ::testing::Test {
 protected:
  // Writes the emulated input and box.ini (its web ports, then ini_lines)
  // and starts the box with its watchdog, RTSP on rtsp_port; ready_ once it
  // begins its first cycle.
  static void start_box(const std::string& tag, const std::string& input, const std::string& ini_lines,
                        int rtsp_port);
  // Stops the box; its root stays when a test failed.
  static void stop_box();
  void SetUp() override { ASSERT_TRUE(ready_) << proc_->output(); }
  // The encoding cycles the box has begun.
  static size_t cycles_begun() { return box_cycles_begun(proc_->output()); }
  // Waits (90 s at most) for the cycle after the `before`-th to begin.
  static bool wait_for_new_cycle(size_t before) {
    return proc_->wait_for([&] { return cycles_begun() > before; }, 90);
  }

  static std::string root_;
  static int http_;
  static child_process* proc_;
  static bool ready_;
};
