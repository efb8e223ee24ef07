// The strict import check: documents the program did not write itself (an
// inventory the assistant made from a spreadsheet, a hand-edited file) must
// have a complete layout, declare every field their records use and name real
// fields as display and colour keys before they become a dataset; and the
// acceptance step that writes a validated candidate as a new dataset file.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/validation.h"
#include "lib/value.h"

namespace tundrel {

namespace fs = std::filesystem;

inline constexpr std::array<std::string_view, 2> DOCUMENT_ALLOWED_TOP_LEVEL_KEYS = {"inventory", "meta"};
inline constexpr std::array<std::string_view, 1> DOCUMENT_DEFAULT_FIELD_KEYS = {"note"};
inline constexpr std::array<std::string_view, 4> DOCUMENT_VALID_FIELD_TYPES = {"date", "float", "int", "str"};
inline constexpr std::size_t BOX_TAG_MAX_LENGTH = 80;
inline constexpr std::size_t MAX_UNSUPPORTED_RECORDS_LISTED = 20;

// The errors and warnings of the document mode. With skip_record_validation
// the record rules and the duplicate/conflict checks are left out (the check
// that guards changes of field definitions).
ValidationResult validate_inventory_document(const Value& document, bool skip_record_validation = false);

// Root and layout stage: top-level keys, meta and box_layout shapes, rows,
// cols, box_count, box_numbers, box_tags and indexing.
std::vector<std::string> validate_root_and_layout(const Value& document);

struct CustomFieldsContract {
  std::vector<std::string> errors;
  // {key, required, type[, options]} of each valid definition.
  Value entries = Value::make_list();
};
CustomFieldsContract validate_custom_fields_contract(const Value& meta);

// The validation service in mode "document" on a candidate file; warnings fail
// too unless fail_on_warnings is false. loaded_document: see validate_yaml_file.
Value validate_candidate_yaml(const fs::path& path, bool fail_on_warnings = true, Value* loaded_document = nullptr);

// Validates the candidate (warnings as errors) and writes that same document,
// canonicalised, as a new managed dataset file. The target must be a managed
// dataset path that does not exist yet, whatever overwrite says: an existing
// dataset is never replaced here. The file appears complete or not at all; a
// dataset directory created here is removed again when the write fails.
Value import_validated_yaml(const fs::path& candidate_path, const fs::path& target_path,
                            std::string_view mode = "create_new", bool overwrite = false);

}  // namespace tundrel
