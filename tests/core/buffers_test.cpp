// The byte ring and the shared heap blocks.
#include "core/buffer.h"
#include "core/circular_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

// Checks the byte ring's position arithmetic and the growth and sharing of heap blocks. Ring
// writes and reads are all or nothing: they return 0, or -1 with the content left as it was.
// Several tests first write and read 12 bytes in a ring of 16, which moves both positions near the
// end so that the next write wraps. The block tests then check that widening keeps content, that a
// failed allocation changes nothing, and that copied shared buffers point to one payload.
TEST(circular_buffer, write_needs_one_byte_to_spare) {
  circular_buffer ring(16);
  std::vector<uint8_t> bytes(16, 7);
  EXPECT_EQ(ring.write(bytes.data(), 16), -1);
  EXPECT_EQ(ring.used(), 0u);
  EXPECT_EQ(ring.write(bytes.data(), 15), 0);
  EXPECT_EQ(ring.used(), 15u);
  EXPECT_EQ(ring.write(bytes.data(), 1), -1);
}

TEST(circular_buffer, write_ending_at_the_end_wraps_write_pos_to_zero) {
  circular_buffer ring(16);
  uint8_t bytes[12] = {};
  uint8_t out[12];
  ASSERT_EQ(ring.write(bytes, 12), 0);
  ASSERT_EQ(ring.read(out, 12), 0);
  ASSERT_EQ(ring.write(bytes, 4), 0);
  // 12 + 4 reaches the capacity of 16, so the position must become 0, not 16. The 4 used bytes are
  // then counted across the end, from 12 round to 0.
  EXPECT_EQ(ring.write_pos(), 0u);
  EXPECT_EQ(ring.used(), 4u);
}

TEST(circular_buffer, wrapped_content_reads_back_in_order) {
  circular_buffer ring(16);
  std::vector<uint8_t> in(10), out(10);
  std::iota(in.begin(), in.end(), 1);
  uint8_t skip[12];
  ASSERT_EQ(ring.write(skip, 12), 0);
  ASSERT_EQ(ring.read(skip, 12), 0);
  ASSERT_EQ(ring.write(in.data(), 10), 0);  // 4 bytes at the end, 6 at the start
  ASSERT_EQ(ring.peek(out.data(), 10), 0);
  EXPECT_EQ(out, in);
  EXPECT_EQ(ring.used(), 10u);
  // Clears what peek copied, so the second comparison can pass only on bytes that read delivers.
  std::fill(out.begin(), out.end(), 0);
  ASSERT_EQ(ring.read(out.data(), 10), 0);
  EXPECT_EQ(out, in);
  EXPECT_EQ(ring.used(), 0u);
  // Equal positions mean an empty ring. A full one would look the same, which is why a write has
  // to leave one byte free.
  EXPECT_EQ(ring.read_pos(), ring.write_pos());
}

TEST(circular_buffer, read_of_zero_bytes_and_short_reads) {
  circular_buffer ring(16);
  uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_EQ(ring.read(b, 0), 0);
  EXPECT_EQ(ring.read_pos(), 0u);
  ASSERT_EQ(ring.write(b, 3), 0);
  EXPECT_EQ(ring.read(b, 4), -1);
  EXPECT_EQ(ring.used(), 3u);
}

TEST(circular_buffer, double_buffer_unwraps_the_content) {
  circular_buffer ring(16);
  std::vector<uint8_t> in(10), out(10);
  std::iota(in.begin(), in.end(), 50);
  uint8_t skip[12];
  ASSERT_EQ(ring.write(skip, 12), 0);
  ASSERT_EQ(ring.read(skip, 12), 0);
  ASSERT_EQ(ring.write(in.data(), 10), 0);
  // Before this call the content starts at 12 and ends at 6, since 12 + 10 - 16 = 6. Doubling
  // moves it to the front in reading order, giving positions 0 and 10.
  ASSERT_TRUE(ring.double_buffer());
  EXPECT_EQ(ring.capacity(), 32u);
  EXPECT_EQ(ring.read_pos(), 0u);
  EXPECT_EQ(ring.write_pos(), 10u);
  ASSERT_EQ(ring.read(out.data(), 10), 0);
  EXPECT_EQ(out, in);
}

// Rings of outputs that are never switched on hold no memory; the first
// write takes it, whole.
TEST(circular_buffer, memory_is_taken_by_the_first_write) {
  circular_buffer ring(4096);
  uint8_t b[8] = {};
  EXPECT_EQ(ring.held_bytes(), 0u);
  EXPECT_EQ(ring.capacity(), 4096u);
  EXPECT_EQ(ring.read(b, 0), 0);
  EXPECT_EQ(ring.peek(b, 1), -1);
  EXPECT_EQ(ring.write(b, 4096), -1);  // refused before any memory is taken
  EXPECT_EQ(ring.held_bytes(), 0u);
  ASSERT_EQ(ring.write(b, 8), 0);
  EXPECT_EQ(ring.held_bytes(), 4096u);
  // Clearing drops the content but keeps the memory.
  ring.clear();
  EXPECT_EQ(ring.held_bytes(), 4096u);
  ASSERT_TRUE(ring.double_buffer());
  EXPECT_EQ(ring.held_bytes(), 8192u);
}

TEST(circular_buffer, size_zero_means_default_capacity) {
  circular_buffer ring(0);
  EXPECT_EQ(ring.capacity(), 131072u);
  circular_buffer plain;
  EXPECT_EQ(plain.capacity(), 131072u);
}

TEST(varn_buffer, reserve_and_grow_keep_content_and_never_shrink) {
  for (auto widen : {&varn::buffer::reserve, &varn::buffer::grow}) {
    varn::buffer b;
    ASSERT_TRUE(b.assign("abcd", 4));
    EXPECT_EQ(b.capacity, 4u);
    // A request below the current capacity succeeds and changes nothing.
    ASSERT_TRUE((b.*widen)(2));
    EXPECT_EQ(b.capacity, 4u);
    ASSERT_TRUE((b.*widen)(64));
    EXPECT_EQ(b.capacity, 64u);
    // Past the allocator's own-mapping size too.
    ASSERT_TRUE((b.*widen)(size_t(4) << 20));
    EXPECT_EQ(b.capacity, size_t(4) << 20);
    EXPECT_EQ(std::memcmp(b.data, "abcd", 4), 0);
    EXPECT_EQ(b.size, 4u);
  }
}

// The append length is chosen so that the new size wraps: 2 + (SIZE_MAX - 1) is 0 in size_t, and a
// bare sum would seem to fit the existing block.
TEST(varn_buffer, failed_allocation_refuses_the_copy) {
  varn::buffer b;
  ASSERT_TRUE(b.assign("xy", 2));
  // Sizes no allocator can give: the block must stay as it was.
  EXPECT_FALSE(b.append("z", SIZE_MAX - 1));
  EXPECT_FALSE(b.reserve(size_t(1) << 46));
  EXPECT_FALSE(b.grow(size_t(1) << 46));
  EXPECT_EQ(b.size, 2u);
  EXPECT_EQ(b.capacity, 2u);
  EXPECT_EQ(std::memcmp(b.data, "xy", 2), 0);
}

TEST(shared_buffer, copies_share_the_payload_and_copy_metadata) {
  varn::shared_buffer a;
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), nullptr);
  a.payload->assign("frame", 5);
  a.stream = 3;
  a.pts = 90000;
  a.peer_address = "127.0.0.1";
  varn::shared_buffer b = a;
  // The same pointer, not equal bytes: a change made through one copy's payload shows in the
  // other.
  EXPECT_EQ(b.payload.get(), a.payload.get());
  EXPECT_EQ(b.stream, 3);
  EXPECT_EQ(b.pts, 90000u);
  EXPECT_EQ(b.peer_address, "127.0.0.1");
  varn::shared_buffer fresh;
  EXPECT_NE(fresh.payload.get(), a.payload.get());
}
