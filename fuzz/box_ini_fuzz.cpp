// box.ini text as the start-up load reads it: lines, keys, comments and the
// value conversions of every key type, then the text a save would write.
#include "core/config/config.h"
#include "core/config/config_io.h"
#include "fuzz/fuzz_host.h"

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_setup();
  // Every run starts from the defaults.
  static const box_config box_defaults = box_cfg();
  static const group_config group_defaults = group_cfg();
  box_cfg() = box_defaults;
  group_cfg() = group_defaults;
  static const std::string path = fuzz_real_path("/box/fuzz.ini");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fuzz_fault("cannot write the fuzz file");
  if (size > 0 && std::fwrite(data, 1, size, f) != size) fuzz_fault("short write of the fuzz file");
  std::fclose(f);
  config_read_file("/box/fuzz.ini");
  std::string text = config_ini_text();
  // What a save writes must read back without a line that breaks the file.
  for (size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1))
    if (at + 1 >= text.size() || text[at + 1] != '\n') fuzz_fault("a saved value holds a stray CR");
  if (text.find('\0') != std::string::npos) fuzz_fault("a saved value holds a NUL");
  return 0;
}
