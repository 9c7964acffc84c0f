// benchmark_check_arrow: the contract compiled outside the timer, one timed
// engine run, then {"native_elapsed_ns", "report"} (no source digest).
#include "evidence/check.h"
#include "execution/report.h"
#include "python/bodies.h"

namespace cw::py {

PyObject* body_benchmark_check_arrow(BenchmarkCheckArgs args) {
  json::Value result = without_gil([&]() -> json::Value {
    ExecutionOptions options;
    options.row_count_hint = args.row_count_hint;
    options.limits =
        ResourceLimits{args.max_memory_bytes, args.max_temp_bytes, kDefaultMaxOutputRecords, kDefaultMaxSamples};
    BenchmarkedRun run = benchmark_contract_check(std::move(args.source), args.contract_json, options);
    json::Value out = json::Value::object();
    out.set("native_elapsed_ns", json::Value::number(run.native_elapsed_ns));
    out.set("report", validation_report_to_value(run.report));
    return out;
  });
  return json_value_to_python(std::move(result));
}

}  // namespace cw::py
