// muxer_slot: lazy opening, retry pause, HLS and record cuts, one mutex per output.
#include "outputs/muxer_slot.h"

#include "capture/audio/audio_encoders.h"
#include "core/config/config.h"
#include "core/log.h"
#include "core/url_secrets.h"
#include "outputs/flv_splitter.h"
#include "outputs/follow_on.h"
#include "outputs/hls_segment_buffer.h"
#include "outputs/muxer_output_router.h"
#include "outputs/muxer_slot_codec.h"
#include "outputs/output_types.h"
#include "outputs/record/disk_writer.h"
#include "outputs/record/record_status.h"

#include <algorithm>
#include <vector>

namespace {

#ifdef ENCODERD_TEST_SEAMS
muxer_factory factory_override = nullptr;

std::unique_ptr<i_muxer> make_muxer() { return factory_override ? factory_override() : create_ffmpeg_muxer(); }
#else
std::unique_ptr<i_muxer> make_muxer() { return create_ffmpeg_muxer(); }
#endif

}  // namespace

#ifdef ENCODERD_TEST_SEAMS
void set_muxer_factory_for_tests(muxer_factory factory) { factory_override = factory; }
#endif

void muxer_slot::set_params(const muxer_params& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  params_ = params;
  refused_ = false;
  cuts_hls_ = params_.enable && params_.type == output_hls_ts;
  if (!params_.enable) return;
  if (params_.type == output_hls_ts) {
    const int index = params_.index >= 0 && params_.index < config_stream_count ? params_.index : 0;
    hls_gop_frames_ = group_cfg().streams[index].venc_gop;
    hls_frame_rate_ = group_cfg().streams[index].venc_framerate;
    hls_bounds_ = hls_bounds_of(hls_splitter_seconds(), hls_gop_frames_, hls_frame_rate_);
  }
  if (!output_has_streams(params_)) {
    refused_ = true;
    return;
  }
  if (const char* why = output_refusal(params_)) {
    refused_ = true;
    log_info("muxer %d,type:%d: %s, output stays closed", params_.index, params_.type, why);
    // Viewers of the last container would wait for a header that never
    // comes: an empty header block ends them.
    if (params_.type == output_flv) on_flv_tag(params_.index, nullptr, 0, unit_header, follow_on::starts_over);
  }
}

void muxer_slot::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool segment_open = muxer_ && params_.type == output_hls_ts && hls_segment_start_pts_ != 0;
  muxer_.reset();
  // The segment being collected ends with its container, whose last bytes
  // the reset above wrote: the next container's segments follow it whole
  // (a short one begins the next cycle's first segment, unless what comes
  // before the next cycle's first picture and a key interval after it
  // would last as long as no segment may).
  if (segment_open) {
    int64_t frame = params_.frame_rate > 0 ? 90000 / params_.frame_rate : 0;
    end_hls_segment_with_cycle(params_.index, int(hls_last_pts_ + frame - int64_t(hls_segment_start_pts_)),
                               hls_bounds_.longest - hls_bounds_.key_interval,
                               std::max(hls_segment_target_, hls_bounds_.target));
  }
  hls_segment_start_pts_ = 0;
  hls_segment_target_ = 0;
  hls_last_key_pts_ = 0;
  open_retry_countdown_ = 0;
}

int muxer_slot::audio_only() {
  std::lock_guard<std::mutex> lock(mutex_);
  return params_.audio_only;
}

std::string muxer_slot::url() {
  std::lock_guard<std::mutex> lock(mutex_);
  return params_.url;
}

bool muxer_slot::is_open() {
  std::lock_guard<std::mutex> lock(mutex_);
  return muxer_ != nullptr;
}

int muxer_slot::open_retry_countdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_retry_countdown_;
}

int muxer_slot::write_video(const uint8_t* data, size_t length, int kind, int64_t pts) {
  const uint32_t splitter =
      kind == frame_kind_parameter_sets && cuts_hls_.load(std::memory_order_relaxed) ? hls_splitter_seconds() : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!params_.enable || refused_) return -1;
  if (!output_has_takers(params_)) {
    if (!muxer_) return 0;
    // Ends its container; the first opening frame once it is watched opens
    // it again. Nonzero, as after a failed write: what cut the container's
    // bytes into units starts afresh with the next one, which may open at the
    // very next frame.
    muxer_.reset();
    return -1;
  }

  if (kind == frame_kind_parameter_sets) {
    if (params_.type == output_hls_ts) cut_hls_segment(pts, splitter);
    bool go_open = false;
    if (cut_record_file(pts, go_open)) return 0;
    if (!go_open && muxer_) return 0;  // the key picture after the block carries its parameter sets
    return open_locked(data, length);
  }

  if (!muxer_) {
    if (kind == frame_kind_mjpeg) return open_locked(data, length);
    return -1;  // a delta picture never opens an output
  }
  if (params_.type == output_rtp_video && params_.video_codec == codec_id_h264 && kind == frame_kind_key)
    return write_rtp_key_picture(data, length, pts);

  if (params_.type == output_hls_ts) hls_last_pts_ = pts;
  int r = muxer_->write_video(data, length, kind, pts);
  if (r != 0) {
    log_error("write_video id(%d), type(%d), failed with %d", params_.index, params_.type, r);
    muxer_.reset();  // the next opening frame reopens the output
  }
  return r;
}

// Every segment begins with a key picture: a segment ends at the first
// parameter-set block at least hls_splitter_time after the previous cut. The
// first segment of a cycle that begins with the last cycle's tail began
// with that tail's first picture: its lead counts, so that it lasts about as
// long as the others and its listed duration tells a player where the
// segments after it lie. Such a segment also ends earlier where waiting for
// the next key picture, as far off as the last one was, would make it last
// as long as no segment may (hls_segment_bounds), so that its playlists'
// target duration stays as it is. (The others never come to that: the
// target covers a segment time rounded up to whole key intervals. The key
// pictures the encoder makes without a signal come more often than the
// settings say, which must not cut those segments short.)
//
// The segment time is the one the settings hold at each cut, so a change
// applies from the next one. A segment carries the target duration of the
// bounds it began under and of those it ended under, whichever is larger:
// it lasted as long as either allows.
int muxer_slot::cut_hls_segment(int64_t pts, uint32_t splitter_seconds) {
  hls_bounds_ = hls_bounds_of(splitter_seconds, hls_gop_frames_, hls_frame_rate_);
  uint64_t elapsed = 0;
  if (hls_segment_start_pts_ == 0) {
    hls_segment_start_pts_ = uint64_t(pts);
    hls_segment_target_ = hls_bounds_.target;
  } else {
    elapsed = uint64_t(pts) - hls_segment_start_pts_;
  }
  const uint64_t lead = elapsed > 0 ? hls_segment_lead(params_.index) : 0;
  const int64_t key_interval = hls_last_key_pts_ ? pts - int64_t(hls_last_key_pts_) : 0;
  hls_last_key_pts_ = uint64_t(pts);
  const bool next_too_late = lead > 0 && int64_t(elapsed + lead) + key_interval >= hls_bounds_.longest;
  if (elapsed + lead >= uint64_t(hls_bounds_.splitter_ticks) || next_too_late) {
    if (muxer_) {
      muxer_->flush();
      end_hls_segment(params_.index, int(elapsed), std::max(hls_segment_target_, hls_bounds_.target));
    }
    hls_segment_start_pts_ = uint64_t(pts);
    hls_segment_target_ = hls_bounds_.target;
  }
  return 0;
}

// Record files are cut on stream 0 only, on the output the recorder reads.
// The recorder's writer thread starts and stops recordings meanwhile: the
// test, the flush, the close marker and the new start are one step under the
// recorder's lock, so a stop or a start falls before the cut or after it.
int muxer_slot::cut_record_file(int64_t pts, bool& go_open) {
  box_config& box = box_cfg();
  if (params_.type != int(box.file_record_type) || params_.index != 0) return 0;
  std::lock_guard<std::recursive_mutex> lock(record_mutex());
  if (recording_flag() != 1) return 0;
  // Without a signal nothing is recorded from the next cut on (a start of 0
  // takes no data and makes every key picture a cut).
  const bool hold = no_signal_holds_recording();
  // A container opening here (a new cycle, a reopen after a failed write)
  // starts afresh, with its own header, numbering and times: it begins a
  // file of its own and never continues one.
  if (!muxer_) {
    if (disk_writer* w = disk_writer::existing()) w->begin_file_locked();
    record_state().record_file_start_pts = hold ? 0 : pts;
    go_open = true;
    return 0;
  }
  int64_t start = record_state().record_file_start_pts;
  bool due = start == 0 || pts == start || pts - start >= int64_t(box.file_split_time) * 90000;
  if (!due) return 1;
  // What the container still holds belongs to the file that ends here; at
  // the first cut after a start there is none, and the bytes go nowhere
  // rather than into a file of their own.
  muxer_->flush();
  if (hold) {
    stop_recording();
    record_state().record_file_start_pts = 0;
    return 1;
  }
  record_state().record_file_start_pts = pts;
  stop_recording();
  return 1;
}

void muxer_slot::flush_then(void (*then)()) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (muxer_) muxer_->flush();
  then();
}

container_tracks muxer_slot::judge_next_container() {
  container_tracks tracks = tracks_of(params_);
  params_.verdict = last_tracks_ ? follow_on_of(*last_tracks_, tracks) : follow_on::starts_over;
  return tracks;
}

int muxer_slot::open_locked(const uint8_t* data, size_t length) {
  if (open_retry_countdown_ > 0) {
    --open_retry_countdown_;
    return -1;
  }
  params_.video_extradata.assign(data, data + length);
  if (params_.audio_codec == audio_codec_opus) {
    uint8_t head[256];
    int head_length = int(sizeof head);
    if (get_opus_extradata(0, head, head_length) > 0) params_.audio_extradata.assign(head, head + head_length);
  } else {
    uint8_t config[2];
    make_aac_config(params_.audio_codec, params_.sample_rate, params_.channels, config);
    params_.audio_extradata.assign(config, config + 2);
  }
  params_.carry = output_carries_on(params_.type) ? &carry_ : nullptr;
  container_tracks tracks = judge_next_container();
  muxer_ = make_muxer();
  int r = muxer_ ? muxer_->open(params_) : -1;
  if (r == 0) {
    last_tracks_ = std::move(tracks);
    return 0;
  }
  muxer_.reset();
  if (r == muxer_open_unsupported) {
    refused_ = true;
    log_info("muxer %d,type:%d: codec not supported, output stays closed", params_.index, params_.type);
    return -1;
  }
  log_error("muxer %d,type:%d,url:%s open failed", params_.index, params_.type,
                mask_url_secrets(params_.url, "***").c_str());
  open_retry_countdown_ = open_retry_frames;
  return -1;
}

// The RTP output sends a key picture as its parameter sets, SEI and IDR slices,
// each as its own packet, so a client that joins late finds them together.
// They are one access unit: written together, they share the picture's RTP
// timestamp and only the last packet carries the marker. Written one by one,
// each would be a picture of its own with a timestamp a tick later.
int muxer_slot::write_rtp_key_picture(const uint8_t* data, size_t length, int64_t pts) {
  const int codec = params_.video_codec;
  std::vector<uint8_t> unit_bytes;
  unit_bytes.reserve(length);
  auto take = [&](int offset, int size) { unit_bytes.insert(unit_bytes.end(), data + offset, data + offset + size); };
  int idr_offset = 0;
  int idr_size = 0;
  const bool has_idr = find_nal_unit(codec, data, length, 5, idr_offset, idr_size) >= 0;
  static const struct {
    int type;
    const char* missing;
  } sets[] = {{7, "not find sps"}, {8, "not find pps"}};
  for (const auto& unit : sets) {
    int offset = 0;
    int size = 0;
    if (find_nal_unit(codec, data, length, unit.type, offset, size) < 0) log_debug("%s", unit.missing);
    else take(offset, size);
  }
  // Every SEI of the picture: there may be several before its first slice.
  bool sei = false;
  for (int offset = 0, size = 0; find_nal_unit(codec, data, length, 6, offset, size) >= 0; offset += size) {
    if (has_idr && offset > idr_offset) break;
    take(offset, size);
    sei = true;
  }
  if (!sei) log_debug("not find sei");
  // All slices of the picture: a key picture cut into several slices keeps
  // every one of them, not only the first.
  if (has_idr) take(idr_offset, int(length) - idr_offset);
  else log_debug("not find idr");
  if (unit_bytes.empty()) return 0;
  int r = muxer_->write_video(unit_bytes.data(), unit_bytes.size(), frame_kind_key, pts);
  if (r != 0) log_error("write_video id(%d), type(%d), failed with %d", params_.index, params_.type, r);
  return 0;
}

int muxer_slot::write_audio(const uint8_t* data, size_t length, int64_t pts) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!params_.enable || !muxer_) return 0;
  int r = muxer_->write_audio(data, length, pts);
  if (r != 0 && params_.audio_only) muxer_.reset();
  return r;
}

int muxer_slot::write_data(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!params_.enable || refused_) return 0;
  if (!muxer_) {
    container_tracks tracks = judge_next_container();
    muxer_ = make_muxer();
    if (!muxer_ || muxer_->open(params_) != 0) {
      log_error("muxer %d,type:%d,url:%s open failed", params_.index, params_.type,
                mask_url_secrets(params_.url, "***").c_str());
      muxer_.reset();
      return 0;  // the next chunk tries again
    }
    last_tracks_ = std::move(tracks);
  }
  return muxer_->write_data(data, length);
}
