/*
 * Implements the name-keyed reader map: binding fills it in list order, rules take readers out one
 * at a time, and names() lists whatever is still bound.
 */
#include "lib/bound_datasets.h"

#include <utility>

#include "lib/error.h"

namespace cw {

RecordBatchReaderPtr BoundDatasets::take(std::string_view name) {
  auto it = readers_.find(name);
  if (it == readers_.end()) return nullptr;
  RecordBatchReaderPtr reader = std::move(it->second);
  readers_.erase(it);
  return reader;
}

RecordBatchReaderPtr BoundDatasets::take_for_rule(std::string_view name, std::string_view family, std::string_view rule,
                                                  std::string_view list) {
  // A missing name builds the message and its JSON path; for list `x` and rule `r` the path is
  // `$.dataset_rules.x[r]`.
  RecordBatchReaderPtr reader = take(name);
  if (!reader) {
    std::string message;
    message.append(family).append(" rule `").append(rule).append("` needs a dataset bound to `").append(name) += '`';
    std::string path = "$.dataset_rules.";
    path.append(list).append("[").append(rule) += ']';
    throw EngineError::contract(ErrorCode::ReferenceUnbound, std::move(message), std::move(path));
  }
  return reader;
}

std::vector<std::string> BoundDatasets::names() const {
  std::vector<std::string> out;
  out.reserve(readers_.size());
  // The map orders its keys by bytes, so the names come out ascending.
  for (const auto& entry : readers_) out.push_back(entry.first);
  return out;
}

BoundDatasets bind_reference_datasets(ReferenceList references) {
  BoundDatasets bound;
  for (std::size_t i = 0; i < references.size(); ++i) {
    NamedReader& pair = references[i];
    // try_emplace adds an empty entry for a new name and leaves an existing one where it is, so
    // `inserted` alone tells a duplicate apart.
    auto [it, inserted] = bound.readers_.try_emplace(pair.name);
    // The later reader takes the earlier one's place; the earlier one is
    // released here and now.
    it->second = std::move(pair.reader);
    if (!inserted) {
      std::string message = "Reference dataset `" + pair.name + "` was bound more than once";
      // Release the pairs not yet bound in list order, then the map.
      for (std::size_t j = i + 1; j < references.size(); ++j) references[j].reader.reset();
      bound.readers_.clear();
      throw EngineError::contract(ErrorCode::ReferenceUnbound, std::move(message));
    }
  }
  return bound;
}

}  // namespace cw
