// The kinds of the private stream format: the routers tag every encoded audio
// frame they hand on with one, and the web server's packetizer writes them
// into its frame headers (video kinds included).
#pragma once

enum private_kind : int {
  private_kind_h264 = 100,
  private_kind_h265 = 101,
  private_kind_g711 = 110,
  private_kind_aac = 111,
  private_kind_mp2 = 112,
  private_kind_mp3 = 113,
  private_kind_ac3 = 114,
  private_kind_opus = 115,
};
