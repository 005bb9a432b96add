// What an ffmpeg player prints that the RTSP codec-change tests judge.
#pragma once
#include <regex>
#include <string>

// Frames ffmpeg decoded, from its last progress line; -1 when none.
inline int decoded_frames(const std::string& out) {
  static const std::regex frame_re("frame= *([0-9]+)");
  int frames = -1;
  for (std::sregex_iterator it(out.begin(), out.end(), frame_re), end; it != end; ++it) frames = std::stoi((*it)[1]);
  return frames;
}

// What a player prints when it is fed one codec under another's description
// or loses track of its RTSP dialogue.
inline const char* const wrong_codec_signs[] = {"Multi-layer HEVC", "bad cseq", "error while decoding", "Invalid NAL",
                                                "non-existing PPS"};
