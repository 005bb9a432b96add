// A record of hooks that one side installs and other threads call through
// without a lock.
//
// Installed records are kept for the life of the process and replaced by an
// atomic pointer, so a reader always sees a whole record. A reader holds a
// reading while it calls through the record; install() returns only once every
// reading that may have seen an earlier record has ended, so what an uninstall
// takes away is called no more after it. Hence install() must never run while
// its own thread holds a reading of the same record, and a hook must not wait
// for a thread that may be installing.
#pragma once
#include <atomic>
#include <list>
#include <mutex>
#include <thread>

template <class record>
class installed_record {
 public:
  class reading {
   public:
    explicit reading(const installed_record& owner) : owner_(owner) {
      // Count this reading in the half of the current generation; should an
      // install switch halves meanwhile, count again in the new one, whose
      // record is the one read then.
      for (;;) {
        half_ = owner.half_.load();
        owner.readers_[half_].fetch_add(1);
        if (owner.half_.load() == half_) break;
        owner.readers_[half_].fetch_sub(1);
      }
      const record* r = owner.installed_.load();
      record_ = r ? r : &owner.none_;
    }
    ~reading() { owner_.readers_[half_].fetch_sub(1); }
    reading(const reading&) = delete;
    reading& operator=(const reading&) = delete;

    const record& operator*() const { return *record_; }
    const record* operator->() const { return record_; }

   private:
    const installed_record& owner_;
    int half_ = 0;
    const record* record_ = nullptr;
  };

  reading read() const { return reading(*this); }

  void install(const record& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.push_back(r);
    installed_.store(&kept_.back());
    // Readings from now on count in the other half; those of the old half may
    // hold the previous record: wait for them to end.
    int old = half_.load();
    half_.store(1 - old);
    while (readers_[old].load() != 0) std::this_thread::yield();
  }

 private:
  const record none_{};
  std::atomic<const record*> installed_{nullptr};
  std::atomic<int> half_{0};
  mutable std::atomic<int> readers_[2] = {{0}, {0}};
  std::mutex mutex_;
  std::list<record> kept_;
};
