/*
 * Implements the account tree and its reservations. Each chain is a shared list of accounts from
 * root to leaf; a child chain copies its parent's list and appends one account. reserve_resource
 * charges an amount to every account of a chain under the root's mutex and takes it back from all
 * of them on the first refusal, while release and shrink_to subtract without a lock.
 * ChunkedReservation raises its used count and reserves the difference ahead in chunks, holding
 * one ResourceReservation per chunk.
 */
#include "lib/resource.h"

#include <algorithm>
#include <array>
#include <limits>

namespace cw {
namespace {

// 1 MiB, the least a ChunkedReservation reserves per step unless the limit leaves less.
constexpr std::uint64_t kChunkBytes = 1048576;

const char* kind_name(ResourceKind kind) {
  return kind == ResourceKind::Memory ? resource_names::kMemory : resource_names::kTemporaryStorage;
}

}  // namespace

// ---------------------------------------------------------------------------
// Accounts

AccountChain new_root_account(const ResourceLimits& limits) {
  auto accounts = std::make_shared<std::vector<std::shared_ptr<ResourceAccount>>>();
  accounts->push_back(std::make_shared<ResourceAccount>(limits.max_memory_bytes, limits.max_temp_bytes));
  return AccountChain{std::move(accounts), limits};
}

AccountChain new_child_account(const AccountChain& parent, std::uint64_t memory_limit, std::uint64_t temp_limit) {
  // The parent's list is copied, so the parent chain is unchanged and the child shares its
  // ancestors' account objects.
  auto accounts = std::make_shared<std::vector<std::shared_ptr<ResourceAccount>>>(*parent.accounts);
  accounts->push_back(std::make_shared<ResourceAccount>(memory_limit, temp_limit));
  return AccountChain{std::move(accounts), parent.limits};
}

std::uint64_t memory_room(const AccountChain& chain) {
  std::uint64_t room = std::numeric_limits<std::uint64_t>::max();
  for (const auto& account : *chain.accounts) {
    const std::uint64_t limit = account->memory_limit();
    // The inner min keeps the subtraction from wrapping should usage exceed the limit; e.g. limit
    // 100, used 120 gives room 0.
    room = std::min(room, limit - std::min(account->memory_used(), limit));
  }
  return room;
}

ResourceReservation reserve_resource(AccountList accounts, std::uint64_t amount, ResourceKind kind) {
  if (!accounts || accounts->empty()) internal_fault("reservation on an empty account chain");
  const auto& list = *accounts;
  const bool memory = kind == ResourceKind::Memory;
  auto used_of = [memory](ResourceAccount& a) -> std::atomic<std::uint64_t>& {
    return memory ? a.memory_used_ : a.temp_used_;
  };
  auto peak_of = [memory](ResourceAccount& a) -> std::atomic<std::uint64_t>& {
    return memory ? a.memory_peak_ : a.temp_peak_;
  };

  // One walk at a time per tree: the root's lock is held from the first
  // test to the last peak. Releases run concurrently (they take no lock),
  // hence the compare-and-swap on each counter.
  std::lock_guard<std::mutex> guard(list.front()->lock_);
  std::array<std::uint64_t, 8> inline_sums{};
  std::vector<std::uint64_t> heap_sums;
  std::uint64_t* sums = inline_sums.data();
  // Chains of up to eight accounts keep their sums on the stack; deeper ones use the heap.
  if (list.size() > inline_sums.size()) {
    heap_sums.resize(list.size());
    sums = heap_sums.data();
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    ResourceAccount& account = *list[i];
    const std::uint64_t limit = memory ? account.memory_limit_ : account.temp_limit_;
    std::atomic<std::uint64_t>& used = used_of(account);
    std::uint64_t current = used.load();
    for (;;) {
      std::uint64_t sum = 0;
      // An overflowing sum and one above the limit both refuse; the accounts before i already took
      // the amount, so it is subtracted from them again before throwing.
      if (__builtin_add_overflow(current, amount, &sum) || sum > limit) {
        for (std::size_t j = 0; j < i; ++j) used_of(*list[j]).fetch_sub(amount);
        throw EngineError::resource_limit(kind_name(kind), amount, current, limit);
      }
      // On failure compare_exchange_weak reloads current, so the limit test reruns against a
      // concurrent release.
      if (used.compare_exchange_weak(current, sum)) {
        sums[i] = sum;
        break;
      }
    }
  }
  // Peaks are raised only after every account accepted, so a refused reservation leaves no peak
  // behind; each peak only moves up.
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::atomic<std::uint64_t>& peak = peak_of(*list[i]);
    std::uint64_t seen = peak.load();
    while (seen < sums[i] && !peak.compare_exchange_weak(seen, sums[i])) {}
  }
  return ResourceReservation(std::move(accounts), amount, kind);
}

ResourceReservation& ResourceReservation::operator=(ResourceReservation&& o) noexcept {
  if (this != &o) {
    release();
    accounts_ = std::move(o.accounts_);
    amount_ = o.amount_;
    kind_ = o.kind_;
    // The moved-from reservation is emptied so its destructor gives nothing back twice.
    o.accounts_.reset();
    o.amount_ = 0;
  }
  return *this;
}

void ResourceReservation::release() noexcept {
  if (!accounts_) return;
  for (const auto& account : *accounts_) {
    if (kind_ == ResourceKind::Memory) {
      account->memory_used_.fetch_sub(amount_);
    } else {
      account->temp_used_.fetch_sub(amount_);
    }
  }
  accounts_.reset();
  amount_ = 0;
}

void ResourceReservation::absorb(ResourceReservation&& more) {
  if (!more.accounts_) return;
  if (!accounts_) {
    *this = std::move(more);
    return;
  }
  // Merging needs the same list object and kind, since release subtracts one amount from one list.
  if (more.accounts_ != accounts_ || more.kind_ != kind_) internal_fault("absorbed reservation on other accounts");
  amount_ += more.amount_;
  more.accounts_.reset();
  more.amount_ = 0;
}

void ResourceReservation::shrink_to(std::uint64_t amount) noexcept {
  if (!accounts_ || amount >= amount_) return;
  const std::uint64_t back = amount_ - amount;
  for (const auto& account : *accounts_) {
    if (kind_ == ResourceKind::Memory) {
      account->memory_used_.fetch_sub(back);
    } else {
      account->temp_used_.fetch_sub(back);
    }
  }
  amount_ = amount;
}

// ---------------------------------------------------------------------------
// Chunked growth

void ChunkedReservation::grow(std::uint64_t n, ResourceKind kind, std::uint64_t limit, const char* name) {
  std::uint64_t total = 0;
  // An overflowing total throws before used_ changes.
  if (__builtin_add_overflow(used_, n, &total)) throw EngineError::resource_limit(name, n, used_, limit);
  used_ = total;
  while (reserved_ < used_) {
    const std::uint64_t room = reserved_ >= limit ? 0 : limit - reserved_;
    // A chunk is at least 1 MiB or the whole shortfall, capped by the room left; e.g. limit 3 MiB,
    // reserved 2.5 MiB, shortfall 0.1 MiB gives a 0.5 MiB chunk.
    const std::uint64_t chunk = std::min(room, std::max(used_ - reserved_, kChunkBytes));
    // With reserved_ already at the limit and used_ still above it, the growth is refused.
    if (chunk == 0) throw EngineError::resource_limit(name, n, reserved_, limit);
    reservations_.push_back(reserve_resource(chain_.accounts, chunk, kind));
    reserved_ += chunk;
  }
}

void ChunkedReservation::reserve_temp_storage_chunked(std::uint64_t n) {
  grow(n, ResourceKind::TemporaryStorage, chain_.limits.max_temp_bytes, resource_names::kTemporaryStorage);
}

void ChunkedReservation::reserve_diff_partition_memory(std::uint64_t n) {
  grow(n, ResourceKind::Memory, chain_.limits.max_memory_bytes, resource_names::kDiffPartitionMemory);
}

}  // namespace cw
