/*
 * Reads one value with a TextReader, then calls finish() on the rest of the text.
 */
#include "json/parse.h"

#include "json/text_reader.h"

namespace cw::json {

Value parse(std::string_view text, RepeatedNames repeated) {
  TextReader reader(text, repeated);
  Value v = reader.read_value();
  reader.finish();
  return v;
}

}  // namespace cw::json
