// The values the add form stages for the dataset's fields, worked out from
// what each input holds, without the widgets.
#pragma once

#include <string>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

// What one field input of the form holds: its raw value (a number, a date
// text or a text) or none when the user left an empty input empty.
struct FormFieldInput {
  std::string key;
  std::string type;  // the definition's type ("str", "int", "float", "date", ...)
  Value raw;         // null: the input holds nothing
};

// The raw value converted for the field's type; when it does not convert,
// the raw text when it is not empty; else null.
Value coerce_form_value(const Value& raw, const std::string& type);

// {key: value} for every input whose value is not null, in input order.
Value collect_form_fields(const std::vector<FormFieldInput>& inputs);

}  // namespace tundrel
