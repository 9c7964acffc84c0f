// Reference datasets bound by name from a check's `references` argument.
// The engine takes the map over: row-count-delta and reference rules take
// their readers out by name, and whatever is left when the map is dropped
// is released with it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/arrow_util.h"

namespace cw {

// One converted `references` element: (binding name, stream reader).
struct NamedReader {
  std::string name;
  RecordBatchReaderPtr reader;
};
using ReferenceList = std::vector<NamedReader>;

class BoundDatasets {
 public:
  BoundDatasets() = default;
  BoundDatasets(BoundDatasets&&) noexcept = default;
  BoundDatasets& operator=(BoundDatasets&&) noexcept = default;
  BoundDatasets(const BoundDatasets&) = delete;
  BoundDatasets& operator=(const BoundDatasets&) = delete;

  bool empty() const noexcept { return readers_.empty(); }
  std::size_t size() const noexcept { return readers_.size(); }
  bool contains(std::string_view name) const { return readers_.find(name) != readers_.end(); }
  // Removes the reader bound under `name` and hands it to the caller;
  // nullptr when nothing is bound under that name.
  RecordBatchReaderPtr take(std::string_view name);
  // take(name) for the dataset rule `rule` of a family ("Reference", "Row
  // count") listed under `$.dataset_rules.<list>`; nothing bound under
  // `name` is the contract error ReferenceUnbound "<family> rule `<rule>`
  // needs a dataset bound to `<name>`".
  RecordBatchReaderPtr take_for_rule(std::string_view name, std::string_view family, std::string_view rule,
                                     std::string_view list);
  // The names still bound, ascending by their bytes.
  std::vector<std::string> names() const;

 private:
  friend BoundDatasets bind_reference_datasets(ReferenceList references);
  // std::string compares through char_traits<char>, which orders by
  // unsigned byte value: exactly the byte order the names need.
  std::map<std::string, RecordBatchReaderPtr, std::less<>> readers_;
};

// Binds the pairs in list order. Nothing is read from any stream. A name
// given twice fails with a ReferenceUnbound contract error; then no reader
// of the list survives the call.
BoundDatasets bind_reference_datasets(ReferenceList references);

}  // namespace cw
