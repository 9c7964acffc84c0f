// The record writers take the same calls as the canonical writer: one
// record written through all three gives compact text in the order it was
// written, the value that text parses to, and the canonical bytes of that
// value.
#include <gtest/gtest.h>

#include <string>

#include "json/canonical.h"
#include "json/parse.h"
#include "json/record_writers.h"
#include "lib/digest.h"
#include "lib/resource.h"

namespace {

// The same calls run against each writer type, so every writer must offer all of these members. In
// the expected text, object_member opens the object named "inner" and the callback fills it.
template <class Writer>
void write_record(Writer& w) {
  // Only the first and last bytes are nonzero, so the expected text below is "[7", thirty ",0"
  // pieces and ",255]".
  cw::Digest32 digest{};
  digest[0] = 7;
  digest[31] = 255;
  w.begin_object();
  w.string_member("z", "a \"quoted\"\n text");
  w.u64_member("big", 18446744073709551615ull);
  w.object_member("inner", [&] {
    w.bool_member("yes", true);
    // This is the low-level form: member gives the name, one write call gives the value, and
    // end_value follows, as it also does after the list's end_array.
    w.member("none");
    w.write_null();
    w.end_value();
  });
  w.digest32_member("digest", digest);
  w.member("list");
  w.begin_array();
  w.write_u64(1);
  w.begin_object();
  w.string_member("k", "v");
  w.end_object();
  w.begin_array();
  w.end_array();
  w.write_string("s");
  w.end_array();
  w.end_value();
  // The four limits appear in the expected text as 1, 2, 3 and 4 under max_memory_bytes,
  // max_temp_bytes, max_output_records and max_samples.
  w.limits_member("resources", cw::ResourceLimits{1, 2, 3, 4});
  // The source text has b before a, yet the expected compact text writes a first, so the parsed
  // value comes out ordered by key.
  w.value_member("value", cw::json::parse(R"({"b":[1,{"c":null}],"a":"x"})"));
  w.end_object();
}

TEST(RecordWriters, OneRecordThroughEveryWriter) {
  cw::json::CompactJsonWriter compact;
  write_record(compact);
  const std::string text = compact.take();
  std::string digest_text = "[7";
  for (int i = 1; i < 31; ++i) digest_text += ",0";
  digest_text += ",255]";
  EXPECT_EQ(text, R"({"z":"a \"quoted\"\n text","big":18446744073709551615,"inner":{"yes":true,"none":null},)"
                  R"("digest":)" +
                      digest_text +
                      R"(,"list":[1,{"k":"v"},[],"s"],)"
                      R"("resources":{"max_memory_bytes":1,"max_temp_bytes":2,"max_output_records":3,"max_samples":4},)"
                      R"("value":{"a":"x","b":[1,{"c":null}]}})");

  // The built value must equal the value the compact text parses to.
  cw::json::ValueWriter value;
  write_record(value);
  const cw::json::Value written = value.take();
  EXPECT_EQ(written, cw::json::parse(text));

  cw::CanonicalJsonWriter canonical;
  write_record(canonical);
  // Streaming the calls canonically must give the same bytes as canonicalising the built value.
  EXPECT_EQ(canonical.take(), cw::canonical_json_bytes(written));
}

// A document may be a single scalar with no enclosing container.
TEST(RecordWriters, ScalarDocuments) {
  cw::json::CompactJsonWriter compact;
  compact.write_string("only");
  EXPECT_EQ(compact.take(), R"("only")");
  cw::json::ValueWriter value;
  value.write_u64(5);
  EXPECT_EQ(value.take(), cw::json::Value::number(std::uint64_t{5}));
}

}  // namespace
