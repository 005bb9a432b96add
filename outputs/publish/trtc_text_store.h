// The TRTC status and statistics texts of each stream, as the web status shows them.
#pragma once
#include <string>

enum trtc_text_kind : int { trtc_text_status = 0, trtc_text_statistics = 1 };

// Any thread. A text of 2 characters or fewer clears the kind's text.
void trtc_store_text(int index, trtc_text_kind kind, const std::string& text);
void trtc_clear_texts(int index);

// The newest status text of the stream followed by its newest statistics text
// (each empty when absent); an index outside 0 to 8 reads 0. Any thread.
std::string get_trtc_status_xml(unsigned index);
