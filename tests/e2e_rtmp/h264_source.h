// A short H.264 loop cut as the capture path delivers it: a parameter-set
// block (kind 2) before every key picture (kind 1), delta pictures (kind 0).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct source_frame {
  std::vector<uint8_t> data;
  int kind;
};

struct h264_loop {
  int width = 0, height = 0, fps = 0;
  std::vector<std::vector<source_frame>> pictures;  // per picture: [block,] picture
};

// Encodes `count` pictures of a moving pattern with libx264; empty pictures
// and err set when the encoder is missing or fails.
h264_loop encode_h264_loop(int width, int height, int fps, int gop, int count, std::string& err);
