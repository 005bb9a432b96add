// The media sections that the RTP outputs describe, and the DESCRIBE body built from them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "outputs/follow_on.h"
#include "servers/rtsp/rtsp_settings.h"

// What a track carries, from the media section that describes it.
struct rtp_source_kind {
  std::string encoding;     // the rtpmap encoding name and clock ("H264/90000"); empty when not described
  uint32_t clock_rate = 0;  // ticks per second; 0 when not known
};

// The rtpmap encoding and clock of a media section ("m=..." and "a=rtpmap:"
// lines); a static payload type without an rtpmap line gets its fixed
// encoding. A channel count of 1 is left out, as an encoding without one
// has one channel.
rtp_source_kind rtp_kind_of_section(const std::string& section);

// The kinds a description tells its player of each track, as sdp_kind names
// them; empty for a track it does not describe.
struct described_kinds {
  std::string video;
  std::string audio;
};

// store_sdp (outputs/server_sinks.h) lands here once the server has started.
// Keeps the media part of an RTP output's session description: the fixed
// MPEG-TS section when is_ts, else the m=, a=rtpmap: and a=fmtp: lines as the
// stream's video or audio section. A text without media lines changes nothing.
// verdict: whether the container described follows on from the output's last
// (outputs/follow_on.h). Called on the thread that opens the output; length
// is unused (the text ends at its NUL).
void rtsp_store_sdp(int stream, bool is_video, bool is_ts, const char* text, size_t length, follow_on verdict);

// Appends the media lines of text (up to its first empty line) to result.
void filter_sdp_media(std::string_view text, std::string& result);

// The stored media section of one track: the MPEG-TS section when is_ts, else
// the video or the audio section; empty when none is stored.
std::string sdp_section(int stream, bool is_video, bool is_ts);

// What the source behind a stored section carries, as players are told and
// sent it: the section's rtpmap encoding and clock (rtp_kind_of_section),
// the encoding followed by "#" and the number of the containers the track's
// output opened that did not follow on from the last (outputs/follow_on.h:
// another AudioSpecificConfig under the same rtpmap is another kind). Empty
// encoding when no section is stored.
rtp_source_kind sdp_kind(int stream, bool is_video, bool is_ts);

// Empties the video and audio sections (not the MPEG-TS ones).
void clear_sdp_store();

// The first stream whose rtsp_uri equals path exactly, else -1.
int find_rtsp_stream(std::string_view path, const rtsp_settings& settings);

// True once the stream's description carries what the stream sends: its
// video (or MPEG-TS) section, or with audio only its audio.
bool sdp_has_media(int stream, const rtsp_settings& settings);

// The DESCRIBE body of a stream (group 0); told, when given, gets the
// encodings it describes.
std::string build_sdp(int stream, const rtsp_settings& settings, described_kinds* told = nullptr);

