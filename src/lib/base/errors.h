// Errors raised below the Tool API. Each carries a machine code, an English
// message and optional structured details.
#pragma once

#include <stdexcept>
#include <string>

#include "lib/base/value.h"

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

// A dataset path that is not a managed dataset path, or a dataset name that
// cannot be used (code default "inventory_path_error").
class InventoryPathError : public TundrelError {
 public:
  explicit InventoryPathError(const std::string& message, std::string code = "inventory_path_error",
                              Value details = Value())
      : TundrelError(std::move(code), message, std::move(details)) {}
};

// A path outside the scope a caller may read or write (dotted codes such as
// "path.escape_detected").
class PathPolicyError : public TundrelError {
 public:
  PathPolicyError(std::string code, const std::string& message, std::string resolved_path = {},
                  Value details = Value())
      : TundrelError(std::move(code), message, std::move(details)), resolved_path_(std::move(resolved_path)) {}
  const std::string& resolved_path() const noexcept { return resolved_path_; }

 private:
  std::string resolved_path_;
};

// A file that must exist does not (code "file_not_found"); carries the absolute path.
class FileNotFoundError : public TundrelError {
 public:
  explicit FileNotFoundError(const std::string& path, const std::string& message = {})
      : TundrelError("file_not_found", message.empty() ? "File not found: " + path : message,
                     vmap({{"path", path}})),
        path_(path) {}
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

}  // namespace tundrel
