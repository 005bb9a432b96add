// SDP store: 9 streams x (video, audio, MPEG-TS) media sections under one lock.
#include "servers/rtsp/sdp_store.h"

#include "outputs/follow_on.h"

#include <array>
#include <cstdlib>
#include <mutex>

namespace {

struct sdp_store {
  std::array<std::string, 3 * rtsp_stream_count> sections;
  // Per section, the containers its output opened that did not follow on
  // from the one before (outputs/follow_on.h).
  std::array<uint32_t, 3 * rtsp_stream_count> lines{};
  std::recursive_mutex lock;
};

sdp_store& store() {
  // Never destroyed: outputs and the server use it until the process ends.
  static auto* s = new sdp_store;
  return *s;
}

bool valid_stream(int stream) { return stream >= 0 && stream < rtsp_stream_count; }

int section_index(int stream, bool is_video, bool is_ts) {
  return is_ts ? 2 * rtsp_stream_count + stream : (is_video ? stream : rtsp_stream_count + stream);
}

// The line of section that starts with prefix, without it; empty when none.
std::string line_after(const std::string& section, const std::string& prefix) {
  size_t at = section.find(prefix);
  if (at == std::string::npos) return {};
  at += prefix.size();
  size_t end = section.find_first_of("\r\n", at);
  return section.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The kind of a stored section: its encoding, followed by the number of its
// line of containers where the section hands the decoder configuration bytes
// (an fmtp line: AAC's config, the parameter sets), so that a source whose
// output started over is another kind to the players, whatever its rtpmap
// says. A section without them (G.711, PCM) is told whole by its rtpmap, and
// a player described by the same rtpmap before a new container plays on.
rtp_source_kind kind_of(const std::string& section, uint32_t line) {
  rtp_source_kind kind = rtp_kind_of_section(section);
  if (!kind.encoding.empty() && section.find("a=fmtp:") != std::string::npos)
    kind.encoding += "#" + std::to_string(line);
  return kind;
}

// The sections a description of the stream takes: the stored video (or the
// MPEG-TS section when there is no video) and audio, or with G.711 at 8 kHz
// the fixed lines of its payload type.
void described_sections(int stream, const rtsp_settings& settings, std::string& video, std::string& audio,
                        described_kinds& kinds) {
  uint32_t video_line = 0;
  uint32_t audio_line = 0;
  {
    sdp_store& s = store();
    std::lock_guard<std::recursive_mutex> lock(s.lock);
    int video_at = section_index(stream, true, false);
    if (s.sections[video_at].empty()) video_at = section_index(stream, true, true);
    const int audio_at = section_index(stream, false, false);
    video = s.sections[video_at];
    audio = s.sections[audio_at];
    video_line = s.lines[video_at];
    audio_line = s.lines[audio_at];
  }
  if (settings.g711 && settings.g711_8k) {
    // These two lines end in a bare LF, as players have always been given them.
    audio = settings.g711_mu ? "m=audio 0 RTP/AVP 0\na=rtpmap:0 PCMU/8000/1\n"
                             : "m=audio 0 RTP/AVP 8\na=rtpmap:8 PCMA/8000/1\n";
  }
  kinds = {kind_of(video, video_line).encoding, kind_of(audio, audio_line).encoding};
}

}  // namespace

rtp_source_kind rtp_kind_of_section(const std::string& section) {
  rtp_source_kind kind;
  std::string map = line_after(section, "a=rtpmap:");
  size_t blank = map.find(' ');
  if (blank != std::string::npos) {
    kind.encoding = map.substr(blank + 1);
    size_t slash = kind.encoding.find('/');
    if (slash != std::string::npos)
      kind.clock_rate = uint32_t(std::strtoul(kind.encoding.c_str() + slash + 1, nullptr, 10));
    // One channel is what an encoding without a channel count has.
    size_t channels = kind.encoding.rfind('/');
    if (channels != slash && kind.encoding.compare(channels, std::string::npos, "/1") == 0)
      kind.encoding.resize(channels);
    return kind;
  }
  // "m=video 9400 RTP/AVP 33": the payload type is the last word.
  std::string media = line_after(section, "m=");
  size_t last = media.rfind(' ');
  if (last == std::string::npos) return kind;
  int type = std::atoi(media.c_str() + last + 1);
  static const struct {
    int type;
    const char* encoding;
  } fixed[] = {{0, "PCMU/8000"}, {8, "PCMA/8000"}, {14, "MPA/90000"}, {26, "JPEG/90000"},
               {32, "MPV/90000"}, {33, "MP2T/90000"}};
  for (const auto& f : fixed) {
    if (f.type != type) continue;
    kind.encoding = f.encoding;
    kind.clock_rate = f.type == 0 || f.type == 8 ? 8000 : 90000;
  }
  return kind;
}

void filter_sdp_media(std::string_view text, std::string& result) {
  size_t pos = 0;
  for (;;) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string_view::npos) return;  // text after the last CR LF is no line
    std::string_view line = text.substr(pos, end - pos);
    if (line.empty()) return;
    if (line.find("m=audio") != std::string_view::npos || line.find("m=video") != std::string_view::npos ||
        line.find("a=rtpmap:") != std::string_view::npos || line.find("a=fmtp:") != std::string_view::npos) {
      result.append(line);
      result.append("\r\n");
    }
    pos = end + 2;
  }
}

void rtsp_store_sdp(int stream, bool is_video, bool is_ts, const char* text, size_t /*length*/, follow_on verdict) {
  if (!valid_stream(stream)) return;
  std::string section;
  if (is_ts) {
    section = "m=video 9400 RTP/AVP 33\r\n";
  } else {
    if (text == nullptr) return;
    filter_sdp_media(text, section);
    if (section.empty()) return;
  }
  const bool starts_over = verdict == follow_on::starts_over;
  sdp_store& s = store();
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  const int at = section_index(stream, is_video, is_ts);
  s.sections[at] = std::move(section);
  if (starts_over) ++s.lines[at];
}

rtp_source_kind sdp_kind(int stream, bool is_video, bool is_ts) {
  if (!valid_stream(stream)) return {};
  sdp_store& s = store();
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  const int at = section_index(stream, is_video, is_ts);
  return kind_of(s.sections[at], s.lines[at]);
}

std::string sdp_section(int stream, bool is_video, bool is_ts) {
  if (!valid_stream(stream)) return {};
  sdp_store& s = store();
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  return s.sections[section_index(stream, is_video, is_ts)];
}

void clear_sdp_store() {
  sdp_store& s = store();
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  for (int i = 0; i < 2 * rtsp_stream_count; ++i) s.sections[i].clear();
}

int find_rtsp_stream(std::string_view path, const rtsp_settings& settings) {
  for (int s = 0; s < rtsp_stream_count; ++s) {
    if (settings.streams[s].uri == path) return s;
  }
  return -1;
}

bool sdp_has_media(int stream, const rtsp_settings& settings) {
  if (!valid_stream(stream)) return false;
  sdp_store& s = store();
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  // build_sdp writes a section only when it is longer than 5 characters.
  auto has = [&](int index) { return s.sections[index].size() > 5; };
  if (settings.audio_only) return has(rtsp_stream_count + stream) || (settings.g711 && settings.g711_8k);
  return has(stream) || has(2 * rtsp_stream_count + stream);
}

std::string build_sdp(int stream, const rtsp_settings& settings, described_kinds* told) {
  if (!valid_stream(stream)) return {};
  std::string video;
  std::string audio;
  described_kinds kinds;
  described_sections(stream, settings, video, audio, kinds);
  if (told) *told = kinds;
  const rtsp_stream_settings& st = settings.streams[stream];
  std::string out =
      "v=0\r\n"
      "o=- 18467 41 IN IP4 0.0.0.0\r\n"
      "s=Unnamed\r\n"
      "i=N/A\r\n";
  if (st.enable == rtsp_enable_multicast) {
    out += "c=IN IP4 " + st.multicast_ip + "/" + std::to_string(settings.udp_ttl) + "\r\n";
  } else {
    out += "c=IN IP4 0.0.0.0\r\n";
  }
  out +=
      "t=0 0\r\n"
      "a=control:*\r\n"
      "a=range:npt=0-\r\n";
  if (video.size() > 5) {
    out += video;
    out += "a=control:track1\r\n";
  }
  if (audio.size() > 5) {
    out += audio;
    out += "a=control:track2\r\n";
  }
  out += "\r\n";
  return out;
}
