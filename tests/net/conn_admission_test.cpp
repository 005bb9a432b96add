// Which places a full table gives a newcomer and which connection it ends
// for one, and the keys that peers are counted under.
#include "servers/net/conn_admission.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace {

// What a connection of the table is doing.
enum class doing { request, streaming, nothing, leaving };

// A connection without a socket or thread, so that a case can fix exactly what admission gets to
// see of it. The answers are set at construction and do not change, not even after
// end_for_newcomer, which only records that this connection was the one picked. The tests read
// that flag to learn whom the newcomer displaced.
class fake_conn : public admitted_conn {
 public:
  explicit fake_conn(doing what, head_progress shown = {}) : what_(what), shown_(shown) {}
  head_progress progress() const override { return shown_; }
  bool request_in_progress() const override { return what_ == doing::request; }
  bool closing() const override { return what_ == doing::leaving; }
  bool serving() const override { return what_ == doing::streaming; }
  void end_for_newcomer() override { ended = true; }
  bool ended = false;

 private:
  doing what_;
  head_progress shown_;
};

// Unqualified names for the enumerators keep the rows of the tables below short enough to read.
constexpr doing busy = doing::request;    // a request in progress
constexpr doing streams = doing::streaming;  // a reply goes on, or a session lives
constexpr doing at_rest = doing::nothing;  // idle
constexpr doing leaving = doing::leaving;  // its refusal is on its way

// What a connection of the table has become.
enum class held_as { head, anonymous, login, proved_later };

// One connection already in the table when the newcomer arrives. Rows are admitted from first to
// last, so a lower index means an older connection, which is what "oldest" refers to in the case
// names.
struct held {
  const char* key;
  held_as as;
  doing working;
  bool tls = false;
};

// 8 places: 2 kept for the login, 2 for unfinished heads, 4 anonymous (2 of
// them over TLS at most); an address holding 2 of those is refused once they
// are taken.
const connection_caps caps{8, 2, 2, 2};
// 16 places, 12 of them anonymous: room for one address to hold many more
// than another.
const connection_caps wide_caps{16, 2, 2, 2};

// The newcomer goes through two steps, a place at accept and then the decision once its head is
// in, and each has its own expected result. The field ended covers both steps together: it is
// checked after the decision, so it names the connection ended at either of them, and at most one
// may be.
struct admission_case {
  const char* what;
  std::vector<held> table;
  const char* newcomer;
  bool login;      // the newcomer's head proves the login
  bool at_accept;  // it gets a place among the heads
  bool decided;    // and keeps one once its head is in
  int ended;       // index into table, -1: none
  bool newcomer_tls = false;
  connection_caps caps_used = caps;
};

}  // namespace

// Fills a table as each case describes, sends one newcomer through accept and decision, and checks
// its two results and which connection was ended. With the usual caps 8 - 2 - 2 leaves 4 anonymous
// places, so most of the tables without a login hold four decided connections: just enough to make
// the next anonymous newcomer depend on somebody giving way. The wide caps leave 16 - 2 - 2 = 12.
TEST(conn_admission, the_login_gets_in_whatever_strangers_hold) {
  const held idle_anon = {"10.0.0.1", held_as::anonymous, at_rest};
  const admission_case cases[] = {
      {"below the anonymous share one address takes every anonymous place",
       {idle_anon, idle_anon, {"10.0.0.1", held_as::anonymous, busy}}, "10.0.0.1", false, true, true, -1},
      {"a full table ends an unfinished head at accept: of addresses holding as many, the oldest",
       {{"10.0.0.1", held_as::anonymous, busy}, {"10.0.0.1", held_as::anonymous, busy},
        {"10.0.0.1", held_as::anonymous, busy}, {"10.0.0.1", held_as::anonymous, busy},
        {"10.0.0.3", held_as::head, busy}, {"10.0.0.2", held_as::head, busy}, {"10.0.0.2", held_as::head, busy},
        {"10.0.0.3", held_as::head, busy}},
       "10.0.0.9", true, true, true, 4},
      {"the address holding the most unfinished heads gives up its oldest",
       {{"10.0.0.1", held_as::anonymous, busy}, {"10.0.0.1", held_as::anonymous, busy},
        {"10.0.0.1", held_as::anonymous, busy}, {"10.0.0.1", held_as::anonymous, busy},
        {"10.0.0.9", held_as::head, busy}, {"10.0.0.2", held_as::head, busy}, {"10.0.0.2", held_as::head, busy},
        {"10.0.0.2", held_as::head, busy}},
       "10.0.0.9", true, true, true, 5},
      {"working anonymous connections leave the kept places to the login",
       {{"10.0.0.1", held_as::anonymous, busy}, {"10.0.0.1", held_as::anonymous, busy},
        {"10.0.0.1", held_as::anonymous, busy}, {"10.0.0.1", held_as::anonymous, busy}},
       "10.0.0.9", true, true, true, -1},
      {"a newcomer without the login is refused once the anonymous places are taken and no address holds two "
       "more than its own",
       {{"10.0.0.1", held_as::anonymous, busy}, {"10.0.0.2", held_as::anonymous, at_rest},
        {"10.0.0.3", held_as::anonymous, streams}, {"10.0.0.4", held_as::anonymous, busy}},
       "10.0.0.9", false, true, false, -1},
      {"of the address holding most, one on its way out goes first",
       {{"10.0.0.1", held_as::anonymous, busy}, {"10.0.0.1", held_as::anonymous, streams},
        {"10.0.0.1", held_as::anonymous, at_rest}, {"10.0.0.1", held_as::anonymous, leaving}},
       "10.0.0.9", false, true, true, 3},
      {"the oldest idle anonymous connection of the address holding most makes room for a stranger",
       {{"10.0.0.1", held_as::anonymous, streams}, {"10.0.0.1", held_as::anonymous, busy}, idle_anon,
        {"10.0.0.2", held_as::anonymous, at_rest}},
       "10.0.0.9", false, true, true, 2},
      {"without one its oldest streaming one does",
       {{"10.0.0.1", held_as::anonymous, busy}, {"10.0.0.1", held_as::anonymous, streams},
        {"10.0.0.1", held_as::anonymous, streams}, {"10.0.0.2", held_as::anonymous, streams}},
       "10.0.0.9", false, true, true, 1},
      {"and without either its oldest that the box works for: a request in progress keeps no place",
       {{"10.0.0.2", held_as::anonymous, at_rest}, {"10.0.0.1", held_as::anonymous, busy},
        {"10.0.0.1", held_as::anonymous, busy}, {"10.0.0.1", held_as::anonymous, busy}},
       "10.0.0.9", false, true, true, 1},
      {"one that proved the login since stays, and counts in its own places",
       {{"10.0.0.1", held_as::proved_later, at_rest}, {"10.0.0.1", held_as::anonymous, busy},
        {"10.0.0.1", held_as::anonymous, busy}, {"10.0.0.2", held_as::anonymous, at_rest}},
       "10.0.0.9", false, true, true, 1},
      {"an address holding less than two more than the newcomer's keeps its places",
       {idle_anon, idle_anon, {"10.0.0.3", held_as::anonymous, at_rest}, {"10.0.0.2", held_as::anonymous, at_rest}},
       "10.0.0.3", false, true, false, -1},
      {"a newcomer whose address holds its share of anonymous places is refused, however many another holds",
       {idle_anon, idle_anon, idle_anon, idle_anon, idle_anon, idle_anon, idle_anon, idle_anon, idle_anon,
        idle_anon, {"10.0.0.2", held_as::anonymous, at_rest}, {"10.0.0.2", held_as::anonymous, at_rest}},
       "10.0.0.2", false, true, false, -1, false, wide_caps},
      {"its unfinished heads are in places of their own: they leave it its share",
       {idle_anon, idle_anon, idle_anon, idle_anon, {"10.0.0.2", held_as::head, busy},
        {"10.0.0.2", held_as::head, busy}},
       "10.0.0.2", false, true, true, 0},
      {"and so are its logged-in connections: the address holding most anonymous ones gives way, not the "
       "operator's one viewer",
       {{"10.0.0.5", held_as::login, at_rest}, {"10.0.0.5", held_as::login, at_rest},
        {"10.0.0.5", held_as::anonymous, streams}, {"10.0.0.1", held_as::anonymous, streams},
        {"10.0.0.1", held_as::anonymous, streams}, {"10.0.0.2", held_as::anonymous, streams}},
       "10.0.0.9", false, true, true, 3},
      {"nor do they hold its anonymous share",
       {{"10.0.0.5", held_as::login, at_rest}, {"10.0.0.5", held_as::login, at_rest},
        {"10.0.0.1", held_as::anonymous, streams}, {"10.0.0.1", held_as::anonymous, streams},
        {"10.0.0.2", held_as::anonymous, streams}, {"10.0.0.2", held_as::anonymous, streams}},
       "10.0.0.5", false, true, true, 2},
      {"one that proved the login on an anonymous place counts as logged in too",
       {{"10.0.0.5", held_as::proved_later, streams}, {"10.0.0.5", held_as::anonymous, streams},
        {"10.0.0.1", held_as::anonymous, streams}, {"10.0.0.1", held_as::anonymous, streams}},
       "10.0.0.9", false, true, true, 2},
      {"logged-in clients take the anonymous places too; once every decided place is taken, one ends the oldest "
       "anonymous connection of the address holding most",
       {{"10.0.0.9", held_as::login, at_rest}, {"10.0.0.9", held_as::login, at_rest},
        {"10.0.0.9", held_as::login, at_rest}, idle_anon, idle_anon, idle_anon},
       "10.0.0.9", true, true, true, 3},
      {"also when each of those has a request in progress",
       {{"10.0.0.9", held_as::login, at_rest}, {"10.0.0.9", held_as::login, at_rest},
        {"10.0.0.9", held_as::login, at_rest}, {"10.0.0.1", held_as::anonymous, busy},
        {"10.0.0.1", held_as::anonymous, busy}, {"10.0.0.1", held_as::anonymous, busy}},
       "10.0.0.8", true, true, true, 3},
      {"the logged-in connections of one address hold no more than the anonymous share",
       {{"10.0.0.9", held_as::login, at_rest}, {"10.0.0.9", held_as::login, at_rest},
        {"10.0.0.9", held_as::login, at_rest}, {"10.0.0.9", held_as::proved_later, at_rest}},
       "10.0.0.9", true, true, false, -1},
      {"so another address's login still finds its place",
       {{"10.0.0.9", held_as::login, at_rest}, {"10.0.0.9", held_as::login, at_rest},
        {"10.0.0.9", held_as::login, at_rest}, {"10.0.0.9", held_as::login, at_rest},
        {"10.0.0.9", held_as::anonymous, at_rest}, {"10.0.0.9", held_as::anonymous, at_rest}},
       "10.0.0.8", true, true, true, 4},
      {"over TLS without a login a newcomer is refused once their share is taken, anonymous places free or not",
       {{"10.0.0.1", held_as::anonymous, busy, true}, {"10.0.0.2", held_as::anonymous, busy, true}},
       "10.0.0.9", false, true, false, -1, true},
      {"a plain newcomer without a login takes a free anonymous place then",
       {{"10.0.0.1", held_as::anonymous, busy, true}, {"10.0.0.2", held_as::anonymous, busy, true}},
       "10.0.0.9", false, true, true, -1, false},
      {"and a logged-in one over TLS gets in",
       {{"10.0.0.1", held_as::anonymous, busy, true}, {"10.0.0.2", held_as::anonymous, busy, true}},
       "10.0.0.9", true, true, true, -1, true},
      {"only a connection over TLS makes room for a newcomer over TLS",
       {idle_anon, {"10.0.0.1", held_as::anonymous, busy, true}, {"10.0.0.1", held_as::anonymous, at_rest, true}},
       "10.0.0.9", false, true, true, 2, true},
      {"connections over TLS at their cap: a newcomer over TLS ends the oldest head over TLS at accept",
       {{"10.0.0.1", held_as::anonymous, busy, true}, {"10.0.0.1", held_as::anonymous, busy, true},
        {"10.0.0.2", held_as::head, busy}, {"10.0.0.3", held_as::head, busy, true},
        {"10.0.0.2", held_as::head, busy, true}},
       "10.0.0.9", true, true, true, 3, true},
      {"which a plain newcomer leaves alone",
       {{"10.0.0.1", held_as::anonymous, busy, true}, {"10.0.0.1", held_as::anonymous, busy, true},
        {"10.0.0.3", held_as::head, busy, true}, {"10.0.0.2", held_as::head, busy, true}},
       "10.0.0.9", true, true, true, -1, false},
      {"an idle plain one does not",
       {idle_anon, idle_anon, {"10.0.0.2", held_as::anonymous, busy, true},
        {"10.0.0.3", held_as::anonymous, busy, true}},
       "10.0.0.9", false, true, false, -1, true},
  };
  for (const admission_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The count of admitted connections outlives a case, so a place left over from the one before
    // would shift every limit in this one.
    ASSERT_EQ(admitted_connections(), 0);
    std::vector<std::shared_ptr<fake_conn>> conns;
    std::vector<conn_slot> slots;
    // The same caps must go to each call of a case, or the table would be filled under one set of
    // limits and judged under another.
    const connection_caps& in_force = c.caps_used;
    for (const held& h : c.table) {
      // The place is asked for as a head first, as for a real connection; what the row says it
      // became is settled further down.
      slots.push_back(admit_connection(h.key, in_force, h.tls));
      ASSERT_TRUE(slots.back());
      // Kept in a vector of its own so that the ended flags can still be read after slots have
      // been released.
      conns.push_back(std::make_shared<fake_conn>(h.working));
      // Ties the place to the connection that admission may question and end; without it the
      // states in the table would have no effect on the choice.
      slots.back().watch(conns.back());
      // Rows marked as head skip the decision and so remain unfinished heads. For the others the
      // login flag is true only for held_as::login, which means that proved_later takes an
      // anonymous place here.
      if (h.as != held_as::head) {
        ASSERT_TRUE(decide_place(slots.back().place(), h.as == held_as::login, in_force));
      }
      // Deciding a second time, now with the login proved, is what makes an anonymous connection a
      // logged-in one. A proved_later row therefore passes through decide_place twice, with false
      // and then with true.
      if (h.as == held_as::proved_later) {
        ASSERT_TRUE(decide_place(slots.back().place(), true, in_force));
      }
    }
    // Busy, because a newcomer has its own request in progress while its place is decided.
    auto newcomer_conn = std::make_shared<fake_conn>(busy);
    conn_slot newcomer = admit_connection(c.newcomer, in_force, c.newcomer_tls);
    // Each row expects a place at accept, so the steps below work on a slot that is held. A
    // refusal would stop the test here.
    ASSERT_EQ(bool(newcomer), c.at_accept);
    newcomer.watch(newcomer_conn);
    // On a full table this call may end another connection to make room, so the ended flags mean
    // nothing until it has returned. A refused newcomer is not released by the test until the end
    // of the case.
    EXPECT_EQ(decide_place(newcomer.place(), c.login, in_force), c.decided);
    // With ended at -1 no index matches, so the same line also demands that nobody was ended. It
    // would equally show a connection that was ended by mistake while the table was being filled.
    for (size_t i = 0; i < conns.size(); ++i) EXPECT_EQ(conns[i]->ended, int(i) == c.ended) << i;
    // Holds after a displacement too: the newcomer is counted, and the one that gave way must no
    // longer be, although its slot still exists.
    EXPECT_LE(admitted_connections(), in_force.total);
    if (c.ended >= 0) {
      // The place went to the newcomer at once; the ended connection's own
      // slot, given back when its thread ends, counts nothing again.
      int before = admitted_connections();
      slots[size_t(c.ended)].release();
      EXPECT_EQ(admitted_connections(), before);
    }
    // The newcomer's slot lives until the end of the loop body, so it has to be given back by hand
    // before the count is compared with zero.
    newcomer.release();
    // Also destroys the slot that was released above; the zero below shows that its place is not
    // taken off the count twice.
    slots.clear();
    EXPECT_EQ(admitted_connections(), 0);
  }
}

// A table full of unfinished heads, one from each of many addresses as a
// flood of connections brings them, 10 ms apart: the newcomer ends, of
// those listened to whose TLS handshake is not under way, the one silent
// longest (since its thread began to listen, or since its last bytes), and
// never one of an address holding fewer.
TEST(conn_admission, a_full_table_of_heads_ends_the_one_silent_longest) {
  // Both markers are negative, so they cannot be mistaken for a time in the table, which counts up
  // from 0.
  constexpr int64_t since_it_came = -1;  // listened to from the start, silent since
  constexpr int64_t not_listened = -2;   // its thread has not begun to listen
  // What a head has shown by the time the newcomer arrives. The defaults describe a plain
  // connection with no handshake under way that has not been refused, so a row names only what
  // differs.
  struct head {
    const char* key;
    int64_t silent_since;  // ms after the first head came, or one of the two above
    bool handshake = false;  // its TLS hello was answered
    bool tls = false;
    bool leaving = false;  // refused, its refusal on its way
  };
  // Each case has eight heads, which fills the table, so the newcomer can only get in if one of
  // them is ended. That is why ended has no value for "none" here.
  struct head_case {
    const char* what;
    std::vector<head> heads;  // oldest first, head i coming at 10 i ms
    bool newcomer_tls;
    int ended;  // index into heads
  };
  // In the first case head 0 came at 0 ms but sent bytes at 50, while head 1 has been silent since
  // it came at 10, so index 1 goes. In the third, head 0 stopped at 5, before head 1 came at 10,
  // so index 0 goes. In the last, heads 0, 1, 4 and 5 are over TLS; 0 and 5 have a handshake under
  // way, and of the other two head 4 has been silent since 40 and head 1 since 500. Head 2, silent
  // since 20, is plain and is passed over.
  const head_case cases[] = {
      {"a silent one before an older one whose bytes came since",
       {{"10.0.0.1", 50, false, true}, {"10.0.0.2", since_it_came}, {"10.0.0.3", since_it_came},
        {"10.0.0.4", since_it_came}, {"10.0.0.5", since_it_came}, {"10.0.0.6", since_it_came},
        {"10.0.0.7", since_it_came}, {"10.0.0.8", since_it_came}},
       false, 1},
      {"bytes that keep coming keep a client in while the heads silent longer go",
       {{"10.0.0.1", 900, false, true}, {"10.0.0.2", 800}, {"10.0.0.3", 700}, {"10.0.0.4", since_it_came},
        {"10.0.0.5", since_it_came}, {"10.0.0.6", 600}, {"10.0.0.7", since_it_came}, {"10.0.0.8", since_it_came}},
       false, 3},
      {"one that sent part of a message and stopped goes before the silent ones that came after",
       {{"10.0.0.1", 5}, {"10.0.0.2", since_it_came}, {"10.0.0.3", since_it_came}, {"10.0.0.4", since_it_came},
        {"10.0.0.5", since_it_came}, {"10.0.0.6", since_it_came}, {"10.0.0.7", since_it_came},
        {"10.0.0.8", since_it_came}},
       false, 0},
      {"one not listened to yet goes after every one listened to, however long ago it came",
       {{"10.0.0.1", not_listened, false, true}, {"10.0.0.2", 900}, {"10.0.0.3", 950}, {"10.0.0.4", 960},
        {"10.0.0.5", 970}, {"10.0.0.6", 980}, {"10.0.0.7", 990}, {"10.0.0.8", 995}},
       false, 1},
      {"of those not listened to the oldest, before one whose handshake is under way",
       {{"10.0.0.1", 5, true, true}, {"10.0.0.2", not_listened}, {"10.0.0.3", 100, true},
        {"10.0.0.4", not_listened}, {"10.0.0.5", 100, true}, {"10.0.0.6", 100, true}, {"10.0.0.7", 100, true},
        {"10.0.0.8", 100, true}},
       false, 1},
      {"one whose handshake is under way goes after every other, however long it has been silent",
       {{"10.0.0.1", 5, true, true}, {"10.0.0.2", 900}, {"10.0.0.3", 950}, {"10.0.0.4", 960}, {"10.0.0.5", 970},
        {"10.0.0.6", 980}, {"10.0.0.7", 990}, {"10.0.0.8", 995}},
       false, 1},
      {"of heads whose handshakes are all under way, the oldest",
       {{"10.0.0.1", 900, true, true}, {"10.0.0.2", 100, true, true}, {"10.0.0.3", 100, true, true},
        {"10.0.0.4", 100, true, true}, {"10.0.0.5", 100, true}, {"10.0.0.6", 100, true}, {"10.0.0.7", 100, true},
        {"10.0.0.8", 100, true}},
       false, 0},
      {"one on its way out goes last, however long it has been silent",
       {{"10.0.0.1", since_it_came, false, false, true}, {"10.0.0.2", 100, true, true},
        {"10.0.0.3", since_it_came, false, false, true}, {"10.0.0.4", 200, true},
        {"10.0.0.5", since_it_came, false, false, true}, {"10.0.0.6", since_it_came, false, false, true},
        {"10.0.0.7", since_it_came, false, false, true}, {"10.0.0.8", since_it_came, false, false, true}},
       false, 1},
      {"what a head showed orders only the addresses holding most: one of those goes first",
       {{"10.0.0.1", 950}, {"10.0.0.1", 900}, {"10.0.0.3", since_it_came}, {"10.0.0.4", since_it_came},
        {"10.0.0.5", since_it_came}, {"10.0.0.6", since_it_came}, {"10.0.0.7", since_it_came},
        {"10.0.0.8", since_it_came}},
       false, 1},
      {"over TLS at their cap: of the heads over TLS, the one silent longest",
       {{"10.0.0.1", 100, true, true}, {"10.0.0.2", 500, false, true}, {"10.0.0.3", since_it_came},
        {"10.0.0.4", since_it_came}, {"10.0.0.5", since_it_came, false, true}, {"10.0.0.6", 200, true, true},
        {"10.0.0.7", since_it_came}, {"10.0.0.8", since_it_came}},
       true, 4},
  };
  // Time moves only when the test advances it, so silences that differ by a few milliseconds
  // compare the same way on a slow machine.
  platform::manual_clock clock;
  platform::set_clock(&clock);
  for (const head_case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(admitted_connections(), 0);
    // Read anew for each case because the clock runs on from one to the next, by 8 * 10 + 1000 =
    // 1080 ms each time. The times in the table are offsets from this point.
    const int64_t first = platform::monotonic_ms();
    std::vector<std::shared_ptr<fake_conn>> conns;
    std::vector<conn_slot> slots;
    for (const head& h : c.heads) {
      // No place is decided in this test, so all eight stay unfinished heads. They may fill the
      // whole table, beyond the 2 places set aside for heads, as long as nothing else needs the
      // room.
      slots.push_back(admit_connection(h.key, caps, h.tls));
      ASSERT_TRUE(slots.back());
      head_progress shown;
      // Turns the table's value into a clock time: 0 for a head nobody listens to yet, the present
      // moment for one silent since it came, which is first + 10 i for head i, and otherwise the
      // offset added to first. An offset such as 900 is still ahead of the clock at this point and
      // has passed by the time the newcomer comes.
      shown.silent_since_ms = h.silent_since == not_listened   ? 0
                              : h.silent_since == since_it_came ? platform::monotonic_ms()
                                                                : first + h.silent_since;
      shown.handshake = h.handshake;
      conns.push_back(std::make_shared<fake_conn>(h.leaving ? leaving : busy, shown));
      slots.back().watch(conns.back());
      // Gives each head an arrival time of its own; without the step those silent since they came
      // would all tie.
      clock.advance_ms(10);
    }
    // Brings the clock to first + 1080, past the largest offset in the tables, 995, so that no
    // head claims to have been heard from in the future.
    clock.advance_ms(1000);
    // Neither watched nor decided: ending a head happens within this call, at accept, and that is
    // all this test looks at.
    conn_slot newcomer = admit_connection("10.0.0.9", caps, c.newcomer_tls);
    EXPECT_TRUE(newcomer);
    for (size_t i = 0; i < conns.size(); ++i) EXPECT_EQ(conns[i]->ended, int(i) == c.ended) << i;
    // Eight heads, less the one ended, plus the newcomer make 8 again, even though the ended
    // head's slot has not been given back yet.
    EXPECT_EQ(admitted_connections(), caps.total);
    newcomer.release();
    slots.clear();
    EXPECT_EQ(admitted_connections(), 0);
  }
  // Takes the manual clock out of use before this function returns, since it is a local and the
  // platform was given its address.
  platform::set_clock(nullptr);
}

// Checks the key under which a peer's connections are added up, which decides whose places the
// limits above count. A key that is too fine would let one IPv6 host appear as many addresses; one
// that is too coarse would make neighbours on the box's own link share a single allowance.
TEST(conn_admission, peers_count_by_address_and_strangers_ipv6_by_64_prefix) {
  struct key_case {
    const char* address;
    const char* box;  // the address the peer reached the box on
    const char* key;
  };
  // The box's address decides between the two IPv6 forms. 2001:db8:0:1::5 has the same first four
  // groups as the box at 2001:db8:0:1::1, so it keeps its full address; 2001:db8:1:2::5 differs
  // there and is cut to 2001:db8:1:2::/64, the same key its neighbour
  // 2001:db8:1:2:aaaa:bbbb:cccc:dddd gets. Link-local fe80 peers keep the full address even if the
  // box was reached on another prefix, and an IPv4-mapped peer counts as its plain IPv4 address.
  const key_case cases[] = {
      {"192.0.2.7", "192.0.2.1", "192.0.2.7"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.1", "192.0.2.7"},
      // Hosts of the box's own link count one by one.
      {"2001:db8:0:1::5", "2001:db8:0:1::1", "2001:db8:0:1::5"},
      {"2001:db8:0:1::6", "2001:db8:0:1::1", "2001:db8:0:1::6"},
      {"fe80::1:2", "fe80::1", "fe80::1:2"},
      {"fe80::1:3", "2001:db8:0:1::1", "fe80::1:3"},
      // A host elsewhere holds a whole /64.
      {"2001:db8:1:2::5", "2001:db8:0:1::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:0:1::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::5", "2001:db8:0:1::1", "2001:db8:1:3::/64"},
  };
  auto address = [](const char* text) {
    sockaddr_storage a{};
    bool v4 = std::string(text).find(':') == std::string::npos;
    a.ss_family = sa_family_t(v4 ? AF_INET : AF_INET6);
    // The address sits at a different offset in each family's structure, so inet_pton has to be
    // pointed at the matching field.
    void* at = v4 ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&a)->sin_addr)
                  : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr);
    // inet_pton returns 1 only for text it could parse. EXPECT is used because the ASSERT macros
    // return without a value, which a function returning an address cannot do.
    EXPECT_EQ(::inet_pton(a.ss_family, text, at), 1) << text;
    return a;
  };
  for (const key_case& c : cases) {
    SCOPED_TRACE(c.address);
    sockaddr_storage peer = address(c.address), box = address(c.box);
    EXPECT_EQ(peer_key(peer, &box), c.key);
    // The text forms a connection's chunks carry give the same key.
    EXPECT_EQ(peer_key(std::string(c.address), std::string(c.box)), c.key);
  }
}
