// The nine HTTPS HLS uploads behind the "hls.publish" threads.
#include "outputs/publish/hls_upload_streams.h"

#include "outputs/publish/hls_upload.h"
#include "outputs/publish_threads.h"

namespace {
// Routes upload calls by stream index to one https_publisher for each stream. Once
// install_hls_upload_port() has registered the adapter, calls made through the port reach the same
// publishers as the stop, report and status functions below. The index is tested by the callers,
// since stream_hls_publisher() itself does not test it.
constexpr int stream_count = 9;

bool valid(int index) { return index >= 0 && index < stream_count; }

class upload_port : public hls_upload_port {
 public:
  int open(int index, const std::string& uri) override {
    return valid(index) ? stream_hls_publisher(index).open(index, uri) : -1;
  }
  int send(int index, const varn::shared_buffer& segment) override {
    return valid(index) ? stream_hls_publisher(index).send(segment) : -1;
  }
  void close(int index) override {
    if (valid(index)) stream_hls_publisher(index).close();
  }
};
}  // namespace

https_publisher& stream_hls_publisher(int index) {
  // The first caller builds the array; C++ runs this initialisation once even when several threads
  // arrive together.
  static https_publisher* all = new https_publisher[stream_count];  // outlives late threads
  return all[index];
}

void install_hls_upload_port() {
  static upload_port port;
  set_hls_upload_port(&port);
}

void hls_upload_stop_stream(int index) {
  if (valid(index)) stream_hls_publisher(index).close();
}

void report_held_upload_failures() {
  for (int index = 0; index < stream_count; ++index) stream_hls_publisher(index).report_failures_at_stop(index);
}

std::string muxer_get_hls_publish_status(int index) {
  return valid(index) ? stream_hls_publisher(index).status() : std::string();
}
