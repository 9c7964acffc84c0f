// The JSON form of ResourceLimits: the "resources" member of reports and
// evidence, read back as strictly as every other record.
#pragma once

#include <string_view>

#include "json/value.h"
#include "lib/resource.h"

namespace cw {

namespace json {
class TextReader;
}

// Inserts the member "resources" with the JSON form of the limits.
void resource_limits_to_value(json::Value& object, const ResourceLimits& limits);
// Read the object or array form back; throws json::ReaderError.
ResourceLimits resource_limits_from_value(const json::Value& value);
// Read the object or array form from text, as one value inside a document
// being read (a member met twice is refused); throws json::ReaderError with
// the position in the text.
ResourceLimits resource_limits_from_json_text(json::TextReader& reader);
// The same over a whole text, which must hold nothing else.
ResourceLimits resource_limits_from_json_text(std::string_view text);

}  // namespace cw
