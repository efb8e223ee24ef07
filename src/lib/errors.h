// Errors raised below the Tool API. Each carries a machine code, an English
// message and optional structured details.
#pragma once

#include <stdexcept>
#include <string>

#include "lib/value.h"

namespace tundrel {

class TundrelError : public std::runtime_error {
 public:
  TundrelError(std::string code, const std::string& message, Value details = Value())
      : std::runtime_error(message), code_(std::move(code)), details_(std::move(details)) {}
  const std::string& code() const noexcept { return code_; }
  const Value& details() const noexcept { return details_; }

 private:
  std::string code_;
  Value details_;
};

// A file could not be read or written (code "io_error").
class IoError : public TundrelError {
 public:
  explicit IoError(const std::string& message, Value details = Value())
      : TundrelError("io_error", message, std::move(details)) {}
};

}  // namespace tundrel
