// srt:// addresses as the SRT outputs take them from the settings: parsing,
// the defaults of unset options, and the log-safe forms.
#include "core/url_secrets.h"
#include "fuzz/fuzz_host.h"
#include "outputs/publish/srt_url.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_setup();
  std::string uri(reinterpret_cast<const char*>(data), size);
  srt_url_options options;
  if (parse_srt_url(uri, options) == 0) {
    if (options.port != -1 && (options.port < 1 || options.port > 65535)) fuzz_fault("port out of range");
    if (options.pbkeylen != -1 && options.pbkeylen != 16 && options.pbkeylen != 24 && options.pbkeylen != 32)
      fuzz_fault("key length out of range");
    apply_srt_defaults(int(size % 9), options);
    print_srt_url(uri.c_str(), options);
  }
  mask_url_secrets(uri);
  mask_srt_streamid(uri);
  return 0;
}
