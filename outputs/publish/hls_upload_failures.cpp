// One log line per reason of a failing HTTPS HLS upload.
#include "outputs/publish/hls_upload_failures.h"

#include "core/log.h"
#include "core/time_util.h"

void upload_failure_log::failed(int index, const std::string& reason) {
  if (count_ > 0 && reason == reason_) {
    ++count_;
    return;
  }
  if (count_ > 0)
    log_error("https_publisher(%d): %s: failed %llu times since %s; now failing: %s", index, reason_.c_str(),
              (unsigned long long)count_, since_.c_str(), reason.c_str());
  else
    log_error("https_publisher(%d): upload failing: %s", index, reason.c_str());
  reason_ = reason;
  count_ = 1;
  since_ = local_time_string();
}

void upload_failure_log::succeeded(int index) {
  if (count_ == 0) return;
  log_info("https_publisher(%d): %s: failed %llu times since %s; uploading again", index, reason_.c_str(),
           (unsigned long long)count_, since_.c_str());
  reason_.clear();
  count_ = 0;
}
