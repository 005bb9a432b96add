// Paths of the fragmented-MP4 outputs, kept inside /tmp/fmp4/.
#include "outputs/muxer_params.h"

namespace {
const std::string fmp4_dir = "/tmp/fmp4/";
}

std::string fmp4_output_url(const std::string& uri) {
  std::string url = fmp4_dir + uri;
  // A URI of "/a.mp4" first gives "/tmp/fmp4//a.mp4", which becomes "/tmp/fmp4/a.mp4".
  size_t doubled = url.find("//");
  if (doubled != std::string::npos) url.erase(doubled, 1);
  if (url.size() <= fmp4_dir.size() || url.back() == '/') return "";
  size_t start = fmp4_dir.size();
  while (start <= url.size()) {
    size_t end = url.find('/', start);
    if (end == std::string::npos) end = url.size();
    // Whole path parts are compared: "a/../b" is refused, but "a..b" passes.
    if (url.compare(start, end - start, "..") == 0) return "";
    start = end + 1;
  }
  return url;
}
