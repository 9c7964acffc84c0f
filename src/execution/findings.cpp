/*
 * Implements the collector's push, hand-off of a refused charge, and finish. Each push is counted
 * first and kept only under the retention limit. With an account, a kept finding is charged for
 * its string bytes, plus the new list slots whenever the list reaches its charged capacity. A
 * refused charge is parked as the pending error rather than thrown. finish moves out the counts
 * and findings and resets every field, releasing all reservations.
 */
#include "execution/findings.h"

namespace cw {

FindingsCollector::FindingsCollector(std::size_t compiled_columns, std::uint64_t retention_limit,
                                     std::optional<AccountChain> account)
    : evaluated_columns_(compiled_columns, 0), retention_limit_(retention_limit), account_(std::move(account)) {}

void FindingsCollector::push_finding(Finding finding) {
  // Counting comes first, so the total also covers findings dropped by the limit or by a refused
  // charge.
  count_only();
  if (findings_.size() >= retention_limit_) return;
  if (!account_) {
    findings_.push_back(std::move(finding));
    return;
  }
  // Once a charge has been refused, later findings are still counted but never charged or kept.
  if (pending_error_) return;
  std::uint64_t charge = saturating_add(finding.column.size(), finding.message.size());
  std::size_t new_capacity = accounted_capacity_;
  if (findings_.size() == accounted_capacity_) {
    if (accounted_capacity_ == 0) {
      charge = saturating_add(charge, 4 * kFindingSlotBytes);
      new_capacity = 4;
    } else {
      // Growth doubles the list, so it charges one slot per retained finding: at 4 kept that is 4
      // * 80 = 320 bytes for capacity 8. A wrapped product charges UINT64_MAX instead.
      const std::uint64_t growth = static_cast<std::uint64_t>(findings_.size()) * kFindingSlotBytes;
      charge = saturating_add(charge, growth / kFindingSlotBytes == findings_.size() ? growth : UINT64_MAX);
      new_capacity = accounted_capacity_ * 2;
    }
  }
  try {
    reservations_.push_back(reserve_resource(account_->accounts, charge, ResourceKind::Memory));
  } catch (EngineError& e) {
    pending_error_ = std::move(e);
    return;
  }
  // The vector is reserved only after the charge succeeds, so its capacity never runs ahead of
  // what was charged.
  if (new_capacity != accounted_capacity_) {
    findings_.reserve(new_capacity);
    accounted_capacity_ = new_capacity;
  }
  findings_.push_back(std::move(finding));
}

std::optional<EngineError> FindingsCollector::take_pending_error() {
  std::optional<EngineError> out = std::move(pending_error_);
  pending_error_.reset();
  return out;
}

CollectedFindings FindingsCollector::finish() {
  CollectedFindings out;
  out.total = total_;
  // With 3 kept of 10 counted, truncated is true.
  out.truncated = findings_.size() < total_;
  out.findings = std::move(findings_);
  out.evaluated_columns = std::move(evaluated_columns_);
  account_.reset();
  reservations_.clear();
  pending_error_.reset();
  findings_.clear();
  accounted_capacity_ = 0;
  total_ = 0;
  return out;
}

}  // namespace cw
