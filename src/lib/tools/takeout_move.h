// Takeouts and moves of records: one engine for both tools. Every entry is
// checked against the document, the whole request is simulated, and the
// document is written once, each touched record gaining one history event per
// operation. A takeout keeps the record (position null); a move never
// displaces or swaps another record.
//
// A refusal that belongs to entries is named in `entry_errors` (see
// tool_response.h): the first failing entry check, every planning error of an
// entry, and the lines of the final validation about the records of entries.
#pragma once

#include <filesystem>
#include <string_view>

#include "lib/store/file_store.h"
#include "lib/tool_api/tool_context.h"
#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

// request: {entries: [{record_id, from: {box, position}}], date_str}. Any
// other request key is refused ("Unexpected keyword arguments: ...") before
// anything runs.
Value tool_takeout(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);

// request: {entries: [{record_id, from: {box, position}, to: {box, position}}], date_str}.
// Entries apply in order: a later entry may move a record on from where an
// earlier entry put it (its `from` is that slot).
Value tool_move(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);

// The shared engine. entries: a batch text ("182:23->31:1,...") or a list of
// mappings / sequences (coerce_batch_entry); action: "takeout" or "move" in
// any accepted spelling; tool_name: "tool_takeout" or "tool_move". When
// `loaded` is given the engine uses that document instead of loading again
// (it must stay alive until the call returns).
Value takeout_move_engine(const fs::path& yaml_path, const Value& entries, const Value& date_str, const Value& action,
                          const ToolCallContext& ctx, std::string_view tool_name,
                          const LoadedDocument* loaded = nullptr);


// The shared history step of a write: folds a legacy thaw_events list into
// storage_events (creating an empty list when there is neither), removes
// thaw_events, then appends `events` (a list extends, anything else is one
// event). Throws WriteRefusedError ("integrity_validation_failed") when the
// record is not a mapping or its history is not a list.
void append_storage_events(Value& record, Value events);

}  // namespace tundrel
