// One log line per reason of a failing HTTPS HLS upload.
#include "outputs/publish/hls_upload_failures.h"

#include "core/client_text.h"
#include "core/log.h"
#include "core/time_util.h"

void upload_failure_log::failed(int index, const std::string& reason) {
  if (count_ > 0 && reason == reason_) {
    ++count_;
    return;
  }
  // A reason may hold the ingest's own words (its status line).
  const std::string shown = client_text_for_log(reason);
  if (count_ > 0)
    log_error("https_publisher(%d): %s: failed %llu times since %s; now failing: %s", index,
              client_text_for_log(reason_).c_str(), (unsigned long long)count_, since_.c_str(), shown.c_str());
  else
    log_error("https_publisher(%d): upload failing: %s", index, shown.c_str());
  reason_ = reason;
  count_ = 1;
  since_ = local_time_string();
}

void upload_failure_log::succeeded(int index) {
  if (count_ == 0) return;
  log_info("https_publisher(%d): %s: failed %llu times since %s; uploading again", index,
           client_text_for_log(reason_).c_str(), (unsigned long long)count_, since_.c_str());
  reason_.clear();
  count_ = 0;
}

void upload_failure_log::stopping(int index) {
  // One failure was told when it came; only repeats are held.
  if (count_ < 2) return;
  log_error("https_publisher(%d): %s: failed %llu times since %s; still failing at the stop", index,
            client_text_for_log(reason_).c_str(), (unsigned long long)count_, since_.c_str());
  count_ = 1;
}
