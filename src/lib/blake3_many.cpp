#include "lib/blake3_many.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <vector>

#include "lib/simd.h"
#include "lib/worker_pool.h"

// Internals of the BLAKE3 C implementation (blake3_impl.h), linked from the
// same library as the hasher: the compression of one block into a chaining
// value, and of many equally long inputs side by side.
extern "C" {
void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[BLAKE3_BLOCK_LEN], std::uint8_t block_len,
                              std::uint64_t counter, std::uint8_t flags);
void blake3_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                      std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
}

namespace cw {

#define CW_SIMD_BODY "lib/blake3_many_simd.inc"
#include "lib/simd_foreach.inc"

namespace {

using LanesFn = void (*)(const std::uint8_t* const*, const std::size_t*, std::size_t, Digest32*);

// Chosen once, when the module is loaded.
const LanesFn kHashLanes =
    simd_pick(&simd_baseline::hash_short_lanes, &simd_avx2::hash_short_lanes, &simd_avx512::hash_short_lanes);

constexpr std::size_t kLanes = 16;
constexpr std::size_t kChunkLen = 1024;

}  // namespace

void blake3_hash_many_short(const std::uint8_t* const* messages, const std::size_t* lengths, std::size_t count,
                            Digest32* out) {
  const std::uint8_t* group[kLanes];
  std::size_t group_len[kLanes];
  std::size_t group_at[kLanes];
  std::size_t n = 0;
  Digest32 group_out[kLanes];
  auto flush = [&] {
    kHashLanes(group, group_len, n, group_out);
    for (std::size_t l = 0; l < n; ++l) out[group_at[l]] = group_out[l];
    n = 0;
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (lengths[i] > kChunkLen) {
      Blake3 h;
      h.update(messages[i], lengths[i]);
      out[i] = h.finalize();
      continue;
    }
    group[n] = messages[i];
    group_len[n] = lengths[i];
    group_at[n] = i;
    if (++n == kLanes) flush();
  }
  if (n > 0) flush();
}

namespace {

// The domain flags of the BLAKE3 compression function.
constexpr std::uint8_t kFlagChunkStart = 1;
constexpr std::uint8_t kFlagChunkEnd = 2;
constexpr std::uint8_t kFlagParent = 4;

constexpr std::size_t kBlocksPerChunk = kChunkLen / BLAKE3_BLOCK_LEN;
// The largest subtree one task hashes: small enough that a few megabytes
// make many tasks, large enough that the vector lanes stay full.
constexpr std::size_t kTaskChunks = 32;
// A feed shorter than this goes through update() alone.
constexpr std::size_t kFeedMin = 4 * kChunkLen;
// Subtrees adding up to less than this are hashed on the calling thread.
constexpr std::size_t kPoolMin = 128 * 1024;

// Merges the two chaining values on top of the stack into their parent
// until the stack holds one per set bit of `chunks` (the hasher's own lazy
// merging: the value on top stays unmerged, as it may end the stream).
void merge_stack(blake3_hasher& s, std::uint64_t chunks) {
  const auto keep = static_cast<std::size_t>(std::popcount(chunks));
  while (s.cv_stack_len > keep) {
    std::uint8_t* node = &s.cv_stack[(s.cv_stack_len - 2) * BLAKE3_OUT_LEN];
    std::uint32_t cv[8];
    std::memcpy(cv, s.key, sizeof cv);
    blake3_compress_in_place(cv, node, BLAKE3_BLOCK_LEN, 0, static_cast<std::uint8_t>(s.chunk.flags | kFlagParent));
    std::memcpy(node, cv, BLAKE3_OUT_LEN);
    s.cv_stack_len -= 1;
  }
}

// Adds the chaining value of the subtree that starts at chunk `at`.
void push_cv(blake3_hasher& s, const std::uint8_t* cv, std::uint64_t at) {
  merge_stack(s, at);
  std::memcpy(&s.cv_stack[s.cv_stack_len * BLAKE3_OUT_LEN], cv, BLAKE3_OUT_LEN);
  s.cv_stack_len += 1;
}

// Closes the hasher's current chunk, which holds all of its 1024 bytes,
// and starts an empty one after it.
void close_full_chunk(blake3_hasher& s) {
  blake3_chunk_state& c = s.chunk;
  std::uint32_t cv[8];
  std::memcpy(cv, c.cv, sizeof cv);
  const auto flags =
      static_cast<std::uint8_t>(c.flags | (c.blocks_compressed == 0 ? kFlagChunkStart : 0) | kFlagChunkEnd);
  blake3_compress_in_place(cv, c.buf, c.buf_len, c.chunk_counter, flags);
  std::uint8_t bytes[BLAKE3_OUT_LEN];
  std::memcpy(bytes, cv, sizeof bytes);
  push_cv(s, bytes, c.chunk_counter);
  std::memcpy(c.cv, s.key, sizeof c.cv);
  c.chunk_counter += 1;
  std::memset(c.buf, 0, sizeof c.buf);
  c.buf_len = 0;
  c.blocks_compressed = 0;
}

std::size_t chunk_state_len(const blake3_chunk_state& c) {
  return static_cast<std::size_t>(c.blocks_compressed) * BLAKE3_BLOCK_LEN + c.buf_len;
}

// Reads the runs of one feed in order.
class RunCursor {
 public:
  RunCursor(const ByteRun* runs, std::size_t count) : runs_(runs), end_(runs + count) { skip_empty(); }

  // Feeds the next n bytes to `h` through update().
  void update(Blake3& h, std::size_t n) {
    while (n > 0) {
      const std::size_t k = std::min(n, runs_->size - at_);
      h.update(runs_->data + at_, k);
      advance(k);
      n -= k;
    }
  }
  void update_rest(Blake3& h) {
    while (runs_ != end_) update(h, runs_->size - at_);
  }
  // The next whole chunk: in place when it lies in one run, else copied
  // into `spare`.
  const std::uint8_t* chunk(std::deque<std::array<std::uint8_t, kChunkLen>>& spare) {
    if (runs_->size - at_ >= kChunkLen) {
      const std::uint8_t* p = runs_->data + at_;
      advance(kChunkLen);
      return p;
    }
    std::uint8_t* out = spare.emplace_back().data();
    for (std::size_t got = 0; got < kChunkLen;) {
      const std::size_t k = std::min(kChunkLen - got, runs_->size - at_);
      std::memcpy(out + got, runs_->data + at_, k);
      advance(k);
      got += k;
    }
    return out;
  }

 private:
  void advance(std::size_t k) {
    at_ += k;
    if (at_ == runs_->size) {
      ++runs_;
      at_ = 0;
      skip_empty();
    }
  }
  void skip_empty() {
    while (runs_ != end_ && runs_->size == 0) ++runs_;
  }

  const ByteRun* runs_;
  const ByteRun* end_;
  std::size_t at_ = 0;
};

// One subtree: `count` (a power of two) chunks from chunk `at` of its stream.
struct Subtree {
  const blake3_hasher* state = nullptr;
  std::size_t first = 0;  // index of its first chunk pointer
  std::size_t count = 0;
  std::uint64_t at = 0;
  std::uint8_t cv[BLAKE3_OUT_LEN] = {};
};

void hash_subtree(Subtree& t, const std::uint8_t* const* chunks) {
  std::uint8_t cvs[kTaskChunks * BLAKE3_OUT_LEN];
  std::uint8_t parents[kTaskChunks / 2 * BLAKE3_OUT_LEN];
  const std::uint32_t* key = t.state->key;
  const std::uint8_t flags = t.state->chunk.flags;
  blake3_hash_many(chunks + t.first, t.count, kBlocksPerChunk, key, t.at, true, flags, kFlagChunkStart, kFlagChunkEnd,
                   cvs);
  for (std::size_t n = t.count; n > 1; n /= 2) {
    const std::uint8_t* nodes[kTaskChunks / 2];
    for (std::size_t i = 0; i < n / 2; ++i) nodes[i] = cvs + i * 2 * BLAKE3_OUT_LEN;
    blake3_hash_many(nodes, n / 2, 1, key, 0, false, static_cast<std::uint8_t>(flags | kFlagParent), 0, 0, parents);
    std::memcpy(cvs, parents, n / 2 * BLAKE3_OUT_LEN);
  }
  std::memcpy(t.cv, cvs, BLAKE3_OUT_LEN);
}

// What a feed does around its subtrees.
struct FeedPlan {
  std::size_t first = 0;  // its first subtree
  std::size_t count = 0;
  RunCursor rest;  // the bytes after its subtrees
};

}  // namespace

void blake3_update_feeds(const Blake3Feed* feeds, std::size_t count) {
  std::vector<const std::uint8_t*> chunks;
  std::deque<std::array<std::uint8_t, kChunkLen>> spare;
  std::vector<Subtree> subtrees;
  std::vector<FeedPlan> plans;
  plans.reserve(count);
  for (std::size_t f = 0; f < count; ++f) {
    const Blake3Feed& feed = feeds[f];
    Blake3& h = *feed.hasher;
    RunCursor cursor(feed.runs, feed.count);
    std::size_t total = 0;
    for (std::size_t i = 0; i < feed.count; ++i) total += feed.runs[i].size;
    FeedPlan plan{subtrees.size(), 0, cursor};
    if (total < kFeedMin) {
      plans.push_back(plan);
      continue;
    }
    // Fill the chunk the hasher has begun and close it, so that the
    // subtrees start on a chunk boundary with an empty chunk state.
    blake3_hasher& s = h.state();
    if (const std::size_t begun = chunk_state_len(s.chunk); begun > 0) {
      cursor.update(h, kChunkLen - begun);
      total -= kChunkLen - begun;
      close_full_chunk(s);
    }
    // At least one byte stays for update(): the stream may end with it, and
    // the last chunk of a stream is finished differently.
    std::uint64_t at = s.chunk.chunk_counter;
    for (std::size_t left = (total - 1) / kChunkLen; left > 0;) {
      std::size_t size = std::min<std::size_t>(kTaskChunks, std::bit_floor(left));
      if (at != 0) size = std::min<std::size_t>(size, std::uint64_t{1} << std::countr_zero(at));
      Subtree t;
      t.state = &s;
      t.first = chunks.size();
      t.count = size;
      t.at = at;
      for (std::size_t i = 0; i < size; ++i) chunks.push_back(cursor.chunk(spare));
      subtrees.push_back(t);
      at += size;
      left -= size;
    }
    plan.count = subtrees.size() - plan.first;
    plan.rest = cursor;
    plans.push_back(plan);
  }
  const std::uint8_t* const* pointers = chunks.data();
  auto task = [&](std::size_t i) { hash_subtree(subtrees[i], pointers); };
  if (chunks.size() * kChunkLen >= kPoolMin) {
    parallel_for(subtrees.size(), task);
  } else {
    for (std::size_t i = 0; i < subtrees.size(); ++i) task(i);
  }
  for (std::size_t f = 0; f < count; ++f) {
    FeedPlan& plan = plans[f];
    Blake3& h = *feeds[f].hasher;
    if (plan.count > 0) {
      blake3_hasher& s = h.state();
      for (std::size_t i = plan.first; i < plan.first + plan.count; ++i) push_cv(s, subtrees[i].cv, subtrees[i].at);
      const Subtree& last = subtrees[plan.first + plan.count - 1];
      s.chunk.chunk_counter = last.at + last.count;
    }
    plan.rest.update_rest(h);
  }
}

}  // namespace cw
