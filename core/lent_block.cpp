// Lending a block to readers and knowing, race-free, when all have let go.
#include "core/lent_block.h"

#include <atomic>

namespace varn {

struct lent_block::shared_state {
  buffer block;
  std::atomic<long> lent{0};
};

lent_block::lent_block() : state_(std::make_shared<shared_state>()) {}

buffer& lent_block::block() { return state_->block; }

const buffer& lent_block::block() const { return state_->block; }

bool lent_block::idle() const { return state_->lent.load(std::memory_order_acquire) == 0; }

shared_buffer lent_block::lend() {
  state_->lent.fetch_add(1, std::memory_order_relaxed);
  shared_buffer out;
  // The deleter runs once, after the last copy of this lend is released (the
  // reference count's own ordering puts every holder's reads before it); its
  // release pairs with the acquire in idle(). It holds the state, so the block
  // lives on when the owner has gone.
  out.payload = std::shared_ptr<buffer>(&state_->block, [state = state_](buffer*) {
    state->lent.fetch_sub(1, std::memory_order_release);
  });
  return out;
}

}  // namespace varn
