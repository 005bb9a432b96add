// A fresh host-mode root per test, strict commands and an empty journal.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

class host_fixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The real path of a box path under this test's root.
  std::string real(const std::string& box_path) const;
  std::vector<std::string> journal() const;
  // Journaled commands whose text starts with one of the prefixes.
  std::vector<std::string> commands_starting(const std::vector<std::string>& prefixes) const;
  // Writes a whole file at a box path (making its directories) and reads one.
  void put_file(const std::string& box_path, const std::string& text) const;
  std::string file(const std::string& box_path) const;

  std::string root_;
};

// Strict commands: a command that no host-mode rule serves fails the test
// that ran it. Every test program starts this way.
void use_strict_commands();

// Makes an empty directory under the system's temporary directory.
std::string make_temp_dir(const std::string& tag);
void remove_tree(const std::string& path);
// A whole-box root and what its process printed beside it: root.out, and
// root.first and root.second for a box started twice.
void remove_box_root(const std::string& root);

// box.ini lines for a 640x360 30 fps input with stream 0 as H.264 at that
// size, a key picture every 15: the small live stream the whole-box picture
// tests decode.
inline constexpr const char* small_h264_stream0_ini =
    "g0_vi_cap_width:640\n"
    "g0_vi_cap_height:360\n"
    "g0_vi_cap_framerate:30\n"
    "g0_s0_venc_codec:96\n"
    "g0_s0_venc_width_height_same_as_input:0\n"
    "g0_s0_venc_prefer_width:640\n"
    "g0_s0_venc_prefer_height:360\n"
    "g0_s0_venc_gop:15\n";
