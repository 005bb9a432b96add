// Encoder set-up of every cycle: resource file, test_encode command lines for
// up to nine streams, the input check, and start or stop of each stream.
#pragma once
#include <cstdint>
#include <string>

struct group_config;
struct stream_config;

void encoder_start_sequence();
void config_input();
// Every stream's encoder and the no-signal feed stop: the end of the process,
// after the last cycle.
void stop_encoding();
void config_stream(int i, const group_config& group, const stream_config& stream);
void switch_stream(int i, const group_config& group, const stream_config& stream);

// The command line config_stream runs for stream i (also used by the tests).
std::string stream_command(int i, const group_config& group, const stream_config& stream, bool no_signal);
// The rate-control bit rate: input rate x kbit/s x 1000 / stream rate, in
// 64 bits (0 when the stream rate is 0); odd exactly when pc_tv is 0.
uint64_t stream_bitrate(uint32_t input_fps, uint32_t stream_fps, uint32_t kbps, uint32_t pc_tv);

void append_qp_limits(std::string& command, uint32_t lo, uint32_t hi);
void append_vbr_qp_limits(std::string& command, const stream_config& stream);
