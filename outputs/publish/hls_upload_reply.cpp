// Whole-reply reading for the HTTPS HLS upload.
#include "outputs/publish/hls_upload_reply.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {
// Takes HTTP replies off a byte stream that a callback supplies, keeping the head and dropping the
// body. read() loops over read_one(), which gathers the head, parses its fields and then picks
// skip_bytes(), skip_chunked() or skip_to_close() for the body. They share pending_, the bytes
// received but not yet consumed, so what was read beyond one part is still there for the next part
// or the next reply. After a failure pending_ may stop in the middle of a reply, so reset() must
// come before the reader is used on a new connection.
constexpr size_t read_size = 8192;
// Bounds chunk-size and trailer lines; the header fields are bounded together by max_head instead.
constexpr size_t max_line = 1024;

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Whether a comma-separated field value holds the token (any case).
bool has_token(const std::string& value, const std::string& token) {
  size_t start = 0;
  // Only the value is folded, so callers must pass the token in lower case.
  std::string v = lower(value);
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    if (comma == std::string::npos) comma = v.size();
    if (trim(v.substr(start, comma - start)) == token) return true;
    start = comma + 1;
  }
  return false;
}

bool all_digits(const std::string& s) {
  // all_of is true for an empty range, so the empty string needs its own test.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

bool upload_reply_reader::fill(const upload_read_fn& read) {
  char buf[read_size];
  int n = read(buf, sizeof buf);
  if (n <= 0) return false;
  pending_.append(buf, size_t(n));
  return true;
}

bool upload_reply_reader::read_line(const upload_read_fn& read, std::string& line) {
  for (;;) {
    size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      // One fill() can add 8192 bytes, so a line feed may turn up far beyond the limit and is
      // refused here. The size test below stops a line whose end has not arrived yet.
      if (lf > max_line) return false;
      line = pending_.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending_.erase(0, lf + 1);
      return true;
    }
    if (pending_.size() > max_line || !fill(read)) return false;
  }
}

bool upload_reply_reader::skip_bytes(const upload_read_fn& read, size_t n) {
  while (n > 0) {
    // Reading only when nothing is buffered avoids blocking for bytes the server has no reason to
    // send. With n at 10000 and 8192 bytes buffered, the first round leaves 1808 to wait for.
    if (pending_.empty() && !fill(read)) return false;
    size_t take = std::min(n, pending_.size());
    pending_.erase(0, take);
    n -= take;
  }
  return true;
}

bool upload_reply_reader::skip_chunked(const upload_read_fn& read) {
  size_t total = 0;
  for (;;) {
    std::string line;
    if (!read_line(read, line)) return false;
    // A chunk extension is cut off: "1a;name=x" gives "1a", a chunk of 26 bytes.
    std::string size_text = trim(line.substr(0, line.find(';')));
    // Eight hex digits fit in 32 bits, so strtoul cannot overflow. The digit test also keeps out
    // the signs and "0x" that strtoul would accept.
    if (size_text.empty() || size_text.size() > 8 ||
        size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return false;
    size_t size = std::strtoul(size_text.c_str(), nullptr, 16);
    if (size == 0) break;
    total += size;
    // The line end after the chunk's data must be consumed here as an empty line, or the next
    // round would take it for a size line and refuse the reply.
    if (total > max_body || !skip_bytes(read, size) || !read_line(read, line) || !line.empty()) return false;
  }
  // Trailer fields up to the empty line.
  size_t trailer = 0;
  for (;;) {
    std::string line;
    if (!read_line(read, line)) return false;
    if (line.empty()) return true;
    trailer += line.size();
    if (trailer > max_head) return false;
  }
}

bool upload_reply_reader::skip_to_close(const upload_read_fn& read) {
  // Body bytes that arrived together with the head count towards the limit too.
  size_t total = pending_.size();
  pending_.clear();
  char buf[read_size];
  for (;;) {
    int n = read(buf, sizeof buf);
    // Here the close is the normal end of the body, whereas fill() treats the same 0 as a broken
    // reply.
    if (n == 0) return true;
    if (n < 0) return false;
    total += size_t(n);
    if (total > max_body) return false;
  }
}

bool upload_reply_reader::read_one(const upload_read_fn& read, upload_reply& out) {
  out = upload_reply{};
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (pending_.size() > max_head || !fill(read)) return false;
  }
  // The last fill() may complete a head that is over the limit, so the size is tested again, with
  // the empty line counted in.
  if (end + 4 > max_head) return false;
  out.head = pending_.substr(0, end);
  pending_.erase(0, end + 4);

  size_t eol = out.head.find("\r\n");
  // Without a line end eol is npos, and substr then takes the whole head: a reply with a status
  // line and no fields.
  std::string status_line = out.head.substr(0, eol);
  // "HTTP/1.x NNN reason"
  if (status_line.compare(0, 7, "HTTP/1.") != 0 || status_line.size() < 12 || status_line[8] != ' ') return false;
  // In "HTTP/1.1 201 Created" the minor version is at index 7, the code at 9 to 11 and the next
  // space at 12. The length test above makes these positions valid.
  std::string code = status_line.substr(9, 3);
  if (!all_digits(code) || (status_line.size() > 12 && status_line[12] != ' ')) return false;
  out.code = std::atoi(code.c_str());
  out.status = status_line.substr(9);
  const bool http10 = status_line[7] == '0';

  bool chunked = false, have_length = false, conn_close = false, conn_keep = false;
  size_t length = 0;
  size_t pos = eol == std::string::npos ? out.head.size() : eol + 2;
  while (pos < out.head.size()) {
    size_t next = out.head.find("\r\n", pos);
    if (next == std::string::npos) next = out.head.size();
    std::string field = out.head.substr(pos, next - pos);
    pos = next + 2;
    size_t colon = field.find(':');
    if (colon == std::string::npos) return false;
    std::string name = lower(field.substr(0, colon));
    std::string value = trim(field.substr(colon + 1));
    if (name == "content-length") {
      // Twelve digits stay far below the 64-bit limit, so strtoull cannot overflow. A repeated
      // field is accepted only with the same value.
      if (!all_digits(value) || value.size() > 12) return false;
      size_t n = size_t(std::strtoull(value.c_str(), nullptr, 10));
      if (have_length && n != length) return false;
      have_length = true;
      length = n;
    } else if (name == "transfer-encoding") {
      chunked = has_token(value, "chunked");
      if (!chunked) return false;  // a coding this client cannot take apart
    } else if (name == "connection") {
      conn_close = conn_close || has_token(value, "close");
      conn_keep = conn_keep || has_token(value, "keep-alive");
    }
  }
  // "close" wins over "keep-alive", and an HTTP/1.0 reply keeps the connection only if it says so.
  out.keep_alive = !conn_close && (!http10 || conn_keep);

  if (out.code < 200 || out.code == 204 || out.code == 304) return true;  // no body
  if (chunked) {
    if (have_length) out.keep_alive = false;  // both given: the framing is not to be trusted further
    return skip_chunked(read);
  }
  // A length over the limit fails at once, before any of the body is read.
  if (have_length) return length <= max_body && skip_bytes(read, length);
  out.keep_alive = false;  // the body ends with the connection
  return skip_to_close(read);
}

bool upload_reply_reader::read(const upload_read_fn& read, upload_reply& out) {
  for (int interim = 0; interim < 8; ++interim) {
    if (!read_one(read, out)) return false;
    // Needs its own test because 101 is below 200 and would otherwise be skipped like the other
    // interim replies.
    if (out.code == 101) return false;  // no protocol switch was asked for
    if (out.code >= 200) return true;
  }
  return false;
}
