// What an ffmpeg or GStreamer player prints that the RTSP codec-change tests
// judge.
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

// Pictures a gst-launch-1.0 -v pipeline showed, each reported by its sink
// named "pictures" (silent=false).
inline int gst_pictures(const std::string& out) {
  int n = 0;
  for (size_t at = out.find("pictures: last-message = chain"); at != std::string::npos;
       at = out.find("pictures: last-message = chain", at + 1))
    ++n;
  return n;
}

// What a player prints when it is fed one codec under another's description
// or loses track of its RTSP dialogue: ffmpeg's words, then GStreamer's (its
// decoders' and the caps its elements could not agree on).
inline const char* const wrong_codec_signs[] = {"Multi-layer", "bad cseq", "error while decoding", "Invalid NAL",
                                                "non-existing PPS", "decode error", "failed to decode",
                                                "Failed to decode", "Could not decode", "not-negotiated"};
