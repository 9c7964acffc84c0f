/*
 * Runs the keyed diff on both moved-in readers and returns its summary as a JSON value.
 */
#include "api/diff.h"

#include <utility>

namespace cw::api {

json::Value diff(RecordBatchReaderPtr before, RecordBatchReaderPtr after, std::vector<std::string> keys,
                 const DiffOptions& options) {
  return diff_summary_to_value(run_diff(std::move(before), std::move(after), std::move(keys), options));
}

}  // namespace cw::api
