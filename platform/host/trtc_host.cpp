// Host-mode stand-in for the TRTC SDK: each cloud object keeps its room and
// channel state, answers on a callback thread of its own as the SDK does, and
// counts the frames and audio chunks it is given.
#include "platform/trtc.h"
#include "platform/host/vendor_standins.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace platform {
namespace trtc {
namespace {

// Each cloud has a worker thread and a task queue: room and channel calls return 0 at once, and
// their queued tasks update the state and call the delegate in call order. Frame calls do their
// checks and counting on the caller's thread instead. reg().mutex guards the registry and the
// clouds' reports, while queue_mutex_ guards a cloud's queue and its stop flag. Create enters a
// cloud in the registry; Destroy removes it, ends its thread and folds its counts into the retired
// totals. The functions in emu read this state, set results for later calls or queue callbacks on
// the live clouds.
class host_cloud;

struct registry {
  std::mutex mutex;
  // Plain pointers that own nothing: Destroy erases the entry before it deletes the cloud.
  std::map<int, host_cloud*> live;
  int next_id = 1;
  uint64_t initialized = 0, created = 0, destroyed = 0;
  emu::trtc_counts retired;  // counts of destroyed clouds
  int send_result = 0;
  int refuse_enter = 0;
};

// Never freed, so it outlasts any cloud thread still running at exit.
registry& reg() {
  static auto* r = new registry;
  return *r;
}

// The callers hold reg().mutex, which guards both sides of the sum.
void add(emu::trtc_counts& into, const emu::trtc_counts& c) {
  into.video_frames += c.video_frames;
  into.key_frames += c.key_frames;
  into.idr_frames += c.idr_frames;
  into.video_bytes += c.video_bytes;
  into.audio_chunks += c.audio_chunks;
  into.audio_bytes += c.audio_bytes;
  into.bad_frames += c.bad_frames;
  into.time_backwards += c.time_backwards;
  into.callbacks += c.callbacks;
}

// Annex B: starts with a start code; reports whether an IDR slice is inside.
bool scan_h264(const uint8_t* p, size_t n, bool& idr) {
  idr = false;
  bool starts = (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) ||
                (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1);
  // Scans the whole buffer, since parameter sets may come before the IDR slice. 0x65 & 0x1f is 5,
  // the IDR type. A four-byte start code matches from its second byte.
  for (size_t i = 0; i + 3 < n; ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1f) == 5) idr = true;
  return starts;
}

class host_cloud : public cloud {
 public:
  explicit host_cloud(cloud_delegate* d) : delegate_(d), worker_([this] { run(); }) {}

  // After Destroy this second stop() finds nothing to join and does no harm.
  ~host_cloud() override { stop(); }

  // Ends the callback thread; callbacks still queued are dropped.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      stopping_ = true;
    }
    queue_cv_.notify_all();
    // Waits for a running task to end. It must not be called from a delegate callback, where the
    // thread would join itself, nor with reg().mutex held, which the task may need.
    if (worker_.joinable()) worker_.join();
  }

  int id = 0;

  int EnterRoom(const enter_room_params& p) override {
    int refuse;
    {
      std::lock_guard<std::mutex> lock(reg().mutex);
      report_.app_id = p.sdk_app_id;
      report_.room_id = p.room_id;
      report_.str_room_id = p.str_room_id;
      report_.user_id = p.user_id;
      report_.sig_given = !p.user_sig.empty();
      // Says only that entry was asked for; in_room follows when the queued task has run.
      report_.entered = true;
      refuse = reg().refuse_enter;
    }
    std::printf("trtc stand-in %d: EnterRoom app %u room %u \"%s\" user \"%s\"\n", id, p.sdk_app_id, p.room_id,
                p.str_room_id.c_str(), p.user_id.c_str());
    std::fflush(stdout);
    // A refusal still returns 0: the caller learns of it through OnError, and in_room is left as
    // it was.
    if (refuse != 0) {
      post([this, refuse] { delegate_->OnError(refuse); });
      return 0;
    }
    // The state is set before the delegate hears of it, and the mutex is free again by then, so a
    // callback may call back into the cloud.
    post([this] {
      set([](emu::trtc_cloud_report& r) { r.in_room = true; });
      delegate_->OnConnectionStateChange(0, 2);
      delegate_->OnEnterRoom();
    });
    return 0;
  }

  int CreateLocalAudioChannel(const audio_channel_params&) override {
    post([this] {
      // Checked when the task runs, not when the call is made. A channel asked for right after
      // EnterRoom therefore succeeds, as the entry task is ahead of it in the queue.
      if (!get().in_room) return delegate_->OnError(-1);
      set([](emu::trtc_cloud_report& r) { r.audio_channel = true; });
      delegate_->OnLocalAudioChannelCreated();
    });
    return 0;
  }

  int CreateLocalVideoChannel(int) override {
    post([this] {
      if (!get().in_room) return delegate_->OnError(-1);
      set([](emu::trtc_cloud_report& r) { r.video_channel = true; });
      delegate_->OnLocalVideoChannelCreated();
    });
    return 0;
  }

  int SendAudioFrame(const audio_frame& f) override {
    std::lock_guard<std::mutex> lock(reg().mutex);
    emu::trtc_counts& c = report_.counts;
    c.audio_chunks++;
    c.audio_bytes += f.length;
    report_.audio_rate = f.sample_rate;
    // Bytes in 20 ms of 16-bit mono: 48000 / 50 is 960 samples, so 1920 bytes.
    size_t twenty_ms = size_t(f.sample_rate / 50) * 2;
    if (!report_.audio_channel || f.channels != 1 || f.bits_per_sample != 16 || f.length != twenty_ms ||
        f.data == nullptr)
      c.bad_frames++;
    if (have_audio_ && f.timestamp_ms < last_audio_ms_) c.time_backwards++;
    have_audio_ = true;
    last_audio_ms_ = f.timestamp_ms;
    // Chosen by trtc_set_send_result and returned after counting, so frames answered with an error
    // are counted as well.
    return reg().send_result;
  }

  int SendVideoFrame(int, const video_frame& f) override {
    bool idr = false;
    // Scanned before the mutex is taken, so a large frame does not hold up other threads. Null
    // data leaves both flags false and counts as bad.
    bool starts = f.data && scan_h264(f.data, f.length, idr);
    std::lock_guard<std::mutex> lock(reg().mutex);
    emu::trtc_counts& c = report_.counts;
    c.video_frames++;
    c.video_bytes += f.length;
    if (f.key_frame) c.key_frames++;
    if (idr) c.idr_frames++;
    // The caller's key_frame flag must agree with what the stream holds, in both directions.
    if (!report_.video_channel || !starts || f.key_frame != idr) c.bad_frames++;
    if (have_video_ && f.timestamp_ms < last_video_ms_) c.time_backwards++;
    have_video_ = true;
    last_video_ms_ = f.timestamp_ms;
    return reg().send_result;
  }

  // Unlike creation, this does not check in_room or whether the channel exists: the destroyed
  // callback comes regardless.
  int DestroyLocalVideoChannel(int) override {
    post([this] {
      set([](emu::trtc_cloud_report& r) { r.video_channel = false; });
      delegate_->OnLocalVideoChannelDestroyed();
    });
    return 0;
  }

  int DestroyLocalAudioChannel() override {
    post([this] {
      set([](emu::trtc_cloud_report& r) { r.audio_channel = false; });
      delegate_->OnLocalAudioChannelDestroyed();
    });
    return 0;
  }

  int ExitRoom() override {
    // The channel flags are left alone; they change only through the channel calls.
    post([this] {
      set([](emu::trtc_cloud_report& r) { r.in_room = false; });
      delegate_->OnExitRoom();
    });
    return 0;
  }

  // Any thread: queues a callback for the cloud's own thread.
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (stopping_) return;
      queue_.push_back(std::move(task));
    }
    queue_cv_.notify_one();
  }

  cloud_delegate* delegate() const { return delegate_; }

  // Under reg().mutex.
  emu::trtc_cloud_report& report() { return report_; }

 private:
  // Returns a copy, so the caller can look at it without holding the mutex.
  emu::trtc_cloud_report get() {
    std::lock_guard<std::mutex> lock(reg().mutex);
    return report_;
  }
  // The mutex is held while change runs, so change must not call get, set or the delegate.
  template <class F>
  void set(F change) {
    std::lock_guard<std::mutex> lock(reg().mutex);
    change(report_);
  }

  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(queue_mutex_);
        queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Tested before the queue is looked at, which is how tasks still waiting are dropped.
        if (stopping_) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with neither mutex held, so the task may post more work or take reg().mutex.
      task();
      std::lock_guard<std::mutex> lock(reg().mutex);
      // Counts finished tasks, not delegate calls: a successful EnterRoom makes two calls but adds
      // one here.
      report_.counts.callbacks++;
    }
  }

  cloud_delegate* delegate_;
  emu::trtc_cloud_report report_;
  bool have_audio_ = false, have_video_ = false;
  uint32_t last_audio_ms_ = 0, last_video_ms_ = 0;
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread worker_;  // last: starts when everything above is ready
};

// Runs f on every live cloud's own thread.
void to_every_cloud(const std::function<void(cloud_delegate*)>& f) {
  // Lock order is reg().mutex, then queue_mutex_ inside post. Taking them the other way round
  // elsewhere could deadlock.
  std::lock_guard<std::mutex> lock(reg().mutex);
  for (auto& entry : reg().live) {
    host_cloud* c = entry.second;
    // The captured pointer stays good because the task runs on the cloud's own thread, which
    // Destroy joins before deleting the object.
    c->post([c, f] { f(c->delegate()); });
  }
}

}  // namespace

int Initialize(const init_params&) {
  std::lock_guard<std::mutex> lock(reg().mutex);
  reg().initialized++;
  return 0;
}

cloud* Create(cloud_delegate* delegate) {
  // Refused here because the callbacks use the delegate without a null check.
  if (!delegate) return nullptr;
  auto* c = new host_cloud(delegate);
  std::lock_guard<std::mutex> lock(reg().mutex);
  c->id = reg().next_id++;
  c->report().id = c->id;
  reg().live[c->id] = c;
  reg().created++;
  return c;
}

void Destroy(cloud* object) {
  auto* c = static_cast<host_cloud*>(object);
  if (!c) return;
  {
    std::lock_guard<std::mutex> lock(reg().mutex);
    // Out of the registry first, so to_every_cloud no longer reaches it.
    reg().live.erase(c->id);
  }
  c->stop();  // nothing is delivered after this
  {
    std::lock_guard<std::mutex> lock(reg().mutex);
    // Added only after the thread has ended, when the callback count can no longer change.
    add(reg().retired, c->report().counts);
    reg().destroyed++;
  }
  delete c;
}

}  // namespace trtc
}  // namespace platform

namespace emu {

using platform::trtc::reg;

trtc_report trtc_state() {
  std::lock_guard<std::mutex> lock(reg().mutex);
  trtc_report r;
  r.initialized = reg().initialized;
  r.created = reg().created;
  r.destroyed = reg().destroyed;
  // Starts from the destroyed clouds' counts and adds the live ones, so destroying a cloud does
  // not lower the total.
  r.total = reg().retired;
  for (auto& entry : reg().live) {
    r.live.push_back(entry.second->report());
    platform::trtc::add(r.total, entry.second->report().counts);
  }
  return r;
}

void trtc_set_send_result(int code) {
  std::lock_guard<std::mutex> lock(reg().mutex);
  reg().send_result = code;
}

void trtc_set_refuse_enter(int code) {
  std::lock_guard<std::mutex> lock(reg().mutex);
  reg().refuse_enter = code;
}

// Returns once the callbacks are queued, possibly before any delegate has been called.
void trtc_raise_error(int code) {
  platform::trtc::to_every_cloud([code](platform::trtc::cloud_delegate* d) { d->OnError(code); });
}

void trtc_change_connection(int old_state, int new_state) {
  platform::trtc::to_every_cloud(
      [old_state, new_state](platform::trtc::cloud_delegate* d) { d->OnConnectionStateChange(old_state, new_state); });
}

void trtc_deliver_statistics(const std::string& remote_user) {
  // remote_user is captured by copy because the task may run after this function has returned. The
  // figures are fixed, so a receiver can compare them exactly.
  platform::trtc::to_every_cloud([remote_user](platform::trtc::cloud_delegate* d) {
    platform::trtc::statistics s;
    s.up_loss = 1;
    s.down_loss = 2;
    s.rtt = 40;
    platform::trtc::local_statistic l;
    l.video_bitrate_sent = 2000;
    l.audio_bitrate_sent = 64;
    l.video_frame_rate_sent = 25;
    l.stream_type = platform::trtc::stream_type_video_high;
    s.local.push_back(l);
    platform::trtc::remote_statistic rem;
    rem.user_id = remote_user;
    rem.width = 1280;
    rem.height = 720;
    s.remote.push_back(rem);
    d->OnStatistics(s);
  });
}

// Live clouds keep their ids, their room and channel state and their last timestamps, so an
// earlier time sent after a reset still counts as a step back.
void trtc_reset() {
  std::lock_guard<std::mutex> lock(reg().mutex);
  reg().send_result = 0;
  reg().refuse_enter = 0;
  reg().retired = trtc_counts{};
  reg().initialized = reg().created = reg().destroyed = 0;
  for (auto& entry : reg().live) entry.second->report().counts = trtc_counts{};
}

}  // namespace emu
