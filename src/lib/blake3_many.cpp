#include "lib/blake3_many.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "lib/simd.h"
#include "lib/error.h"
#include "lib/wipe.h"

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

using ChunkLanesFn = void (*)(const std::uint8_t* const*, const std::uint64_t*, std::size_t, const std::uint32_t*,
                              std::uint8_t, std::uint8_t (*)[32]);
const ChunkLanesFn kHashChunks =
    simd_pick(&simd_baseline::hash_chunk_lanes, &simd_avx2::hash_chunk_lanes, &simd_avx512::hash_chunk_lanes);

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
// The largest subtree hashed in one piece, which keeps its chaining values
// on the stack.
constexpr std::size_t kSubtreeChunks = 64;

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

std::size_t chunk_state_len(const blake3_chunk_state& c) {
  return static_cast<std::size_t>(c.blocks_compressed) * BLAKE3_BLOCK_LEN + c.buf_len;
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

// Reads the runs of a stretch in order.
class RunCursor {
 public:
  RunCursor(const ByteRun* runs, std::size_t count) : runs_(runs), end_(runs + count) { skip_empty(); }

  // Passes the next n bytes, as pieces, to `take`.
  template <class Take>
  void read(std::size_t n, Take&& take) {
    while (n > 0) {
      if (runs_ == end_) internal_fault("BLAKE3 stretch shorter than its hashing");
      const std::size_t k = std::min(n, runs_->size - at_);
      take(runs_->data + at_, k);
      advance(k);
      n -= k;
    }
  }
  void update(Blake3& h, std::size_t n) {
    read(n, [&](const std::uint8_t* p, std::size_t k) { h.update(p, k); });
  }
  void update_rest(Blake3& h) {
    while (runs_ != end_) update(h, runs_->size - at_);
  }
  // The next whole chunk: in place when it lies in one run, else copied
  // into `spare`.
  const std::uint8_t* chunk(std::uint8_t* spare) {
    if (runs_ != end_ && runs_->size - at_ >= kChunkLen) {
      const std::uint8_t* p = runs_->data + at_;
      advance(kChunkLen);
      return p;
    }
    std::size_t got = 0;
    read(kChunkLen, [&](const std::uint8_t* p, std::size_t k) {
      std::memcpy(spare + got, p, k);
      got += k;
    });
    return spare;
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

// The chaining value of `count` (a power of two, at most kSubtreeChunks)
// whole chunks, the first of which is chunk `at` of its stream.
void subtree_cv(const blake3_hasher& like, const std::uint8_t* const* chunks, std::size_t count, std::uint64_t at,
                std::uint8_t* out) {
  std::uint8_t cvs[kSubtreeChunks * BLAKE3_OUT_LEN];
  std::uint8_t parents[kSubtreeChunks / 2 * BLAKE3_OUT_LEN];
  const std::uint8_t flags = like.chunk.flags;
  blake3_hash_many(chunks, count, kBlocksPerChunk, like.key, at, true, flags, kFlagChunkStart, kFlagChunkEnd, cvs);
  for (std::size_t n = count; n > 1; n /= 2) {
    const std::uint8_t* nodes[kSubtreeChunks / 2];
    for (std::size_t i = 0; i < n / 2; ++i) nodes[i] = cvs + i * 2 * BLAKE3_OUT_LEN;
    blake3_hash_many(nodes, n / 2, 1, like.key, 0, false, static_cast<std::uint8_t>(flags | kFlagParent), 0, 0,
                     parents);
    std::memcpy(cvs, parents, n / 2 * BLAKE3_OUT_LEN);
  }
  std::memcpy(out, cvs, BLAKE3_OUT_LEN);
}

}  // namespace

std::uint64_t blake3_position(const Blake3& h) {
  const blake3_hasher& s = h.state();
  return s.chunk.chunk_counter * kChunkLen + chunk_state_len(s.chunk);
}

void blake3_hash_stretch(const Blake3& like, const ByteRun* runs, std::size_t count, std::uint64_t position,
                         Blake3Stretch& out) {
  out.position = position;
  out.size = 0;
  for (std::size_t i = 0; i < count; ++i) out.size += runs[i].size;
  out.subtrees.clear();
  out.covered = 0;
  out.head = out.size;
  if (out.size == 0) return;
  // Chunks [first, last) lie wholly in the stretch, and the last byte of
  // the stretch after them: a stream may end with it, and the chunk that
  // ends a stream is finished differently.
  const std::uint64_t first = (position + kChunkLen - 1) / kChunkLen;
  const std::uint64_t last = (position + out.size - 1) / kChunkLen;
  if (last <= first) return;
  out.head = static_cast<std::size_t>(first * kChunkLen - position);
  out.covered = static_cast<std::size_t>((last - first) * kChunkLen);
  RunCursor cursor(runs, count);
  cursor.read(out.head, [](const std::uint8_t*, std::size_t) {});
  const blake3_hasher& s = like.state();
  std::uint8_t spare[kSubtreeChunks][kChunkLen];
  const std::uint8_t* chunks[kSubtreeChunks];
  for (std::uint64_t at = first; at < last;) {
    std::uint64_t size = std::min<std::uint64_t>(kSubtreeChunks, std::bit_floor(last - at));
    if (at != 0) size = std::min<std::uint64_t>(size, std::uint64_t{1} << std::countr_zero(at));
    for (std::size_t i = 0; i < size; ++i) chunks[i] = cursor.chunk(spare[i]);
    Blake3Stretch::Subtree& t = out.subtrees.emplace_back();
    t.chunk = at;
    subtree_cv(s, chunks, static_cast<std::size_t>(size), at, t.cv);
    at += size;
  }
  // Under a key, the frames below held its words and chaining values.
  if (like.keyed()) wipe_hash_library_frames();
}

void blake3_merge_stretches(Blake3& h, const Blake3StretchRef* stretches, std::size_t count) {
  if (count == 0) return;
  std::vector<ByteRun> runs;
  std::uint64_t end = stretches[0].stretch->position;
  std::size_t first = count;
  std::size_t last = count;
  for (std::size_t k = 0; k < count; ++k) {
    const Blake3Stretch& t = *stretches[k].stretch;
    if (t.position != end) internal_fault("BLAKE3 stretches merged out of place");
    end += t.size;
    runs.insert(runs.end(), stretches[k].runs, stretches[k].runs + stretches[k].count);
    if (!t.subtrees.empty()) {
      if (first == count) first = k;
      last = k;
    }
  }
  const std::uint64_t origin = stretches[0].stretch->position;
  if (blake3_position(h) != origin) internal_fault("BLAKE3 stretches merged out of place");
  RunCursor cursor(runs.data(), runs.size());
  if (first == count) {
    cursor.update_rest(h);
    return;
  }
  // Up to the first subtree through update(): the hasher then stands on a
  // chunk boundary, its chunk full unless nothing was fed at all.
  const Blake3Stretch& opening = *stretches[first].stretch;
  cursor.update(h, static_cast<std::size_t>(opening.position + opening.head - origin));
  blake3_hasher& s = h.state();
  if (chunk_state_len(s.chunk) > 0) close_full_chunk(s);
  // The chaining values in stream order: the subtrees, and between them the
  // whole chunks that straddle two stretches, gathered to be hashed 16 at a
  // time.
  struct Piece {
    std::uint64_t chunk;
    const std::uint8_t* cv;  // null: gap chunk `gap`
    std::size_t gap;
  };
  std::vector<Piece> pieces;
  std::vector<std::array<std::uint8_t, kChunkLen>> gap_bytes;
  std::vector<std::uint64_t> gap_chunks;
  std::uint64_t at = opening.position + opening.head;  // stream offset the cursor stands at
  for (std::size_t k = first; k <= last; ++k) {
    const Blake3Stretch& t = *stretches[k].stretch;
    if (t.subtrees.empty()) continue;
    for (const std::uint64_t start = t.position + t.head; at < start; at += kChunkLen) {
      std::uint8_t* out = gap_bytes.emplace_back().data();
      std::size_t got = 0;
      cursor.read(kChunkLen, [&](const std::uint8_t* p, std::size_t n) {
        std::memcpy(out + got, p, n);
        got += n;
      });
      gap_chunks.push_back(at / kChunkLen);
      pieces.push_back(Piece{at / kChunkLen, nullptr, gap_bytes.size() - 1});
    }
    for (const Blake3Stretch::Subtree& sub : t.subtrees) pieces.push_back(Piece{sub.chunk, sub.cv, 0});
    cursor.read(t.covered, [](const std::uint8_t*, std::size_t) {});
    at += t.covered;
  }
  std::vector<std::array<std::uint8_t, BLAKE3_OUT_LEN>> gap_cvs(gap_bytes.size());
  std::uint8_t out[kLanes][BLAKE3_OUT_LEN];
  for (std::size_t i = 0; i < gap_bytes.size(); i += kLanes) {
    const std::size_t n = std::min(kLanes, gap_bytes.size() - i);
    const std::uint8_t* chunks[kLanes];
    for (std::size_t l = 0; l < n; ++l) chunks[l] = gap_bytes[i + l].data();
    kHashChunks(chunks, gap_chunks.data() + i, n, s.key, s.chunk.flags, out);
    for (std::size_t l = 0; l < n; ++l) std::memcpy(gap_cvs[i + l].data(), out[l], BLAKE3_OUT_LEN);
  }
  for (const Piece& p : pieces) push_cv(s, p.cv != nullptr ? p.cv : gap_cvs[p.gap].data(), p.chunk);
  s.chunk.chunk_counter = at / kChunkLen;
  cursor.update_rest(h);
  // Under a key, the chaining values made here and the frames below, which
  // held its words, are wiped.
  if (h.keyed()) {
    wipe_bytes(out, sizeof out);
    wipe_bytes(gap_cvs.data(), gap_cvs.size() * BLAKE3_OUT_LEN);
    wipe_hash_library_frames();
  }
}

}  // namespace cw
