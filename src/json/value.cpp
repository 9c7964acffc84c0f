/*
 * Looks up, edits and compares Value's object members, each lookup a binary search over members
 * kept in ascending byte order of their names; also formats floats as number text.
 */
#include "json/value.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "lib/text.h"

namespace cw::json {

namespace {
// First member whose name is not below `name` (Object or const Object).
template <class Members>
auto lower(Members& members, std::string_view name) {
  // Needs members sorted as set keeps them; the comparison is by bytes, so "B" sorts before "a".
  return std::lower_bound(members.begin(), members.end(), name,
                          [](const Member& m, std::string_view n) { return std::string_view(m.name) < n; });
}
}  // namespace

Value Value::float64(double x) {
  // NaN and infinities have no JSON number text, so they become null.
  if (!std::isfinite(x)) return null();
  return number(text::format_f64_shortest(x));
}

const Value* Value::find(std::string_view name) const {
  auto it = lower(members_, name);
  return (it != members_.end() && it->name == name) ? &it->value : nullptr;
}

Value* Value::find(std::string_view name) { return const_cast<Value*>(std::as_const(*this).find(name)); }

void Value::set(std::string name, Value value) {
  auto it = lower(members_, name);
  if (it != members_.end() && it->name == name) {
    it->value = std::move(value);
  } else {
    // Inserting at the lower bound keeps the order, so no name is held twice.
    members_.insert(it, Member{std::move(name), std::move(value)});
  }
}

bool Value::erase(std::string_view name) {
  auto it = lower(members_, name);
  if (it != members_.end() && it->name == name) {
    members_.erase(it);
    return true;
  }
  return false;
}

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return bool_ == o.bool_;
    case Kind::Number:
    // Numbers compare by their text, so 1 and 1.0 are unequal.
    case Kind::String: return text_ == o.text_;
    case Kind::Array: return items_ == o.items_;
    case Kind::Object: return members_ == o.members_;
  }
  return false;
}

}  // namespace cw::json
