#pragma once

// The process-wide table from model type to the function that decodes it from JSON.

#include "model/json_read.h"

#include <any>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace veltra {

class JsonConverterRegistry {
 public:
  static JsonConverterRegistry& instance();

  // Stores the decoder of T; a later registration of T replaces the earlier one.
  // The stored converter decodes JSON objects and fails with JsonTypeError on any other value.
  template <typename T>
  void registerConverter(std::function<T(const Json&)> decode) {
    auto converter = [decode = std::move(decode)](const Json& value) -> std::any {
      if (!value.is_object()) {
        throw JsonTypeError(std::string("expected an object for a model, found ") + value.type_name());
      }
      return decode(value);
    };
    std::lock_guard lock(mutex_);
    converters_[std::type_index(typeid(T))] = std::move(converter);
  }

  template <typename T>
  bool has() const {
    std::lock_guard lock(mutex_);
    return converters_.count(std::type_index(typeid(T))) != 0;
  }

  // Converts a decoded value (nullptr or null: absent) to T: texts take the value's text form,
  // registered models their converter, anything else must already be a T (JsonTypeError otherwise).
  template <typename T>
  std::optional<T> convert(const Json* value) const {
    if (value == nullptr || value->is_null()) {
      return std::nullopt;
    }
    if constexpr (std::is_same_v<T, std::string>) {
      return textForm(*value);
    } else if constexpr (std::is_same_v<T, Json>) {
      return *value;
    } else {
      std::function<std::any(const Json&)> converter;
      {
        std::lock_guard lock(mutex_);
        if (auto it = converters_.find(std::type_index(typeid(T))); it != converters_.end()) {
          converter = it->second;
        }
      }
      if (converter) {
        return std::any_cast<T>(converter(*value));
      }
      return plainValue<T>(*value);
    }
  }
  template <typename T>
  std::optional<T> convert(const Json& value) const {
    return convert<T>(&value);
  }

  // Tests: forget every registration.
  void clearForTesting();

 private:
  static std::string textForm(const Json& value);

  template <typename T>
  static T plainValue(const Json& value) {
    if constexpr (std::is_same_v<T, bool>) {
      return jsonio::readBool(value, "data");
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      if (!value.is_number_integer()) {
        throw JsonTypeError(std::string("expected an integer, found ") + value.type_name());
      }
      return jsonio::readInt(value, "data");
    } else if constexpr (std::is_same_v<T, double>) {
      return jsonio::readReal(value, "data");
    } else if constexpr (jsonio::JsonRecord<T>) {
      throw JsonTypeError(std::string("no converter registered for this model; found ") + value.type_name());
    } else {
      static_assert(sizeof(T) == 0, "no converter for this type");
    }
  }

  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::function<std::any(const Json&)>> converters_;
};

}  // namespace veltra
