// Accepting a candidate document as a new dataset: the strict import check
// on the candidate file, then one exclusive, atomic write of a new dataset file.
#pragma once

#include <filesystem>
#include <string_view>

#include "lib/base/value.h"
#include "lib/validation/import_check.h"

namespace tundrel {

namespace fs = std::filesystem;

class FileStore;

// The validation service in mode "document" on a candidate file; warnings fail
// too unless fail_on_warnings is false. loaded_document: see validate_yaml_file.
Value validate_candidate_yaml(FileStore& store, const fs::path& path, bool fail_on_warnings = true,
                              Value* loaded_document = nullptr);

// Validates the candidate (warnings as errors) and writes that same document,
// canonicalised, as a new managed dataset file of the store. The target must be
// a managed dataset path that does not exist yet, whatever overwrite says: an existing
// dataset is never replaced here. The file appears complete or not at all; a
// dataset directory created here is removed again when the write fails.
Value import_validated_yaml(FileStore& store, const fs::path& candidate_path, const fs::path& target_path,
                            std::string_view mode = "create_new", bool overwrite = false);

}  // namespace tundrel
