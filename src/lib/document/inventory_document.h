// The inventory document as a whole: the document of a new dataset, and the
// load and write stages every reader and writer of a dataset goes through.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/value.h"
#include "lib/document/legacy_field_policy.h"  // the legacy cell-line defaults

namespace tundrel {

// meta (version, box_layout 9x9 with boxes 1-5, no custom fields) and an empty inventory.
Value default_inventory_document();

// The load stage: repairs garbled text (each repair becomes a warning line,
// appended to warnings when given, printed on standard error otherwise), then
// builds the runtime view (both names of every structural alias pair).
Value prepare_loaded_document(Value doc, std::vector<std::string>* warnings = nullptr);
// The repair half of the load stage alone, in place.
void repair_loaded_document(Value& doc, std::vector<std::string>* warnings = nullptr);

// The write stage before validation: structural canonicalisation (a conflict
// throws TundrelError "structural_alias_conflict"), then write-time legacy
// canonicalisation (its failure throws with its error code). The input is not modified.
Value prepare_document_for_write(const Value& doc);
// The same in place, for callers that own the document; on a throw the
// document may be half converted and must be discarded.
void canonicalize_document_for_write(Value& doc);

}  // namespace tundrel
