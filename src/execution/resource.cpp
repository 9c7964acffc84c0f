/*
 * Reads and writes the four resource limits in JSON form and accounts memory and temporary storage
 * against chains of nested accounts. A chain is a shared list running from the root account to the
 * newest child. reserve_resource raises the counter of every account in that list under the root's
 * lock, undoing the ones already raised if any limit would be passed. It returns a reservation
 * whose release lowers them all again. ChunkedReservation keeps a running total of what was asked
 * and reserves from the chain only when that total passes what it already holds, in chunks of at
 * least kChunkBytes.
 */
#include "execution/resource.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "json/read.h"
#include "json/text_reader.h"

namespace cw {
namespace {

// Smallest chunk that grow reserves at once; the last chunk can be smaller so that it ends exactly
// at the limit.
constexpr std::uint64_t kChunkBytes = 1048576;

// Field order: index i names fields[i], and limits_of builds ResourceLimits from the fields in
// this same order.
constexpr std::array<std::string_view, 4> kLimitNames = {"max_memory_bytes", "max_temp_bytes",
                                                         "max_output_records", "max_samples"};
constexpr std::string_view kLimitsStruct = "struct ResourceLimits";
constexpr std::string_view kLimitsArrayLength = "struct ResourceLimits with 4 elements";

// The fourth limit, max_samples, is read under the expected type name "usize"; the other three are
// read as "u64".
std::string_view limit_expected(std::size_t index) { return index == 3 ? "usize" : "u64"; }

// Linear search over the four names; any other name gives nullopt, which the text reader turns
// into an unknown-field error.
std::optional<std::size_t> limit_index(std::string_view name) {
  for (std::size_t i = 0; i < kLimitNames.size(); ++i)
    if (kLimitNames[i] == name) return i;
  return std::nullopt;
}

// Relies on ResourceLimits' members being declared in the order of kLimitNames.
ResourceLimits limits_of(const std::array<std::uint64_t, 4>& f) { return ResourceLimits{f[0], f[1], f[2], f[3]}; }

// Any kind other than Memory is named temporary storage.
const char* kind_name(ResourceKind kind) {
  return kind == ResourceKind::Memory ? "memory" : "temporary storage";
}

}  // namespace

// ---------------------------------------------------------------------------
// JSON form

void resource_limits_to_value(json::Value& object, const ResourceLimits& limits) {
  if (!object.is_object()) internal_fault("resource limits written into a value that is not an object");
  json::Value r = json::Value::object();
  r.set("max_memory_bytes", json::Value::number(limits.max_memory_bytes));
  r.set("max_temp_bytes", json::Value::number(limits.max_temp_bytes));
  r.set("max_output_records", json::Value::number(limits.max_output_records));
  r.set("max_samples", json::Value::number(limits.max_samples));
  object.set("resources", std::move(r));
}

// All four members are required; each Field's callback stores its value into fields by index, so
// the struct is built only once read_record has returned.
ResourceLimits resource_limits_from_value(const json::Value& value) {
  std::array<std::uint64_t, 4> fields{};
  auto field = [&](std::size_t i) {
    return json::Field{kLimitNames[i], json::Presence::Required,
                       [&fields, i](const json::Value& v) { fields[i] = json::read_u64(v, limit_expected(i)); }};
  };
  json::read_record(value, "ResourceLimits", {field(0), field(1), field(2), field(3)});
  return limits_of(fields);
}

// Accepts an object with the four members in any order, or an array of exactly four numbers in
// field order. In an object, an unknown name, a repeated name or a missing name fails at the
// reader's position.
ResourceLimits resource_limits_from_json_text(json::TextReader& reader) {
  std::array<std::uint64_t, 4> fields{};
  switch (reader.peek()) {
    case json::TextReader::Token::Object: {
      reader.begin_object();
      std::array<bool, 4> seen{};
      std::string name;
      while (reader.next_member(name)) {
        auto index = limit_index(name);
        if (!index) reader.fail_here(json::unknown_field(name, kLimitNames));
        if (seen[*index]) reader.fail_here(json::duplicate_field(kLimitNames[*index]));
        fields[*index] = reader.read_u64(limit_expected(*index));
        seen[*index] = true;
      }
      // The missing check runs only after all members are read, so the first missing name in field
      // order is the one reported.
      for (std::size_t i = 0; i < seen.size(); ++i)
        if (!seen[i]) reader.fail_here(json::missing_field(kLimitNames[i]));
      return limits_of(fields);
    }
    case json::TextReader::Token::Array: {
      reader.begin_array();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // Too short an array fails at the first absent element: [1,2] fails with invalid_length(2,
        // ...).
        if (!reader.next_element()) reader.fail_here(json::invalid_length(i, kLimitsArrayLength));
        fields[i] = reader.read_u64(limit_expected(i));
      }
      // A fifth element is text after the end of the record.
      reader.end_array();
      return limits_of(fields);
    }
    // Any other token, such as a number, string or null, fails as the wrong type for the struct.
    default: reader.fail_invalid_type(kLimitsStruct);
  }
}

// finish runs after the record, so any text after it makes the whole read fail.
ResourceLimits resource_limits_from_json_text(std::string_view text) {
  json::TextReader reader(text);
  ResourceLimits limits = resource_limits_from_json_text(reader);
  reader.finish();
  return limits;
}

// ---------------------------------------------------------------------------
// Accounts

AccountChain new_root_account(const ResourceLimits& limits) {
  // The root chain holds a single account that carries the run's own memory and temp limits.
  auto accounts = std::make_shared<std::vector<std::shared_ptr<ResourceAccount>>>();
  accounts->push_back(std::make_shared<ResourceAccount>(limits.max_memory_bytes, limits.max_temp_bytes));
  return AccountChain{std::move(accounts), limits};
}

AccountChain new_child_account(const AccountChain& parent, std::uint64_t memory_limit, std::uint64_t temp_limit) {
  // Copies the parent's list of pointers, so the accounts themselves are shared. A child's
  // reservations therefore count against every ancestor, while the parent's chain stays unchanged.
  auto accounts = std::make_shared<std::vector<std::shared_ptr<ResourceAccount>>>(*parent.accounts);
  accounts->push_back(std::make_shared<ResourceAccount>(memory_limit, temp_limit));
  return AccountChain{std::move(accounts), parent.limits};
}

// Example: root (limit 100, used 90) with child (limit 50, used 0) and amount 20. The root's sum
// of 110 exceeds 100, so the call throws before the child is touched. If the child refused
// instead, the 20 already added to the root would be subtracted back.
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
  // Chains up to eight deep keep their sums on the stack; a deeper chain uses the heap vector.
  std::array<std::uint64_t, 8> inline_sums{};
  std::vector<std::uint64_t> heap_sums;
  std::uint64_t* sums = inline_sums.data();
  if (list.size() > inline_sums.size()) {
    heap_sums.resize(list.size());
    sums = heap_sums.data();
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    ResourceAccount& account = *list[i];
    const std::uint64_t limit = memory ? account.memory_limit_ : account.temp_limit_;
    std::atomic<std::uint64_t>& used = used_of(account);
    std::uint64_t current = used.load();
    // When compare_exchange_weak fails it reloads current, so the overflow and limit test is
    // redone against the newer value.
    for (;;) {
      std::uint64_t sum = 0;
      if (__builtin_add_overflow(current, amount, &sum) || sum > limit) {
        // Lowers only accounts 0 to i-1, the ones this call has already raised; the error reports
        // the used value seen at account i.
        for (std::size_t j = 0; j < i; ++j) used_of(*list[j]).fetch_sub(amount);
        throw EngineError::resource_limit(kind_name(kind), amount, current, limit);
      }
      if (used.compare_exchange_weak(current, sum)) {
        sums[i] = sum;
        break;
      }
    }
  }
  // Peaks move only after every account has accepted, so a refused reservation never raises a
  // peak. Each loop stops once the peak is at least this call's sum.
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::atomic<std::uint64_t>& peak = peak_of(*list[i]);
    std::uint64_t seen = peak.load();
    while (seen < sums[i] && !peak.compare_exchange_weak(seen, sums[i])) {
    }
  }
  return ResourceReservation(std::move(accounts), amount, kind);
}

// Releases what this reservation holds before taking over o's. o is left without accounts, so its
// own release does nothing.
ResourceReservation& ResourceReservation::operator=(ResourceReservation&& o) noexcept {
  if (this != &o) {
    release();
    accounts_ = std::move(o.accounts_);
    amount_ = o.amount_;
    kind_ = o.kind_;
    o.accounts_.reset();
    o.amount_ = 0;
  }
  return *this;
}

// Calling it again is harmless, since accounts_ is null after the first call. Every account in the
// chain drops by the same amount, and the peaks stay as they are.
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

// ---------------------------------------------------------------------------
// Chunked growth

void ChunkedReservation::grow(std::uint64_t n, ResourceKind kind, std::uint64_t limit, const char* name) {
  // used_ is the total asked for and reserved_ the total held. Example with a 10 MiB limit: n =
  // 300 reserves a 1 MiB chunk, and later calls reserve nothing until used_ passes 1 MiB. Once
  // reserved_ reaches the limit, chunk becomes 0 and the call throws.
  std::uint64_t total = 0;
  if (__builtin_add_overflow(used_, n, &total)) throw EngineError::resource_limit(name, n, used_, limit);
  used_ = total;
  while (reserved_ < used_) {
    const std::uint64_t room = reserved_ >= limit ? 0 : limit - reserved_;
    const std::uint64_t chunk = std::min(room, std::max(used_ - reserved_, kChunkBytes));
    if (chunk == 0) throw EngineError::resource_limit(name, n, reserved_, limit);
    // Can also throw when an account in the chain has less room than this object's limit would
    // allow.
    reservations_.push_back(reserve_resource(chain_.accounts, chunk, kind));
    reserved_ += chunk;
  }
}

void ChunkedReservation::reserve_temp_storage_chunked(std::uint64_t n) {
  grow(n, ResourceKind::TemporaryStorage, chain_.limits.max_temp_bytes, "temporary storage");
}

void ChunkedReservation::reserve_diff_partition_memory(std::uint64_t n) {
  grow(n, ResourceKind::Memory, chain_.limits.max_memory_bytes, "diff partition memory");
}

}  // namespace cw
