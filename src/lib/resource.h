// Memory and temporary-storage accounts. A call creates one root account
// from its ResourceLimits; parts of the work hang child accounts below it.
// A reservation is charged to every account of its chain, root first, or to
// none, under the root's lock; destroying it gives the amount back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/error.h"

namespace cw {

struct ResourceLimits {
  std::uint64_t max_memory_bytes = 0;
  std::uint64_t max_temp_bytes = 0;
  std::uint64_t max_output_records = 0;
  std::uint64_t max_samples = 0;
  bool operator==(const ResourceLimits&) const = default;
};

// The limits of a data call whose caller names none of its own: the
// defaults of the module's functions, and the output and sample limits that
// the analyses and the benchmark check always run under.
inline constexpr std::uint64_t kDefaultMaxMemoryBytes = std::uint64_t{512} << 20;  // 512 MiB
inline constexpr std::uint64_t kDefaultMaxTempBytes = std::uint64_t{4} << 30;      // 4 GiB
inline constexpr std::uint64_t kDefaultMaxOutputRecords = 100000;
inline constexpr std::uint64_t kDefaultMaxSamples = 100;

// The names a refused resource carries (EngineError::ResourceLimit, the
// exception's `resource`), one constant each.
namespace resource_names {
inline constexpr const char* kMemory = "memory";
inline constexpr const char* kTemporaryStorage = "temporary storage";
inline constexpr const char* kDiffPartitionMemory = "diff partition memory";
inline constexpr const char* kDiffOutputRecords = "diff output records";
inline constexpr const char* kDiffPartitionRecordBytes = "diff partition record bytes";
inline constexpr const char* kExactValuesWithoutSpill = "exact_state_values_without_spill";
inline constexpr const char* kExactArena = "exact_state_arena";
inline constexpr const char* kSingleExactValue = "single exact value";
inline constexpr const char* kAll[] = {kMemory,
                                       kTemporaryStorage,
                                       kDiffPartitionMemory,
                                       kDiffOutputRecords,
                                       kDiffPartitionRecordBytes,
                                       kExactValuesWithoutSpill,
                                       kExactArena,
                                       kSingleExactValue};
}  // namespace resource_names

enum class ResourceKind : std::uint8_t { Memory = 0, TemporaryStorage = 1 };

class ResourceReservation;

class ResourceAccount {
 public:
  ResourceAccount(std::uint64_t memory_limit, std::uint64_t temp_limit)
      : memory_limit_(memory_limit), temp_limit_(temp_limit) {}
  std::uint64_t memory_limit() const { return memory_limit_; }
  std::uint64_t temp_limit() const { return temp_limit_; }
  std::uint64_t memory_used() const { return memory_used_.load(); }
  std::uint64_t memory_peak() const { return memory_peak_.load(); }
  std::uint64_t temp_used() const { return temp_used_.load(); }
  std::uint64_t temp_peak() const { return temp_peak_.load(); }

 private:
  friend class ResourceReservation;
  friend ResourceReservation reserve_resource(std::shared_ptr<const std::vector<std::shared_ptr<ResourceAccount>>>,
                                              std::uint64_t, ResourceKind);
  const std::uint64_t memory_limit_;
  const std::uint64_t temp_limit_;
  std::atomic<std::uint64_t> memory_used_{0}, memory_peak_{0}, temp_used_{0}, temp_peak_{0};
  std::mutex lock_;  // only a root's lock is ever taken
};

using AccountList = std::shared_ptr<const std::vector<std::shared_ptr<ResourceAccount>>>;

struct AccountChain {
  AccountList accounts;   // root first, leaf last, never empty
  ResourceLimits limits;  // a copy of the root's limits
  const ResourceAccount& leaf() const { return *accounts->back(); }
};

AccountChain new_root_account(const ResourceLimits& limits);
AccountChain new_child_account(const AccountChain& parent, std::uint64_t memory_limit, std::uint64_t temp_limit);

// The memory a reservation on the chain could still be granted now: the
// least room left under the limit of any of its accounts.
std::uint64_t memory_room(const AccountChain& chain);

class ResourceReservation {
 public:
  ResourceReservation() = default;
  ResourceReservation(AccountList accounts, std::uint64_t amount, ResourceKind kind)
      : accounts_(std::move(accounts)), amount_(amount), kind_(kind) {}
  ResourceReservation(ResourceReservation&& o) noexcept { *this = std::move(o); }
  ResourceReservation& operator=(ResourceReservation&& o) noexcept;
  ResourceReservation(const ResourceReservation&) = delete;
  ResourceReservation& operator=(const ResourceReservation&) = delete;
  ~ResourceReservation() { release(); }
  std::uint64_t amount() const { return amount_; }
  ResourceKind kind() const { return kind_; }
  void release() noexcept;
  // Takes over `more`, a reservation of the same kind on the same accounts
  // (an empty one is fine), so that one reservation holds both amounts.
  void absorb(ResourceReservation&& more);
  // Gives back all but `amount` of what is held (nothing when it holds no
  // more than that).
  void shrink_to(std::uint64_t amount) noexcept;

 private:
  AccountList accounts_;
  std::uint64_t amount_ = 0;
  ResourceKind kind_ = ResourceKind::Memory;
};

// All or nothing; throws EngineError::ResourceLimit.
ResourceReservation reserve_resource(AccountList accounts, std::uint64_t amount, ResourceKind kind);

// Growth tracker for something that only grows; reserves ahead in chunks of
// at least 1 MiB under the limit of its chain's ResourceLimits.
class ChunkedReservation {
 public:
  explicit ChunkedReservation(AccountChain chain) : chain_(std::move(chain)) {}
  void reserve_temp_storage_chunked(std::uint64_t n);
  void reserve_diff_partition_memory(std::uint64_t n);
  std::uint64_t reserved() const { return reserved_; }
  std::uint64_t used() const { return used_; }

 private:
  void grow(std::uint64_t n, ResourceKind kind, std::uint64_t limit, const char* name);
  AccountChain chain_;
  std::vector<ResourceReservation> reservations_;
  std::uint64_t reserved_ = 0;
  std::uint64_t used_ = 0;
};

}  // namespace cw
