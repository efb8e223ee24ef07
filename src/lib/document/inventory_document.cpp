/*
 * Builds the document of a new dataset and runs the conversions on either side of its use. After a
 * load, garbled text is repaired and the structural aliases are expanded; before a write, the
 * structural names and then the legacy fields are canonicalised. The write stage turns conflicts
 * and failed results into TundrelError, so a caller that gets past it holds a converted document.
 */
#include "lib/document/inventory_document.h"

#include <iostream>

#include "lib/base/errors.h"
#include "lib/document/legacy_field_policy.h"
#include "lib/document/mojibake_repair.h"
#include "lib/document/schema_aliases.h"

namespace tundrel {

namespace {

// Joins the path with dots, starting at the given index: inventory, 0, note from index 2 gives
// "note", and an index past the end gives an empty string.
std::string dotted(const List& path, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < path.size(); ++i) {
    if (!out.empty()) out += '.';
    out += path[i].text();
  }
  return out;
}

// Where a repaired value sits, as the user would look for it.
std::string repair_warning(const Value& doc, const MojibakeRepair& repair) {
  const List& path = repair.path.as_list();
  // The path index counts from zero and the number shown from one: inventory, 4, note is reported
  // as record #5, field 'note'. Shorter paths take the plain dotted form below.
  if (path.size() >= 3 && path[0] == Value("inventory") && path[1].is_int()) {
    std::size_t index = static_cast<std::size_t>(path[1].as_int());
    const Value& record = doc.get("inventory").at(index);
    const Value& id = record.get("id");
    return "warning: repaired garbled text in record #" + std::to_string(index + 1) +
           " (id=" + (id.is_null() ? std::string("N/A") : id.text()) + ") field '" + dotted(path, 2) + "'";
  }
  std::string where = dotted(path, 0);
  return "warning: repaired garbled text in " + (where.empty() ? std::string("document") : where);
}

}  // namespace

Value default_inventory_document() {
  Value numbers = vlist({1, 2, 3, 4, 5});
  Value layout = vmap({{"rows", 9}, {"cols", 9}, {"box_count", 5}, {"box_numbers", std::move(numbers)}});
  Value meta = vmap({{"version", "1.0"}, {"box_layout", std::move(layout)}, {"custom_fields", Value::make_list()}});
  return vmap({{"meta", std::move(meta)}, {"inventory", Value::make_list()}});
}

void repair_loaded_document(Value& doc, std::vector<std::string>* warnings) {
  std::vector<MojibakeRepair> repairs;
  repair_mojibake_values_in_place(doc, &repairs);
  // The lines are built once the repairs are done, so an id named in a warning is read from the
  // repaired document.
  for (const auto& r : repairs) {
    std::string line = repair_warning(doc, r);
    if (warnings) {
      warnings->push_back(std::move(line));
    } else {
      std::cerr << line << '\n';
    }
  }
}

Value prepare_loaded_document(Value doc, std::vector<std::string>* warnings) {
  // Repairing first lets the expansion work on repaired text.
  repair_loaded_document(doc, warnings);
  expand_document_structural_aliases(doc);
  return doc;
}

void canonicalize_document_for_write(Value& doc) {
  std::vector<std::string> conflicts = canonicalize_inventory_document_in_place(doc);
  // The conflicts go into one message and one list, so a single error names them all, before the
  // legacy step begins.
  if (!conflicts.empty()) {
    std::string message;
    Value list = Value::make_list();
    for (const auto& c : conflicts) {
      if (!message.empty()) message += "; ";
      message += c;
      list.push_back(Value(c));
    }
    throw TundrelError("structural_alias_conflict", message, vmap({{"conflicts", std::move(list)}}));
  }
  Value result = canonicalize_legacy_document_in_place(doc);
  // The legacy step reports failure in its result map; its code and message become the exception
  // here.
  if (!result.get("ok").as_bool()) {
    throw TundrelError(std::string(result.get("error_code").as_string()), std::string(result.get("message").as_string()));
  }
}

Value prepare_document_for_write(const Value& doc) {
  Value out = doc;
  canonicalize_document_for_write(out);
  return out;
}

}  // namespace tundrel
