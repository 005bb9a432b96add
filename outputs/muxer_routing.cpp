// Routing of frames, audio, TS chunks and RTP packets into each stream's outputs.
#include "outputs/muxer_routing.h"

#include "capture/audio/g711.h"
#include "capture/frame_router.h"
#include "capture/frame_sink.h"
#include "core/config/config.h"
#include "outputs/i_muxer.h"
#include "outputs/flv_splitter.h"
#include "outputs/fmp4_splitter.h"
#include "outputs/muxer_manager.h"
#include "outputs/muxer_output_router.h"
#include "outputs/publish_queue.h"
#include "outputs/publish_threads.h"
#include "outputs/publish/gb28181_publisher.h"
#include "outputs/publish/srt_streams.h"
#include "outputs/publish/trtc_streams.h"
#include "outputs/publish/udp_sender_streams.h"
#include "outputs/server_sinks.h"
#include "outputs/shared_frame.h"
#include "platform/hwtimer.h"

#include <array>

namespace {

constexpr int codec_aac = 1;
// write_flv_audio compares this directly with a slot's codec, so it must equal audio_codec_mp3 or
// MP3 frames would match no FLV slot.
constexpr int codec_mp3 = 4;

// AAC covers a range of codes, unlike the single-value tests below; aac_for_flv relies on 1 being
// among them.
bool is_aac(int c) { return c >= 0 && c <= 2; }
bool is_mp3(int c) { return c == audio_codec_mp3; }
bool is_mp2(int c) { return c == audio_codec_mp2; }
bool is_ac3(int c) { return c == audio_codec_ac3; }
bool is_opus(int c) { return c == audio_codec_opus; }

bool valid_index(int index) { return index >= 0 && index < muxer_stream_count; }

// Which outputs of a stream the settings switch on. Each switch is read as
// one whole value without the configuration's lock, which a setter may hold:
// no frame, sound block, TS chunk or packet waits for a setter.
struct stream_switches {
  bool push = false;  // an RTMP output, served or pushed
  bool http_ts = false, http_hls = false, http_flv = false, http_hls_fmp4 = false, http_fmp4 = false;
  bool rtsp = false, trtc = false, srt = false, srt_publish = false;
  bool ts_over_rtp = false;   // the TS chunks go out over RTP: multicast, or TS over RTSP
  bool ts_over_rtsp = false;  // TS over RTSP
};
using group_switches = std::array<stream_switches, muxer_stream_count>;

stream_switches switches_from(const box_config& box, const stream_config& s) {
  stream_switches w;
  w.push = config_number(s.rtmp_enable) || config_number(s.rtmp_publish_enable);
  w.http_ts = config_number(s.http_ts_enable);
  w.http_hls = config_number(s.http_hls_enable);
  w.http_flv = config_number(s.http_flv_enable);
  w.http_hls_fmp4 = config_number(s.http_hls_fmp4_enable);
  w.http_fmp4 = config_number(s.http_fmp4_enable);
  w.rtsp = config_number(s.rtsp_enable);
  w.trtc = config_number(s.trtc_publish_enable);
  w.srt = config_number(s.srt_enable);
  w.srt_publish = config_number(s.srt_publish_enable);
  // Reuses the rtsp value read above instead of reading the setting again, so the two fields
  // cannot disagree if a setter runs in between. The next line builds on this result in the same
  // way.
  w.ts_over_rtsp = config_number(box.ts_over_rtsp) && w.rtsp;
  w.ts_over_rtp = (config_number(box.rtp_multicast) == 1 && config_number(s.multicast_enable)) || w.ts_over_rtsp;
  return w;
}

// The remainder turns a stream index into its place within the group, so 11 would read the
// settings of stream 2.
stream_switches switches_of(int index) {
  return switches_from(box_cfg(), group_cfg().streams[index % muxer_stream_count]);
}

// Taken once per audio frame, so the loops over the streams work from one set of values.
group_switches switches_of_group() {
  group_switches all;
  for (int i = 0; i < muxer_stream_count; ++i) all[i] = switches_from(box_cfg(), group_cfg().streams[i]);
  return all;
}

}  // namespace

// The slots are written on the calling thread, while the push is only queued. Switches are read
// afresh for each frame, but a slot keeps the enable that start_stream gave it: switching an
// output off stops its frames at once, while switching one on has no effect until the next cycle
// sets the slot up.
void muxer_manager::write_video(int index, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts) {
  if (!valid_index(index)) return;
  const stream_switches s = switches_of(index);
  int64_t t = int64_t(pts);
  shared_frame_scope share(data, length);

  // The only copy of a video frame: the push is written on the stream's rtmp thread.
  // A push that cannot carry the stream's codec gets no copies at all.
  if (s.push && !slot(index, slot_push).refused()) publish_queue_rtmp_video(index, data, length, kind, pts);
  if (s.http_ts) slot(index, slot_ts).write_video(data, length, kind, t);
  if (s.http_hls) slot(index, slot_hls_ts).write_video(data, length, kind, t);
  // A nonzero result from the slot resets the stream's FLV splitter. The fMP4 output below is
  // handled alike; the TS, HLS and RTP writes have no splitter here and their results are not
  // used.
  if (s.http_flv && slot(index, slot_flv).write_video(data, length, kind, t) != 0) reset_flv_splitter(index);
  if (s.rtsp) {
    slot(index, slot_rtp_video).write_video(data, length, kind, t);
    // The parameter-set block also opens the RTP audio output.
    if (kind == frame_kind_parameter_sets) slot(index, slot_rtp_audio).write_video(data, length, kind, t);
  }
  // No switch is tested here: the GB28181 publisher is offered the frames of all the streams.
  gb28181_push_video(index, data, length, kind, pts);
  if (s.http_hls_fmp4) slot(index, slot_hls_fmp4).write_video(data, length, kind, t);
  if (s.http_fmp4 && slot(index, slot_fmp4).write_video(data, length, kind, t) != 0) reset_fmp4_splitter(index);
  if (s.trtc) trtc_write_video(index, codec, data, length, kind, pts);
}

// MJPEG pictures carry no parameter-set blocks: each picture may open the RTP
// outputs, and the RTP audio output opens on them too.
void muxer_manager::write_mjpeg(int index, int, const uint8_t* data, size_t length, int kind, uint64_t pts) {
  // Of the outputs write_video serves, only the two RTP ones take MJPEG, so nothing is done while
  // RTSP is off.
  if (!valid_index(index) || !switches_of(index).rtsp) return;
  slot(index, slot_rtp_video).write_video(data, length, kind, int64_t(pts));
  // The kind is replaced for the audio slot only; the video slot above gets the picture's real
  // kind.
  slot(index, slot_rtp_audio).write_video(data, length, frame_kind_parameter_sets, int64_t(pts));
}

// Offers one frame to the outputs whose own codec passes in_set. The test is made per slot because
// the codecs of one stream can differ: with AAC encoding and G.711 for RTSP, an AAC frame goes to
// TS, HLS and fMP4 but skips the RTP audio slot, which write_g711 serves.
void muxer_manager::write_audio_set(int group, const uint8_t* data, size_t length, uint64_t pts,
                                    bool (*in_set)(int)) {
  int64_t t = int64_t(pts);
  const group_switches all = switches_of_group();
  for (int i = 0; i < muxer_stream_count; ++i) {
    // Settings are looked up by i and slots by index. The slot lookup is unchecked, so the group
    // has to be 0.
    int index = group * muxer_stream_count + i;
    const stream_switches& s = all[i];
    if (s.http_ts && in_set(slot(index, slot_ts).audio_codec())) slot(index, slot_ts).write_audio(data, length, t);
    if (s.http_hls && in_set(slot(index, slot_hls_ts).audio_codec()))
      slot(index, slot_hls_ts).write_audio(data, length, t);
    if (s.rtsp && in_set(slot(index, slot_rtp_audio).audio_codec()))
      slot(index, slot_rtp_audio).write_audio(data, length, t);
    if (s.http_hls_fmp4 && in_set(slot(index, slot_hls_fmp4).audio_codec()))
      slot(index, slot_hls_fmp4).write_audio(data, length, t);
    // The write is part of the condition: it runs only if the switch and the codec match, and the
    // splitter is reset only when that write returns nonzero.
    if (s.http_fmp4 && in_set(slot(index, slot_fmp4).audio_codec()) &&
        slot(index, slot_fmp4).write_audio(data, length, t) != 0)
      reset_fmp4_splitter(index);
  }
}

void muxer_manager::write_aac(int group, const uint8_t* data, size_t length, uint64_t pts) {
  shared_frame_scope share(data, length);
  write_audio_set(group, data, length, pts, is_aac);
  // FLV and push go separately because aac_for_flv may have given them another codec than the
  // group's. With Opus encoding, an AAC frame finds no match among the TS slots above but is taken
  // here.
  write_flv_audio(group, data, length, pts, codec_aac);
}

void muxer_manager::write_mp3(int group, const uint8_t* data, size_t length, uint64_t pts) {
  shared_frame_scope share(data, length);
  write_audio_set(group, data, length, pts, is_mp3);
  write_flv_audio(group, data, length, pts, codec_mp3);
}

// MP2, AC-3 and Opus never reach FLV or RTMP: those get the secondary AAC frames.
void muxer_manager::write_mp2(int group, const uint8_t* data, size_t length, uint64_t pts) {
  shared_frame_scope share(data, length);
  write_audio_set(group, data, length, pts, is_mp2);
}

void muxer_manager::write_ac3(int group, const uint8_t* data, size_t length, uint64_t pts) {
  shared_frame_scope share(data, length);
  write_audio_set(group, data, length, pts, is_ac3);
}

void muxer_manager::write_opus(int group, const uint8_t* data, size_t length, uint64_t pts) {
  shared_frame_scope share(data, length);
  write_audio_set(group, data, length, pts, is_opus);
}

// Serves the FLV output and the RTMP or RTSP push of the streams whose FLV slot carries this
// codec. If MP3 runs at a rate FLV cannot name, the slot's codec was set to 1, so the call with
// codec 4 passes it over and the AAC call fills it.
void muxer_manager::write_flv_audio(int group, const uint8_t* data, size_t length, uint64_t pts, int codec) {
  // One copy per call; the streams' queue items share its payload.
  varn::owned_copy_result item;
  bool copied = false;
  const group_switches all = switches_of_group();
  for (int i = 0; i < muxer_stream_count; ++i) {
    int index = group * muxer_stream_count + i;
    const stream_switches& s = all[i];
    // Stands for the push slot as well: start_stream gives both slots the same audio codec.
    int slot_codec = slot(index, slot_flv).audio_codec();
    // Any AAC code matches an AAC frame; other codecs need the exact value.
    if (codec == codec_aac ? !is_aac(slot_codec) : slot_codec != codec) continue;
    if (s.http_flv && slot(index, slot_flv).write_audio(data, length, int64_t(pts)) != 0)
      reset_flv_splitter(index);
    // A refused push takes no sound either, matching the test write_video makes for pictures.
    if (s.push && !slot(index, slot_push).refused()) {
      // The copy waits for the first stream that needs it, so a frame nobody pushes is not copied.
      if (!copied) {
        item = make_rtmp_audio_item(group, data, length, pts);
        if (!item.ok) return;
        copied = true;
      }
      publish_queue_rtmp_audio(index, item.buf);
    }
  }
}

void muxer_manager::write_g711(int group, const uint8_t* data, size_t length, uint64_t pts) {
  gb28181_push_audio(group, data, length, pts);
  const group_switches all = switches_of_group();
  for (int i = 0; i < muxer_stream_count; ++i) {
    int index = group * muxer_stream_count + i;
    int c = slot(index, slot_rtp_audio).audio_codec();
    if (all[i].rtsp && (c == audio_codec_alaw || c == audio_codec_ulaw))
      slot(index, slot_rtp_audio).write_audio(data, length, int64_t(pts));
  }
}

// Takes the chunks that on_ts_data passes on. For RTP they go into the slot_rtp_ts output, whose
// packets come back through on_rtp_data to write_rtp_ts.
void muxer_manager::write_ts(int index, const uint8_t* data, size_t length) {
  if (!valid_index(index)) return;
  udp_push_ts(index, data, length);  // rtp_multicast 0
  const stream_switches s = switches_of(index);
  // The SRT listener is sent the chunk directly, while SRT publishing goes through a queue to its
  // own thread.
  if (s.srt) srt_listener_send(index, data, length);
  if (s.srt_publish) publish_queue_srt(index, data, length);
  if (s.ts_over_rtp) slot(index, slot_rtp_ts).write_data(data, length);
}

// Packets made for multicast alone end at the UDP sender; the RTSP server gets them only when TS
// over RTSP is on.
void muxer_manager::write_rtp_ts(int index, const uint8_t* packet, size_t length) {
  if (!valid_index(index)) return;
  udp_push_rtp_ts(index, packet, length);  // rtp_multicast 1
  // The chunk's RTP time is the capture-clock time it was written: now.
  if (switches_of(index).ts_over_rtsp)
    rtsp_push_rtp(index, 1, packet, int(length), int64_t(platform::hwtimer_ticks()));
}

// This and the functions below are free functions so that they can be installed as sinks without
// an object; they look the manager up at call time.
void muxer_write_video(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts) {
  get_muxer_manager().write_video(stream, codec, data, length, kind, pts);
}
void muxer_write_mjpeg(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts) {
  get_muxer_manager().write_mjpeg(stream, codec, data, length, kind, pts);
}
void muxer_write_aac(int group, const uint8_t* data, size_t length, uint64_t pts) {
  get_muxer_manager().write_aac(group, data, length, pts);
}
void muxer_write_mp3(int group, const uint8_t* data, size_t length, uint64_t pts) {
  get_muxer_manager().write_mp3(group, data, length, pts);
}
void muxer_write_mp2(int group, const uint8_t* data, size_t length, uint64_t pts) {
  get_muxer_manager().write_mp2(group, data, length, pts);
}
void muxer_write_ac3(int group, const uint8_t* data, size_t length, uint64_t pts) {
  get_muxer_manager().write_ac3(group, data, length, pts);
}
void muxer_write_opus(int group, const uint8_t* data, size_t length, uint64_t pts) {
  get_muxer_manager().write_opus(group, data, length, pts);
}
void muxer_write_g711(int group, const uint8_t* data, size_t length, uint64_t pts) {
  get_muxer_manager().write_g711(group, data, length, pts);
}
// Raw PCM feeds TRTC alone and bypasses the slots, so the codecs chosen for the containers play no
// part.
void muxer_write_pcm(int group, const uint8_t* data, size_t length, uint64_t pts, int sample_rate) {
  const group_switches all = switches_of_group();
  for (int i = 0; i < muxer_stream_count; ++i)
    if (all[i].trtc)
      trtc_write_audio(group * muxer_stream_count + i, data, length, pts, sample_rate);
}
void muxer_write_ts(int stream, const uint8_t* data, size_t length) {
  get_muxer_manager().write_ts(stream, data, length);
}
void muxer_write_rtp_ts(int stream, const uint8_t* packet, size_t length) {
  get_muxer_manager().write_rtp_ts(stream, packet, length);
}

namespace {

// The door of an encoded audio frame, by its kind.
void write_audio(int group, int kind, const uint8_t* data, size_t length, uint64_t pts, int) {
  // A kind not listed is dropped silently, so a new audio codec needs a case here as well as its
  // own writer.
  switch (kind) {
    case private_kind_mp3: muxer_write_mp3(group, data, length, pts); break;
    case private_kind_mp2: muxer_write_mp2(group, data, length, pts); break;
    case private_kind_ac3: muxer_write_ac3(group, data, length, pts); break;
    case private_kind_opus: muxer_write_opus(group, data, length, pts); break;
    case private_kind_aac: muxer_write_aac(group, data, length, pts); break;
    case private_kind_g711: muxer_write_g711(group, data, length, pts); break;
    default: break;
  }
}

// Collects the doors through which capture hands over its frames. The JPEG door leaves out the
// shared buffer it is offered, since write_mjpeg takes only a pointer and a length.
frame_sink output_frame_sink() {
  frame_sink s;
  s.video = muxer_write_video;
  s.jpeg = [](int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts,
              const varn::shared_buffer*) { muxer_write_mjpeg(stream, codec, data, length, kind, pts); };
  s.audio = write_audio;
  s.picture_handed_on = on_picture_handed_on;
  return s;
}

}  // namespace

// Called once per process by muxer_start. The sinks stay valid between cycles because they refer
// to the lasting manager rather than to one cycle's outputs. PCM has a sink of its own, outside
// frame_sink.
void install_output_sinks() {
  install_frame_sink(frame_sink_place::outputs, output_frame_sink());
  set_pcm_chunk_sink(muxer_write_pcm);
}
