// The input driver's format datagrams as the monitor takes them: the fields,
// their normalisation for either receiver and the signal state they set.
#include "capture/input_monitor.h"
#include "fuzz/fuzz_host.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_setup();
  input_message message;
  if (!parse_input_message(data, size, message)) {
    if (size >= input_message_size) fuzz_fault("a whole datagram was refused");
    return 0;
  }
  normalise_input(message, false);
  normalise_input(message, true);
  handle_input_message(message);
  return 0;
}
