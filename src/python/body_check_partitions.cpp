// check_partitions_arrow and check_partitions_with_evidence_arrow: the
// engine's partitioned checks without the GIL, then the result as a
// dictionary.
#include "evidence/check.h"
#include "execution/report.h"
#include "python/bodies.h"

namespace cw::py {

namespace {

// Moves the sources, contract text and references out of args, so args must not be used
// afterwards; of the options only limits and threads are set, and every other field keeps the
// value a default-built request gives it.
PartitionCheckRequest partition_request_of(PartitionCheckArgs&& args) {
  PartitionCheckRequest request;
  request.sources = std::move(args.sources);
  request.contract_json = std::move(args.contract_json);
  request.options.limits = args.limits;
  request.options.threads = args.threads;
  request.references = std::move(args.references);
  return request;
}

}  // namespace

PyObject* body_check_partitions_arrow(PartitionCheckArgs args) {
  std::string digest;
  json::Value report = without_gil([&]() -> json::Value {
    CheckedPartitions checked = run_partition_check(partition_request_of(std::move(args)));
    // The digest is taken out inside the GIL-free lambda and passed on with the report only after
    // the GIL is held again.
    digest = std::move(checked.contract_source_digest);
    return validation_report_to_value(checked.report);
  });
  return report_value_to_python(std::move(report), std::move(digest));
}

PyObject* body_check_partitions_with_evidence_arrow(PartitionCheckArgs args) {
  // The engine call returns the whole result value itself, so unlike body_check_partitions_arrow
  // no digest is taken out separately here.
  json::Value result =
      without_gil([&] { return run_partition_check_with_evidence(partition_request_of(std::move(args))); });
  return json_value_to_python(std::move(result));
}

}  // namespace cw::py
