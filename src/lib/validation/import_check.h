// The strict import check: documents the program did not write itself (an
// inventory the assistant made from a spreadsheet, a hand-edited file) must
// have a complete layout, declare every field their records use and name real
// fields as display and colour keys before they become a dataset.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/validation/validation.h"
#include "lib/base/value.h"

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

}  // namespace tundrel
