/*
 * Provides the lazily built process-wide registry, a test reset under the registration lock, and
 * the text form: strings without quotes, other values as compact JSON.
 */
#include "model/json_converter_registry.h"

namespace veltra {

JsonConverterRegistry& JsonConverterRegistry::instance() {
  static JsonConverterRegistry registry;
  return registry;
}

void JsonConverterRegistry::clearForTesting() {
  std::lock_guard lock(mutex_);
  converters_.clear();
}

std::string JsonConverterRegistry::textForm(const Json& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return value.dump();
}

}  // namespace veltra
