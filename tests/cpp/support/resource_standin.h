// Minimal accounts for the distinct tests until the engine's own
// implementation of execution/resource.h is available on this branch.
// Include from exactly one translation unit per test executable.
#pragma once

#include "execution/resource.h"

namespace cw {

// Builds a chain of one account whose caps are the overall memory and temporary-storage limits,
// and keeps those limits with the chain for its children.
AccountChain new_root_account(const ResourceLimits& limits) {
  auto list = std::make_shared<std::vector<std::shared_ptr<ResourceAccount>>>();
  list->push_back(std::make_shared<ResourceAccount>(limits.max_memory_bytes, limits.max_temp_bytes));
  return AccountChain{std::move(list), limits};
}

AccountChain new_child_account(const AccountChain& parent, std::uint64_t memory_limit, std::uint64_t temp_limit) {
  // Copies the parent's account pointers and appends a new account, so the child chain shares
  // every ancestor account and a reservation through it counts against each of them.
  auto list = std::make_shared<std::vector<std::shared_ptr<ResourceAccount>>>(*parent.accounts);
  list->push_back(std::make_shared<ResourceAccount>(memory_limit, temp_limit));
  return AccountChain{std::move(list), parent.limits};
}

// Gives back whatever this reservation held, then takes over o's and zeroes o so that o's later
// release changes nothing.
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

void ResourceReservation::release() noexcept {
  if (accounts_ && amount_ != 0) {
    // Locks only the first account's mutex; chains are built by copying the root first, so every
    // chain from one root shares that mutex.
    std::lock_guard<std::mutex> guard(accounts_->front()->lock_);
    for (auto& a : *accounts_) {
      auto& used = kind_ == ResourceKind::Memory ? a->memory_used_ : a->temp_used_;
      used.store(used.load() - amount_);
    }
  }
  accounts_.reset();
  amount_ = 0;
}

ResourceReservation reserve_resource(AccountList accounts, std::uint64_t amount, ResourceKind kind) {
  // A zero amount changes no counts and needs no lock.
  if (amount == 0) return ResourceReservation(std::move(accounts), 0, kind);
  std::lock_guard<std::mutex> guard(accounts->front()->lock_);
  const bool mem = kind == ResourceKind::Memory;
  for (std::size_t i = 0; i < accounts->size(); ++i) {
    ResourceAccount& a = *(*accounts)[i];
    std::uint64_t used = mem ? a.memory_used_.load() : a.temp_used_.load();
    std::uint64_t limit = mem ? a.memory_limit_ : a.temp_limit_;
    std::uint64_t next;
    // Fails when the sum wraps or passes this account's limit, e.g. used 90 plus amount 20 gives
    // 110, which fails against a limit of 100.
    if (__builtin_add_overflow(used, amount, &next) || next > limit) {
      // Takes back the amount from the accounts before i that already accepted it, so a refused
      // reservation leaves every count as it was.
      for (std::size_t j = 0; j < i; ++j) {
        ResourceAccount& b = *(*accounts)[j];
        auto& u = mem ? b.memory_used_ : b.temp_used_;
        u.store(u.load() - amount);
      }
      throw EngineError::resource_limit(mem ? "memory" : "temporary storage", amount, used, limit);
    }
    (mem ? a.memory_used_ : a.temp_used_).store(next);
  }
  // Peaks are raised only after every account has accepted the amount.
  for (auto& a : *accounts) {
    auto& used = mem ? a->memory_used_ : a->temp_used_;
    auto& peak = mem ? a->memory_peak_ : a->temp_peak_;
    if (used.load() > peak.load()) peak.store(used.load());
  }
  return ResourceReservation(std::move(accounts), amount, kind);
}

}  // namespace cw
