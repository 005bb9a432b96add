// The configuration record: one process-wide box_config and its input group.
// (Minimal form: the full record, its box.ini files and validation replace it.)
#pragma once
#include <cstdint>
#include <string>

struct stream_config {
  uint32_t venc_enable = 0;
};

struct group_config {
  uint32_t audio_only = 0;
  stream_config streams[9];
};

struct box_config {
  // From the command line.
  uint32_t p_rtsp_port = 554;
  uint32_t p_https_port = 443;
  uint32_t wdt_enable = 1;

  uint32_t kick_all = 0;

  // Socket framework: longest send list of one connection, and the pass
  // phrase of the HTTPS private key.
  uint32_t net_packet_drop_threshold = 5000;
  std::string https_private_pass;
};

box_config& box_cfg();
group_config& group_cfg();

void config_load();
void config_validate();
