// The socket framework's interfaces: a server's event handler, the service it
// runs on, and the connections' way back into the service.
#pragma once
#include "core/buffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class buffer_tcp;

// Process-wide connection id: even numbers from 100 upward, shared by every
// service of the process, so web and RTSP ids never collide.
using conn_id = uint32_t;

// A connection as a producer that sends to it again and again holds it: the
// id, and the connection object the service resolved it to (null: not open
// then). Holding one keeps the object, not the connection: once the
// connection has ended, messages for it are dropped without a count, and the
// holder lets go of it when the close event arrives.
struct conn_handle {
  conn_id id = 0;
  std::shared_ptr<buffer_tcp> conn;
};
using conn_handles = std::vector<conn_handle>;

// Event kinds carried in a queued record's `codec` field (its `conn` field
// carries the conn_id).
enum tcp_event : int {
  tcp_event_accept0 = 0,  // 0..3: accepted on listener 0..3
  tcp_event_close = 4,
  tcp_event_data = 5,
  tcp_event_take_up = 6,  // delivered as an empty data event: see take_up_later
};

// Where a connection stands, as its session sets it; the time limit that
// holds and how soon it goes when its address gives up a place (see
// conn_admission.h) follow from it alone, never from bytes held. Only work
// the box does itself is a request in progress (waiting, queued), and so
// goes last: a head or body still coming, requests pipelined behind replies
// and replies the client is slow to read go first, however long it draws
// them out. Neither phase is bounded in time (a client that keeps requests
// in flight is queued again after each one), so neither keeps a place: a
// newcomer still takes it. The idle limit runs from the last request its
// server took (request_taken), the last byte out, or the start or last byte
// of a body coming in.
enum class conn_phase {
  head,        // a request head is due or coming: complete within the request deadline
  body,        // the body of a request whose head proved no login: the same deadline
  login_body,  // the body of a request whose head proved the login (an upload):
               // the idle limit between reads
  waiting,     // the box works on a request (a DESCRIBE waiting for its media): no limit
  queued,      // the box holds a request back until the other connections have had their
               // turn (take_up_later): timed as a head, so the turn starts no clock of its own
               // (each request taken starts it again: a pipelining client stays here)
  streaming,   // a reply goes on (an HTTP media client, an interleaved RTSP player): the idle
               // limit while nothing goes out; what the client sends meanwhile is no request
  session,     // a session lives on without traffic (RTSP over UDP): no limit;
               // it ends with the connection once the peer has closed its side
  idle,        // nothing is due: the connection closes after a silence, and an
               // anonymous one may be ended for a newcomer once idle a while
};

// Implemented by a server. Every call comes on the service's one dispatcher
// thread, one event at a time, with no framework lock held: a handler may call
// any data-path operation of its service, but never stop(). Per connection the
// order is on_accept, then on_data in byte order, then exactly one on_close.
// Data not yet delivered when the connection ends is dropped: on_close comes
// without it. A connection reads no further while what it has delivered
// waits in the queue (input_pending_limit): a handler that is behind holds
// its clients back rather than piling their requests up.
class tcp_handle {
 public:
  // port: the listen port that accepted the connection.
  virtual void on_accept(conn_id id, int port) = 0;
  virtual void on_close(conn_id id) = 0;
  // chunk: at most 16384 received bytes with peer_address and local_address
  // set. It belongs to the dispatcher for the call; copy the record (it shares
  // the payload) to keep it. An empty chunk says that a backlog of replies has
  // drained (see backlogged): requests already received may be taken up.
  virtual void on_data(conn_id id, varn::shared_buffer& chunk) = 0;

 protected:
  ~tcp_handle() = default;
};

// The message a reply's body goes in: its bytes (shared) and none of the
// fields its maker stored.
inline varn::shared_buffer reply_body(const varn::shared_buffer& body) {
  varn::shared_buffer message;
  message.payload = body.payload;
  return message;
}

// A TCP server's socket service: up to two plain and two TLS listeners, one
// thread per connection, one dispatcher thread. A connection is taken in only
// within the caps of conn_limits.h (in total, over every service of the
// process): see conn_admission.h for how room is made for a newcomer. The data-path
// operations (send to close_all) may be called from any thread and never
// block: a message goes straight into an idle plain socket as far as it
// fits, everything else is queued on the connection and written by the
// connection's own thread, in order. A message for an id that is not (or no longer) open is dropped
// without a count.
class tcp_service {
 public:
  virtual ~tcp_service() = default;

  // Before start; the handler must outlive the service.
  virtual void set_handle(tcp_handle* handler) = 0;
  // 0 = no listener. True when at least one listener is bound; after false
  // nothing runs and start may be called again. A TLS port is opened only
  // when the TLS context (/box/public.crt, /box/private.key) could be built.
  virtual bool start(int port1, int port2, int tls_port1, int tls_port2) = 0;
  // Ends listening and the service's own threads; open connections stay.
  virtual void stop() = 0;

  // Queues one message (the payload is shared, not copied). Drop rules: more
  // than net_packet_drop_threshold messages waiting drops it; a message with
  // `media` set, and any message queued from outside the service's own event
  // handling (stream data pushed by a producer), is also dropped while more
  // than media_pending_limit bytes wait. Replies are never dropped for their
  // size: the connection stops reading requests instead (see backlogged).
  virtual void send(conn_id id, const varn::shared_buffer& message) = 0;
  // Joins the pieces once and queues the one payload on every connection of
  // the set, in ascending id order, with its `media` flag set to media.
  virtual void send_to_set(const std::set<conn_id>& ids, const void* data1, size_t size1,
                           const void* data2, size_t size2, const void* data3, size_t size3,
                           const void* data4, size_t size4, int media) = 0;
  // As send_to_set to one connection with media set; true when the message
  // was queued (or written), false when the drop rules refused it or the
  // connection is not open. For a message a connection must not get what
  // follows it without (the default counts it queued).
  virtual bool send_media(conn_id id, const void* data1, size_t size1, const void* data2, size_t size2,
                          const void* data3, size_t size3, const void* data4, size_t size4) {
    send_to_set({id}, data1, size1, data2, size2, data3, size3, data4, size4, 1);
    return true;
  }
  // The connection behind id, for send_to_handles. Dispatcher thread (when
  // a client joins a body); the default keeps the id alone.
  virtual conn_handle resolve(conn_id id) { return conn_handle{id, nullptr}; }
  // As send_to_set with one joined message, to connections resolved before:
  // no lookup and no service-wide lock per message, in the order given. The
  // message's `media` flag stays as it is.
  virtual void send_to_handles(const conn_handles& targets, const varn::shared_buffer& message) {
    std::set<conn_id> ids;
    for (const conn_handle& t : targets) ids.insert(t.id);
    send_to_set(ids, message.data(), message.size(), nullptr, 0, nullptr, 0, nullptr, 0, message.media);
  }
  // As send_to_handles with the message in two parts, each queued as it is:
  // a connection queues both or neither, so a part that other messages share
  // (one copy for many connections) never goes without the part in front of
  // it. The default joins the parts.
  virtual void send_to_handles(const conn_handles& targets, const varn::shared_buffer& head,
                               const varn::shared_buffer& rest) {
    std::set<conn_id> ids;
    for (const conn_handle& t : targets) ids.insert(t.id);
    send_to_set(ids, head.data(), head.size(), rest.data(), rest.size(), nullptr, 0, nullptr, 0,
                head.media | rest.media);
  }
  // Joins the pieces (a null piece has size 0) into one message and queues it.
  virtual void send_pieces(conn_id id, const void* data1, size_t size1, const void* data2 = nullptr,
                           size_t size2 = 0, const void* data3 = nullptr, size_t size3 = 0,
                           const void* data4 = nullptr, size_t size4 = 0) = 0;
  // A reply whose body is a buffer made elsewhere (an HLS segment, a kept
  // picture), shared rather than copied, behind its head (copied): both are
  // queued, in order, or neither. Only the body's bytes go: whatever its
  // maker stored in its other fields, it is a reply, never dropped for its
  // size (the connection stops reading requests instead, see backlogged).
  // The default queues the two as send_pieces and send do.
  virtual void send_reply(conn_id id, std::string_view head, const varn::shared_buffer& body) {
    send_pieces(id, head.data(), head.size());
    send(id, reply_body(body));
  }
  // As send_pieces; once the message is written the connection closes: our
  // side at once, the whole connection when the peer closes or 2 s later
  // (what the peer sends meanwhile is still delivered).
  virtual void send_pieces_and_linger(conn_id id, const void* data1, size_t size1,
                                      const void* data2 = nullptr, size_t size2 = 0,
                                      const void* data3 = nullptr, size_t size3 = 0,
                                      const void* data4 = nullptr, size_t size4 = 0) = 0;
  // Ends the connection at once: the peer sees the close, messages still
  // queued are dropped unwritten, on_close follows through the event queue.
  virtual void close(conn_id id) = 0;
  // close for every connection open at the time of the call.
  virtual void close_all() = 0;

  // Where the connection stands now. A new connection starts at head, timed
  // from accept (a TLS handshake counts). Moving into head or body from
  // another phase starts the request's clock; staying within them keeps it
  // running, whatever bytes arrive meanwhile (request_taken starts it again
  // for a request begun behind one taken). A server calls this after a data
  // event it takes up moves the connection to another phase (the phase it
  // is in already is fine).
  virtual void set_phase(conn_id id, conn_phase phase) {
    (void)id;
    (void)phase;
  }
  // The server has taken a whole request (or what its protocol counts as one)
  // from what the connection delivered: the idle limit runs from now, and a
  // request begun behind it is timed from now. Line ends between requests
  // and bytes behind a stream are no request. Dispatcher.
  virtual void request_taken(conn_id id) { (void)id; }
  // As set_phase, only while the connection is in from (any thread: the box
  // ends a wait it started).
  virtual void leave_phase(conn_id id, conn_phase from, conn_phase to) {
    (void)id;
    (void)from;
    (void)to;
  }
  // The first request head of the connection is in; login: it proves the
  // login. True when the connection keeps its place, false when the server
  // must refuse it (see conn_admission.h). Later calls with login set say
  // the connection has proved the login since. Dispatcher.
  virtual bool decide(conn_id id, bool login) {
    (void)id;
    (void)login;
    return true;
  }
  // True while more than reply_pending_limit bytes of replies wait on the
  // connection: the server takes up no further request until an empty data
  // event says the backlog has drained.
  virtual bool backlogged(conn_id id) {
    (void)id;
    return false;
  }
  // Dispatcher. The server has taken up one of several requests the client
  // pipelined and leaves the rest for later: an empty data event for the
  // connection goes to the back of the queue (one at a time), so every other
  // connection's requests get their turn first. False when the service has
  // no such queue: the server then goes on at once.
  virtual bool take_up_later(conn_id id) {
    (void)id;
    return false;
  }
  // Dispatcher. The server keeps this many of the bytes delivered on the
  // connection to take up later: with what still waits in the queue they
  // stay under input_pending_limit, or the connection reads no further. 0
  // whenever the server waits for more of a request.
  virtual void hold_input(conn_id id, size_t bytes) {
    (void)id;
    (void)bytes;
  }
};

// Called by connection threads.
class notify_service {
 public:
  // The connection's last step, on its own thread; posts the close event.
  virtual void connection_closed(conn_id id) = 0;
  // Posts a data event; the record shares chunk's payload. newcomer: the
  // connection has not been let in yet (see tcp_service::decide).
  virtual void post_data(conn_id id, varn::shared_buffer& chunk, bool newcomer) = 0;

 protected:
  ~notify_service() = default;
};

// A new accept_service: no handler, nothing bound, not running. The servers
// keep theirs for the life of the process; destroying one stops it and closes
// and waits for every connection.
std::unique_ptr<tcp_service> create_tcp_service();

// The address every listener binds to. Empty (the default) is the box's rule:
// "::" first, then "0.0.0.0". Tests set a loopback address: an IPv4 text binds
// IPv4 only, an IPv6 text IPv6 only. Read by start.
void set_listen_address(const std::string& host);
std::string listen_address();
