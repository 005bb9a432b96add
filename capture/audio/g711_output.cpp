// 20 ms mono chunks from the left channel: raw PCM to the chunk sink, G.711 to
// the router. Main thread only.
#include <vector>

#include "capture/audio/audio_rates.h"
#include "capture/audio/g711.h"
#include "capture/audio/pts_smoother.h"
#include "capture/audio/rate_converter.h"
#include "capture/frame_router.h"
#include "core/circular_buffer.h"
#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/log.h"

namespace {

// The ring carries the samples short of a full chunk from one push to the next; the three vectors
// are scratch, kept to save allocations.
struct g711_output {
  circular_buffer ring;
  rate_converter converter;
  pts_smoother smoother;
  std::vector<int16_t> staged;
  std::vector<uint8_t> chunk;
  std::vector<uint8_t> coded;
};

g711_output& output() {
  static g711_output o;
  return o;
}

pcm_chunk_sink chunk_sink = nullptr;

}  // namespace

void set_pcm_chunk_sink(pcm_chunk_sink sink) { chunk_sink = sink; }

void init_g711_output() {
  const group_config& g = group_cfg();
  g711_output& o = output();
  int out_rate = g.rtsp_g711_8k ? 8000 : int(g.aenc_samplerate);
  rate_converter_init(o.converter, audio_capture_rate(g), out_rate);
  // Bytes, not samples: 20 ms is rate / 50 samples of 2 bytes, hence rate / 25. 8000 Hz gives 320
  // bytes or 160 samples, while 11025 Hz gives 441, which would split a sample and is refused.
  size_t chunk = size_t(o.converter.nominal_rate / 25);
  if (chunk == 0 || chunk % 2 != 0)
    log_error("g711: no 20 ms chunks of whole samples at %d Hz", o.converter.nominal_rate);
  // Samples left from the last cycle may be at another rate, so they must not lead the first new
  // chunk.
  o.ring.clear();
}

// Converts the period, appends it to the ring and sends every full chunk, so one push may send
// none or several.
void g711_output_push(int group, const int16_t* samples, size_t length, uint64_t pts) {
  g711_output& o = output();
  size_t count = length / 2;
  o.staged.clear();
  o.staged.reserve(rate_converter_max_output(o.converter, count));
  rate_convert(o.converter, samples, count, o.staged);
  int rate = o.converter.nominal_rate;
  size_t chunk = size_t(rate / 25);
  // A chunk must be a whole number of samples; otherwise nothing leaves.
  if (chunk == 0 || chunk % 2 != 0) return;
  size_t bytes = o.staged.size() * 2;
  // A nonzero write means the ring lacks room, so it is doubled until the period fits. If it
  // cannot grow, this period and all held audio are dropped.
  while (bytes > 0 && o.ring.write(o.staged.data(), bytes) != 0) {
    if (!o.ring.double_buffer()) {
      o.ring.clear();
      return;
    }
  }
  o.chunk.resize(chunk);
  o.coded.resize(chunk / 2);
  bool mu = config_number(group_cfg().rtsp_g711_mu) != 0;
  bool not_first = false;
  while (o.ring.used() >= chunk) {
    // Only the first chunk of a push may adjust the converter; later ones share the same pts, and
    // comparing them with it would show a false lead.
    uint64_t ts = smooth_audio_pts(o.smoother, pts, int(chunk / 2), rate, not_first, o.converter);
    not_first = true;
    o.ring.read(o.chunk.data(), chunk);
    if (chunk_sink) chunk_sink(group, o.chunk.data(), chunk, ts, rate);
    const auto* pcm = reinterpret_cast<const int16_t*>(o.chunk.data());
    if (mu) encode_ulaw(pcm, chunk, o.coded.data());
    else encode_alaw(pcm, chunk, o.coded.data());
    // One code byte per sample, so the length is half that of the PCM chunk.
    on_g711_frame(group, o.coded.data(), chunk / 2, ts, rate);
  }
}
