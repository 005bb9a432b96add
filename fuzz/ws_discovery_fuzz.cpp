// WS-Discovery datagrams into the Probe recogniser; an answer built for a
// Probe must never be taken for a Probe itself, or two boxes would answer
// each other for ever.
#include "fuzz/fuzz_host.h"
#include "servers/onvif/ws_discovery.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_setup();
  // The responder reads at most 4096 bytes of a datagram.
  std::string datagram(reinterpret_cast<const char*>(data), size > 4096 ? 4096 : size);
  probe_request probe = read_probe(datagram);
  if (!probe.is_probe) return 0;
  if (probe.message_id.empty() || probe.message_id.size() > 256) fuzz_fault("message id out of bounds");
  std::string answer = probe_matches_message(new_message_id(), probe.message_id,
                                             wired_endpoint_id("00:11:22:AA:BB:CC"),
                                             device_service_xaddr("192.0.2.1", 80));
  if (read_probe(answer).is_probe) fuzz_fault("our own answer reads as a Probe");
  if (answer.size() > 4096) fuzz_fault("answer longer than a datagram buffer");
  return 0;
}
