// Receiving an upload: progress while the body arrives, then the checks on
// the whole request and the hand-over to the writer.
#include "core/client_text.h"
#include "core/log.h"
#include "outputs/record/recorder.h"
#include "servers/web/http_session.h"
#include "servers/web/upload_destination.h"
#include "servers/web/upload_multipart.h"
#include "servers/web/upload_progress.h"
#include "servers/web/upload_writer.h"

#include <memory>

namespace {

// Room the configuration directory keeps beyond an upload.
constexpr int64_t free_space_reserve = 102400;

}  // namespace

http_session::~http_session() {
  // The connection ended before the whole body came: the upload failed.
  progress_set(upload_progress_, upload_no_boundary);
}

void http_session::receive_upload(const varn::shared_buffer&) {
  const uint64_t head_length = head_.header_length;
  const uint64_t length = head_.content_length;
  if (length == 0) {
    // Nothing to store and nothing to answer.
    consume_request();
    return;
  }
  uint64_t have = input_.size() > head_length ? input_.size() - head_length : 0;
  if (have > length) have = length;
  progress_set(upload_progress_, int(have * 50 / length));
  write_progress(false);
  if (head_length + length > input_.size()) return;
  int r = store_upload();
  if (r < 0) progress_set(upload_progress_, r);
  upload_progress_ = progress_ticket{};
  write_progress(true);
  consume_request();
}

int http_session::store_upload() {
  const size_t head_length = size_t(head_.header_length);
  std::string_view request(input_.data(), size_t(head_.header_length + head_.content_length));
  std::string_view body = request.substr(head_length);
  upload_part part;
  int r = parse_upload_part(body, head_.boundary, part);
  if (r != 0) return r;
  log_info("filename:%s", client_text_for_log(part.name).c_str());
  std::string name = upload_short_name(part.name);
  if (name != part.name) log_info("shortname:%s", client_text_for_log(name).c_str());

  std::string method, path;
  http_params params;
  if (!parse_request_params(request.substr(0, head_length), method, path, params)) return upload_bad_head;
  if (!check_authorization()) return upload_login;

  upload_target target = choose_upload_target(name, part.data_size);
  if (target.result != 0) return target.result;
  // The update archive runs a script as the box: never on a login switch alone.
  if (target.kind == upload_kind::archive && !proves_login()) return upload_login;

  int64_t free_bytes = disk_free_bytes("/box/");
  if (free_bytes < int64_t(part.data_size) + free_space_reserve) return upload_no_space;

  auto data = std::make_shared<const std::string>(body.substr(part.data_start, part.data_size));
  upload_writer_start(upload_progress_, target, std::move(data));
  return 0;
}
