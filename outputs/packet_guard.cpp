// packet_guard: one rule for the timestamps of every packet an output writes.
#include "outputs/packet_guard.h"

extern "C" {
#include <libavformat/avformat.h>
}

// Holds a packet's times against what its own stream wrote before. Each stream keeps its last dts
// and the end of its last packet; mend fills or moves the times against these, then stores the
// result as the floor for the next packet. reset clears this when an output opens.
void packet_guard::reset(unsigned streams) {
  streams_.assign(streams, stream_times{});
  mended_ = 0;
  last_move_ = 0;
}

bool packet_guard::mend(const AVFormatContext* ctx, AVPacket* pkt) {
  if (pkt->stream_index < 0 || unsigned(pkt->stream_index) >= ctx->nb_streams) return true;
  if (unsigned(pkt->stream_index) >= streams_.size()) streams_.resize(ctx->nb_streams);
  stream_times& s = streams_[size_t(pkt->stream_index)];
  const bool data = ctx->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_DATA;
  bool kept = true;
  last_move_ = 0;

  if (pkt->dts == AV_NOPTS_VALUE) {
    kept = false;
    pkt->dts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : s.written ? s.end : 0;
  }
  // With last dts 3000 and end 6000, a packet of dts 5000 and pts 8000 moves by 1000, to 6000 and
  // 9000.
  if (s.written) {
    int64_t earliest = data ? s.last_dts : s.last_dts + 1;
    if (earliest < s.end) earliest = s.end;
    if (pkt->dts < earliest) {
      kept = false;
      // Moved as a whole, so a picture keeps its place in display order.
      if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += earliest - pkt->dts;
      last_move_ = earliest - pkt->dts;
      pkt->dts = earliest;
    }
  }
  if (pkt->pts == AV_NOPTS_VALUE || pkt->pts < pkt->dts) {
    kept = false;
    pkt->pts = pkt->dts;
  }
  if (pkt->duration < 0) {
    kept = false;
    pkt->duration = 0;
  }
  s.written = true;
  // Stored after mending, so one late packet also pushes back followers that would overlap it.
  s.last_dts = pkt->dts;
  s.end = pkt->dts + pkt->duration;
  if (!kept) ++mended_;
  return kept;
}
