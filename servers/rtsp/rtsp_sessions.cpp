// RTSP session table: one locked map of playing clients per stream.
#include "servers/rtsp/rtsp_sessions.h"

#include <arpa/inet.h>

#include <cstring>

namespace {
// Records which connections play each stream and hands out lists of them that are read without a
// lock. Each stream has its own map and lock; a change copies the sessions into a new list, so one
// already handed out by snapshot stays as it was. Beside the table, fit_of compares the encodings
// a session was described with to those carried now, and find_udp_client traces a datagram to a
// session by the address resolve_peer prepared.
bool valid_stream(int stream) { return stream >= 0 && stream < rtsp_stream_count; }
}  // namespace

// The time is set only on a change, so since_us tells when the present encoding began, not when
// its last packet came.
bool carried_kinds::take(bool is_video, const std::string& packet_kind, int64_t now_us) {
  int track = is_video ? 1 : 0;
  if (packet_kind == kind[track]) return false;
  kind[track] = packet_kind;
  since_us[track] = now_us;
  return true;
}

// One track that ends settles the result; one that waits does not, since the other may still end
// the session. Where the told and carried encodings differ and the carried one began at 700, a
// session described at 500 ends and one described at 900 waits.
session_fit fit_of(const rtsp_session& s, const carried_kinds& carried) {
  session_fit result = session_fit::plays;
  const struct {
    bool set_up;
    const std::string& told;
    int track;
  } tracks[] = {{s.video_rtp >= 0, s.video_kind, 1}, {s.audio_rtp >= 0, s.audio_kind, 0}};
  for (const auto& t : tracks) {
    const std::string& now = carried.kind[t.track];
    if (!t.set_up || t.told.empty() || now.empty() || t.told == now) continue;
    // Described while the track already carried what it carries: the player
    // was told of a source still to come.
    if (s.described_us > carried.since_us[t.track]) {
      result = session_fit::waits;
      continue;
    }
    return session_fit::ends;
  }
  return result;
}

void rtsp_session_table::entry::publish() {
  auto fresh = std::make_shared<std::vector<rtsp_session>>();
  fresh->reserve(sessions.size());
  for (const auto& kv : sessions) fresh->push_back(kv.second);
  list = std::move(fresh);
}

void rtsp_session_table::add(int stream, const rtsp_session& session) {
  if (!valid_stream(stream)) return;
  entry& e = streams_[stream];
  std::lock_guard<std::mutex> lock(e.lock);
  auto added = e.sessions.emplace(session.conn_id, session);
  // A connection already in the map keeps its session and serial. One removed and added again gets
  // a new serial, which the multicast sender takes as a new start.
  if (!added.second) return;
  added.first->second.serial = ++serials_;
  e.publish();
}

void rtsp_session_table::remove(int stream, uint32_t conn_id) {
  if (!valid_stream(stream)) return;
  entry& e = streams_[stream];
  std::lock_guard<std::mutex> lock(e.lock);
  // Nothing erased, no new list: the multicast sender compares list pointers and would walk its
  // sessions again.
  if (e.sessions.erase(conn_id) != 0) e.publish();
}

void rtsp_session_table::remove_conn(uint32_t conn_id) {
  for (int s = 0; s < rtsp_stream_count; ++s) remove(s, conn_id);
}

int rtsp_session_table::find_conn(uint32_t conn_id) {
  for (int s = 0; s < rtsp_stream_count; ++s) {
    entry& e = streams_[s];
    std::lock_guard<std::mutex> lock(e.lock);
    if (e.sessions.count(conn_id) != 0) return s;
  }
  return -1;
}

std::shared_ptr<const std::vector<rtsp_session>> rtsp_session_table::snapshot(int stream) {
  if (!valid_stream(stream)) return nullptr;
  entry& e = streams_[stream];
  std::lock_guard<std::mutex> lock(e.lock);
  return e.list;
}

void rtsp_session_table::key_frame_seen(int stream, uint32_t conn_id) {
  if (!valid_stream(stream)) return;
  entry& e = streams_[stream];
  std::lock_guard<std::mutex> lock(e.lock);
  auto it = e.sessions.find(conn_id);
  // Only the call that clears the flag publishes a list; later ones return here.
  if (it == e.sessions.end() || !it->second.wait_key_frame) return;
  it->second.wait_key_frame = false;
  e.publish();
}

bool rtsp_session_table::find_udp_client(const sockaddr_in6& from, uint32_t& conn_id) {
  const int port = ntohs(from.sin6_port);
  if (port == 0) return false;
  for (int s = 0; s < rtsp_stream_count; ++s) {
    auto list = snapshot(s);
    if (!list) continue;
    for (const rtsp_session& session : *list) {
      if (session.transport == rtsp_transport_interleaved || session.transport == rtsp_transport_multicast ||
          !session.peer_valid)
        continue;
      // IPv4 senders match as well, because resolve_peer stores the mapped form in which a
      // dual-stack socket reports them.
      if (std::memcmp(&session.peer.sin6_addr, &from.sin6_addr, sizeof from.sin6_addr) != 0) continue;
      // port is 1 to 65535 here, so a negative port, as a track not set up has, never matches.
      if (port == session.video_rtp || port == session.video_rtcp || port == session.audio_rtp ||
          port == session.audio_rtcp) {
        conn_id = session.conn_id;
        return true;
      }
    }
  }
  return false;
}

rtsp_session_table& rtsp_sessions() {
  // Never destroyed: the server's threads run until the process ends.
  static auto* table = new rtsp_session_table;
  return *table;
}

bool resolve_peer(rtsp_session& session) {
  std::memset(&session.peer, 0, sizeof(session.peer));
  session.peer.sin6_family = AF_INET6;
  session.peer_valid = false;
  const char* text = session.peer_address.c_str();
  in_addr v4{};
  if (inet_pton(AF_INET6, text, &session.peer.sin6_addr) == 1) {
    session.peer_valid = true;
  } else if (inet_pton(AF_INET, text, &v4) == 1) {
    // An IPv4 text: the mapped form reaches it through the dual-stack sockets.
    session.peer.sin6_addr.s6_addr[10] = 0xff;
    session.peer.sin6_addr.s6_addr[11] = 0xff;
    // v4 is already in network byte order, so its bytes are copied as they stand; bytes 0 to 9 are
    // still zero from the memset.
    std::memcpy(&session.peer.sin6_addr.s6_addr[12], &v4, 4);
    session.peer_valid = true;
  }
  return session.peer_valid;
}
