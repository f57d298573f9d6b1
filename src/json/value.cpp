// Member lookup on generic JSON values.
#include "json/value.hpp"

namespace kestrane {

const JsonValue* JsonValue::find(std::string_view key) const {
  const JsonObject* object = as_object();
  if (object == nullptr) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

}  // namespace kestrane
