// The secret parts of configured URLs, decided here for every log line, reply
// and setter that shows or takes such a URL:
//  - the user part: the password of "user:password@", or the user alone when
//    there is no password (a token given as the user). The part ends at the
//    last "@" before the host, so a password that holds a raw "/", "?" or "#"
//    is hidden whole even where the URL parsers of the peers would cut it;
//    but after a host and its port ("host:8443/a@b") an "@" is the path's or
//    the query's, as the peers read it;
//  - an RTMP URL's stream key: the last path element after the application,
//    or the only path element when there is one;
//  - the query: for srt:// the values whose names are secret (passphrase,
//    anything named like a key, token or signature) and the stream id but its
//    plain "#!::" fields (r, m, h, u); for every other scheme every value,
//    since services put their keys there under names of their own choosing.
// Each secret is replaced by one fixed marker; an empty value is no secret.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// What stands for a secret in every log line and reply.
inline constexpr std::string_view url_secret_marker = "***";

enum class url_secret_kind { user, password, stream_key, query_value, streamid_field };

struct url_secret_span {
  url_secret_kind kind;
  std::string name;  // the query item's or stream id field's name; empty otherwise
  size_t from;
  size_t to;
};

// The non-empty secret parts of a URL, in the order they appear.
std::vector<url_secret_span> find_url_secrets(std::string_view url);

// The URL with the text of every secret part replaced by with.
std::string mask_url_secrets(std::string_view url, std::string_view with = url_secret_marker);

// Whether a query item (or request parameter) of this name holds a secret:
// a pass word or phrase, key, token, secret, signature or credential, or an
// ingest's "cid".
bool secret_query_name(std::string_view name);

// An SRT stream id as a log line may show it: in the "#!::k=v,..." form the
// values of every field but r, m, h and u masked; any other id masked whole
// (a listener takes it as an access key).
std::string mask_srt_streamid(std::string_view streamid);
