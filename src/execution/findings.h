// The findings sink of a run: every violation is counted, the first ones up
// to the retention limit are kept, and the memory of the kept ones is
// charged to the run's accounts. A refused charge stops retention and waits
// in the collector until the run takes it and fails with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/resource.h"
#include "lib/error.h"
#include "lib/saturating.h"

namespace cw {

struct Finding {
  std::string_view rule;  // a fixed text of the producer
  std::string column;     // column name, "$row" or "$dataset"
  std::optional<std::uint64_t> row;
  std::string message;
};

struct CollectedFindings {
  std::vector<Finding> findings;
  std::vector<std::uint64_t> evaluated_columns;
  std::uint64_t total = 0;
  bool truncated = false;
};

class FindingsCollector {
 public:
  // Accounted size of one slot of the findings list.
  static constexpr std::uint64_t kFindingSlotBytes = 80;

  FindingsCollector(std::size_t compiled_columns, std::uint64_t retention_limit, std::optional<AccountChain> account);

  // Counts the finding and keeps it while there is room.
  void push_finding(Finding finding);
  // A producer that sees the collector full counts without building a
  // finding; the same as a push that is not retained.
  void count_only() { total_ = total_ == UINT64_MAX ? total_ : total_ + 1; }
  // Counts n findings that are not retained, saturating.
  void count_many(std::uint64_t n) { total_ = total_ + n < total_ ? UINT64_MAX : total_ + n; }
  bool full() const { return findings_.size() >= retention_limit_; }
  // Builds and pushes a finding only when it would be retained.
  template <typename MakeMessage>
  void report(std::string_view rule, std::string_view column, std::optional<std::uint64_t> row,
              MakeMessage&& make_message) {
    if (full()) {
      count_only();
      return;
    }
    push_finding(Finding{rule, std::string(column), row, std::string(make_message())});
  }

  // The refused reservation, if one is waiting; throws nothing.
  std::optional<EngineError> take_pending_error();
  // Throws the waiting error, if any.
  void raise_pending_error() {
    if (pending_error_) {
      EngineError e = std::move(*pending_error_);
      pending_error_.reset();
      throw e;
    }
  }

  std::vector<std::uint64_t>& evaluated_columns() { return evaluated_columns_; }
  std::uint64_t total() const { return total_; }
  std::uint64_t retention_limit() const { return retention_limit_; }
  std::size_t retained() const { return findings_.size(); }
  const std::vector<Finding>& findings() const { return findings_; }

  // Consumes the collector: releases its reservations and drops a pending
  // error that was never taken.
  CollectedFindings finish();

 private:
  std::vector<Finding> findings_;
  std::size_t accounted_capacity_ = 0;  // slots charged for the findings list
  std::vector<std::uint64_t> evaluated_columns_;
  std::vector<ResourceReservation> reservations_;
  std::optional<EngineError> pending_error_;
  std::uint64_t total_ = 0;
  std::uint64_t retention_limit_ = 0;
  std::optional<AccountChain> account_;
};

}  // namespace cw
