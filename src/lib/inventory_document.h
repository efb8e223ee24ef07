// The inventory document as a whole: the legacy cell-line defaults, the
// document of a new dataset, and the load and write stages every reader and
// writer of a dataset goes through.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "lib/value.h"

namespace tundrel {

inline constexpr std::string_view DEFAULT_UNKNOWN_CELL_LINE = "Unknown";

inline constexpr std::array<std::string_view, 26> DEFAULT_CELL_LINE_OPTIONS = {
    "Unknown", "K562",   "HeLa",  "NCCIT", "HEK293T", "HCT116",    "U2OS",   "A549",  "MCF7",
    "HepG2",   "Huh7",   "SW480", "SW620", "HT29",    "DLD1",      "RKO",    "PC3",   "DU145",
    "LNCaP",   "A375",   "SK-MEL-28", "Jurkat", "Raji", "THP-1", "MDA-MB-231", "mESC"};

// Last day on which deprecated field aliases in user input are still accepted.
inline constexpr Date ALIAS_COMPAT_END_DATE{2026, 5, 27};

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
