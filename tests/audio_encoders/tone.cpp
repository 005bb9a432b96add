/*
 * Makes the sine input for encoder tests and measures what comes back after decoding. Encoded
 * packets become float samples of the first channel, on which the measuring functions judge pitch,
 * purity and level from a start index, so that a caller can skip a codec's start-up. Nothing is
 * kept between calls; the caller holds the phase that joins one period to the next. Decoding
 * problems are reported as text in the result, while the measures return 0 when they have too few
 * samples.
 */
#include "tests/audio_encoders/tone.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

std::vector<uint8_t> tone_period(double frequency, int rate, size_t frames, uint64_t& phase, double amplitude) {
  std::vector<uint8_t> out(frames * 4);
  for (size_t i = 0; i < frames; ++i, ++phase) {
    // The amplitude must not exceed 32767, since the cast does not clamp.
    auto v = int16_t(std::lround(amplitude * std::sin(2 * M_PI * frequency * double(phase) / rate)));
    std::memcpy(&out[i * 4], &v, 2);
    std::memcpy(&out[i * 4 + 2], &v, 2);
  }
  return out;
}

decoded_audio decode_packets(const char* codec_name, const std::vector<std::vector<uint8_t>>& packets,
                             const std::vector<uint8_t>& extradata) {
  decoded_audio d;
  const AVCodec* codec = avcodec_find_decoder_by_name(codec_name);
  if (!codec) {
    d.error = std::string("no decoder ") + codec_name;
    return d;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!extradata.empty()) {
    // The context frees this buffer itself, so it must come from libav's allocator, with zeroed
    // padding because decoders may read past the end. It has to be in place before avcodec_open2.
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, extradata.data(), extradata.size());
    ctx->extradata_size = int(extradata.size());
  }
  if (std::string(codec_name) == "opus") {
    ctx->sample_rate = 48000;
    av_channel_layout_default(&ctx->ch_layout, 2);
  }
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    d.error = "decoder open failed";
    avcodec_free_context(&ctx);
    return d;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int errors = 0;
  // Takes frames until the decoder wants more input or has ended; one packet may yield none or
  // several.
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      d.sample_rate = frame->sample_rate;
      d.channels = frame->ch_layout.nb_channels;
      for (int i = 0; i < frame->nb_samples; ++i) {
        float v = 0;
        switch (frame->format) {
          case AV_SAMPLE_FMT_FLTP:
          case AV_SAMPLE_FMT_FLT:
            // Planar data[0] holds the first channel alone, while packed data interleaves the
            // channels: in stereo, sample i sits at index 2 * i.
            v = reinterpret_cast<const float*>(frame->data[0])[frame->format == AV_SAMPLE_FMT_FLT ? i * d.channels : i];
            break;
          case AV_SAMPLE_FMT_S16P:
          case AV_SAMPLE_FMT_S16:
            v = reinterpret_cast<const int16_t*>(frame->data[0])[frame->format == AV_SAMPLE_FMT_S16 ? i * d.channels : i] /
                32768.0f;
            break;
          // Other formats come out as zeros, which tone_share scores as 0.
          default:
            break;
        }
        d.first_channel.push_back(v);
      }
    }
  };
  // Opus packets stand alone; the other codecs are cut again from the joined
  // bytes by libavcodec's parser, as a player reading the stream would.
  AVCodecParserContext* parser = std::string(codec_name) == "libopus" ? nullptr : av_parser_init(codec->id);
  auto send = [&](const uint8_t* data, size_t size) {
    // Copies the bytes into a packet with its own padding; the unref below lets the same pkt be
    // used for the next one.
    av_new_packet(pkt, int(size));
    std::memcpy(pkt->data, data, size);
    if (avcodec_send_packet(ctx, pkt) < 0) errors++;
    av_packet_unref(pkt);
    drain();
  };
  if (parser) {
    std::vector<uint8_t> joined;
    for (const auto& p : packets) joined.insert(joined.end(), p.begin(), p.end());
    joined.resize(joined.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    size_t size = joined.size() - AV_INPUT_BUFFER_PADDING_SIZE;
    const uint8_t* at = joined.data();
    // The parser holds back the last frame until it is called with no input. Reaching size 0
    // therefore only sets flushing, and the loop ends when a later call returns nothing.
    for (bool flushing = false;;) {
      uint8_t* out = nullptr;
      int out_size = 0;
      int used = av_parser_parse2(parser, ctx, &out, &out_size, at, int(size), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      at += used;
      size -= size_t(used);
      if (out_size > 0) send(out, size_t(out_size));
      if (size == 0) {
        if (flushing && out_size == 0) break;
        flushing = true;
      }
    }
    av_parser_close(parser);
  } else {
    for (const auto& p : packets) send(p.data(), p.size());
  }
  // A null packet tells the decoder that the input is over, so it releases the frames it has
  // delayed.
  avcodec_send_packet(ctx, nullptr);
  drain();
  if (errors) d.error = std::to_string(errors) + " packets refused by the decoder";
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return d;
}

double tone_share(const std::vector<float>& samples, int rate, size_t from, double frequency, double seconds) {
  const size_t n = size_t(rate * seconds);
  if (rate <= 0 || n == 0 || samples.size() < from + n) return 0;
  // Goertzel over a whole number of the tone's periods.
  double coeff = 2 * std::cos(2 * M_PI * frequency / rate);
  double s1 = 0, s2 = 0, energy = 0;
  for (size_t i = 0; i < n; ++i) {
    double x = samples[from + i];
    energy += x * x;
    double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // A pure sine of amplitude 1 over 8000 samples has energy 4000 and power 4000 squared, so 2 *
  // 16000000 / 8000 / 4000 = 1. Silence gives 0 instead of a division by zero.
  return energy > 0 ? (2 * power / double(n)) / energy : 0;
}

double median_tone_share(const std::vector<float>& samples, int rate, size_t from, double frequency) {
  std::vector<double> shares;
  const size_t window = size_t(rate / 10);
  // Windows do not overlap, and a tail shorter than 100 ms is dropped.
  for (size_t at = from; window > 0 && at + window <= samples.size(); at += window)
    shares.push_back(tone_share(samples, rate, at, frequency, 0.1));
  if (shares.empty()) return 0;
  std::sort(shares.begin(), shares.end());
  // With an even count this is the upper of the two middle values.
  return shares[shares.size() / 2];
}

double tone_frequency(const std::vector<float>& samples, int rate, size_t from) {
  if (samples.size() <= from + 2 || rate <= 0) return 0;
  size_t crossings = 0, first = 0, last = 0;
  for (size_t i = from + 1; i < samples.size(); ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) {
      if (crossings == 0) first = i;
      last = i;
      crossings++;
    }
  }
  if (crossings < 3) return 0;
  // N crossings span N - 1 half cycles. For 1000 Hz at 48 kHz they lie 24 samples apart, so 11 of
  // them span 240 samples, or 5 ms: 10 / 2 / 0.005 = 1000.
  return double(crossings - 1) / 2.0 / (double(last - first) / rate);
}

double rms(const std::vector<float>& samples, size_t from) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < samples.size(); ++i, ++n) sum += double(samples[i]) * samples[i];
  return n ? std::sqrt(sum / double(n)) : 0;
}
