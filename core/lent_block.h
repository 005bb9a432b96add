// A block that one owner writes again and again and lends to readers on other
// threads as shared_buffers, without a copy per reader.
#pragma once
#include "core/buffer.h"

#include <memory>

namespace varn {

// Each lend() is counted and counted back when the last copy of that lend is
// gone, with release order; idle() reads the count with acquire order. So
// when idle() is true, every read through a lent copy happened before it, and
// the owner's next writes cannot race with them. One thread at a time calls
// the members (the owner's, or any under the owner's lock); lent copies may
// go anywhere, and the block outlives the owner while any remains.
class lent_block {
 public:
  lent_block();
  // No lent copy is held any more: the owner may write block().
  bool idle() const;
  // For the owner: written only while idle().
  buffer& block();
  const buffer& block() const;
  // A shared_buffer of the block; idle() is false until every copy of it is gone.
  shared_buffer lend();

 private:
  struct shared_state;
  std::shared_ptr<shared_state> state_;
};

}  // namespace varn
