// srt:// addresses: parsing into options, defaults from the configuration, the logged form.
#pragma once
#include <cstdint>
#include <string>

// One parsed srt:// address; every number is -1 when the address does not give it.
struct srt_url_options {
  std::string mode = "caller";  // only "listener" has an effect: it empties host
  std::string host;
  int port = -1;                // 1..65535
  std::string streamid;         // empty = none
  std::string passphrase;       // empty = none; never logged
  int pbkeylen = -1;            // 16, 24 or 32
  int latency = -1;             // ms, 20..8000
  int64_t maxbw = -1;           // bytes per second
  int rcvbuf = -1;
  int sndbuf = -1;
  int ipttl = -1;
  int conntimeo = -1;           // ms
};

// 0 when uri begins with "srt://" and has at least one more character, else
// -1; out is reset first in either case.
int parse_srt_url(const std::string& uri, srt_url_options& out);

// Fills what the address left unset from stream index (0..8) of the input
// group and from the box settings: pass phrase (when srt_key_enable), maximum
// bandwidth, latency and IP TTL.
void apply_srt_defaults(int index, srt_url_options& options);

// Logs the address and its options at info level, their secrets masked
// (core/url_secrets.h); the pass phrase is shown only as set or not.
void print_srt_url(const char* uri, const srt_url_options& options);
