// TRTC texts per stream: written from the SDK's callback threads and the main
// thread, read by the web status; one mutex serialises them and readers get copies.
#include "outputs/publish/trtc_text_store.h"

#include <array>
#include <mutex>

namespace {

constexpr int stream_count = 9;

struct text_store {
  std::mutex mutex;
  std::array<std::array<std::string, 2>, stream_count> newest;
};

// Kept for the life of the process, as the publishers are: the SDK's
// callback threads may still write here while the process exits.
text_store& store() {
  static text_store* s = new text_store;
  return *s;
}

bool valid(int index) { return index >= 0 && index < stream_count; }

}  // namespace

void trtc_store_text(int index, trtc_text_kind kind, const std::string& text) {
  if (!valid(index)) return;
  std::lock_guard<std::mutex> lock(store().mutex);
  std::string& slot = store().newest[size_t(index)][size_t(kind)];
  if (text.size() <= 2) slot.clear();
  else slot = text;
}

void trtc_clear_texts(int index) {
  if (!valid(index)) return;
  std::lock_guard<std::mutex> lock(store().mutex);
  for (auto& t : store().newest[size_t(index)]) t.clear();
}

std::string get_trtc_status_xml(unsigned index) {
  if (index >= unsigned(stream_count)) index = 0;
  std::lock_guard<std::mutex> lock(store().mutex);
  const auto& texts = store().newest[index];
  return texts[trtc_text_status] + texts[trtc_text_statistics];
}
