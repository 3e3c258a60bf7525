#pragma once
#include <string>

namespace kel::modules {

// Sets the error text when asked for and returns false: how the module code reports a failure.
inline bool store_failure(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

// The text for an identifier that is not a valid module identifier.
inline std::string invalid_module_id_text(const std::string& id) {
  return "недопустимый идентификатор модуля «" + id + "»";
}

}  // namespace kel::modules
