/*
 * Converts what the add form's inputs hold into a map of typed field values, leaving out the
 * inputs that come to null.
 */
#include "app_gui/operations/form_values.h"

#include "lib/base/helpers.h"
#include "lib/document/field_definitions.h"

namespace tundrel {

Value coerce_form_value(const Value& raw, const std::string& type) {
  if (raw.is_null()) return Value();
  try {
    return coerce_value(raw, type);
  } catch (const FieldValueError&) {
    // Only a FieldValueError ends here; other exceptions reach the caller. The text is trimmed, so
    // a value of blanks alone gives null.
    std::string text = trimmed_scalar_text(raw);
    return text.empty() ? Value() : Value(text);
  }
}

Value collect_form_fields(const std::vector<FormFieldInput>& inputs) {
  Value out = Value::make_map();
  for (const FormFieldInput& input : inputs) {
    Value value = coerce_form_value(input.raw, input.type);
    if (!value.is_null()) out.set(input.key, std::move(value));
  }
  return out;
}

}  // namespace tundrel
