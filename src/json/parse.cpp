#include "json/parse.h"

#include "json/text_reader.h"

namespace cw::json {

Value parse(std::string_view text) {
  TextReader reader(text);
  Value v = reader.read_value();
  reader.finish();
  return v;
}

}  // namespace cw::json
