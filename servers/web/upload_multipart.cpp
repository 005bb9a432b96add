// Locating the uploaded file inside a multipart/form-data body.
#include "servers/web/upload_multipart.h"

#include "core/header_names.h"
#include "servers/web/upload_progress.h"

namespace {

// The part's header line: its name in any letter case, as header names are.
constexpr std::string_view disposition = "Content-Disposition";
constexpr std::string_view upgrade_file = ": form-data; name=\"upgrade\"; filename=";

// Just past the "filename=" of the upgrade part's header line; npos when
// there is none.
size_t after_upgrade_marker(std::string_view body) {
  for (size_t line = 0; line < body.size();) {
    if (header_name_at(body, line, disposition) &&
        body.compare(line + disposition.size(), upgrade_file.size(), upgrade_file) == 0)
      return line + disposition.size() + upgrade_file.size();
    size_t end = body.find('\n', line);
    if (end == std::string_view::npos) break;
    line = end + 1;
  }
  return std::string_view::npos;
}

}  // namespace

int parse_upload_part(std::string_view body, std::string_view boundary, upload_part& out) {
  out = upload_part{};
  size_t name_start = after_upgrade_marker(body);
  if (name_start == std::string_view::npos) return upload_no_part;
  // The file name is quoted, on the header's own line.
  if (name_start >= body.size() || body[name_start] != '"') return upload_no_name_end;
  ++name_start;
  size_t name_end = body.find_first_of("\"\r\n", name_start);
  if (name_end == std::string_view::npos || body[name_end] != '"' || name_end - name_start > max_upload_name)
    return upload_no_name_end;
  size_t blank = body.find("\r\n\r\n", name_end);
  if (blank == std::string_view::npos) return upload_no_data;
  size_t data_start = blank + 4;
  if (boundary.empty()) return upload_no_boundary;
  // The data ends where CR LF "--" and the boundary begin.
  std::string closing = "\r\n--";
  closing.append(boundary.data(), boundary.size());
  size_t end = body.find(closing, data_start);
  if (end == std::string_view::npos) return upload_no_boundary;
  out.name.assign(body.data() + name_start, name_end - name_start);
  out.data_start = data_start;
  out.data_size = end - data_start;
  return 0;
}

std::string upload_short_name(std::string_view name) {
  size_t back = name.rfind('\\');
  if (back != std::string_view::npos) name.remove_prefix(back + 1);
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}
