// Steady-state validation of inventory documents: the rules a record and its
// storage events must satisfy, the checks across records, the date, box and
// position tests, and the summary of messages for people.
//
// Every message is a text (for people) with an optional detail record (for
// programs): `rule`, `field`, `record_id`, `record_index`, `box`, `position`,
// `event_index`, `value`, `expected`, ... each present only when it applies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/platform/local_time.h"
#include "lib/base/value.h"
#include "lib/document/storage_events.h"  // normalize_action

namespace tundrel {

struct ValidationMessage {
  std::string text;
  Value detail;  // a map, or null for a plain text
};

struct ValidationResult {
  std::vector<ValidationMessage> errors;
  std::vector<ValidationMessage> warnings;

  bool ok() const noexcept { return errors.empty(); }
  void add_error(std::string text, Value detail = Value());
  void add_warning(std::string text, Value detail = Value());
  // Appends the other result's messages after this one's.
  void append(ValidationResult&& other);
};

// The texts alone, in order.
std::vector<std::string> message_texts(const std::vector<ValidationMessage>& messages);

// --- Actions, dates, boxes, positions ---------------------------------------

// A date value, or a text of a four-digit year, a month and a day of one or two
// digits ("2024-1-5"), forming a real calendar date, with nothing around it.
std::optional<Date> parse_date(const Value& value);
bool validate_date(const Value& value);
// Today's date text for null, "", "today" and "今天"; the value itself (as text)
// when it is a valid date; nullopt otherwise.
std::optional<std::string> normalize_date_arg(const Value& value);

// True/false is never a box; the value as an integer must be one of the
// layout's boxes, or lie in the configured box range when layout is null.
bool validate_box(const Value& box, const Value& layout = Value());
// An integer (not true/false) within the layout's position range, or the
// configured position range when layout is null.
bool validate_position(const Value& position, const Value& layout = Value());

// The boxes of a layout, read as get_box_numbers reads them, but kept as a
// range when they come from box_count or the configured box range, so an
// absurd box_count never turns into a list of billions.
struct BoxNumbers {
  bool is_range = false;
  std::vector<std::int64_t> numbers;  // ascending, distinct (when not a range)
  std::int64_t low = 1;               // the range (empty when high < low)
  std::int64_t high = 0;

  bool empty() const noexcept;
  bool contains(std::int64_t box) const noexcept;
  // "N/A", "3", "1-5" when there are no gaps, else "1,2,5".
  std::string rule_text() const;
  // Every box joined by "," ("1,2,3,4,5").
  std::string joined() const;
};
// layout null: the configured box range.
BoxNumbers layout_box_numbers(const Value* layout);

// The boxes as a rule text (see BoxNumbers::rule_text); the configured box
// range when layout is null.
std::string box_rule_text(const Value& layout = Value());

// --- The record rules --------------------------------------------------------

// A field with a list of allowed values; its checks give warnings only.
struct OptionField {
  OptionField(std::string key, bool required, std::vector<std::string> options);
  bool allows(std::string_view value) const;

  std::string key;
  bool required = false;
  std::vector<std::string> options;  // in the configured order
  Value expected;                    // the options as a list, for details
  std::string summary;               // the first five, then " ... total N"

 private:
  std::vector<std::string> sorted_;
};

using ActionNormalizer = std::function<std::optional<std::string_view>(const Value&)>;

// What the record rules check against; built once per validation.
struct RecordRules {
  std::pair<std::int64_t, std::int64_t> position_range{1, 81};
  std::function<bool(std::int64_t)> box_test;  // called for integer boxes; empty accepts every box
  std::string box_rule;                        // shown by box_out_of_range
  ActionNormalizer action_normalizer;          // empty: normalize_action
  std::vector<std::string> required_keys;
  std::vector<OptionField> option_fields;
  bool check_future_events = true;
  Date today = platform::local_today();  // "in the future" means after this day
};

// The record-rule core shared by the steady state and the document mode. Reads
// stored_at/storage_events through either name, so the record may be the
// runtime view or a canonical copy. index is the record's 0-based place in
// `inventory`, when known.
void validate_record_fields(const Value& record, std::optional<std::size_t> index, const RecordRules& rules,
                            ValidationResult& out);

// The rules of one record in the steady state: alias conflicts alone when
// there are any, otherwise the record rules with the effective fields of meta
// (records: the whole inventory) and the blank-text check of strict-required
// fields. layout null means the configured ranges.
ValidationResult validate_record(const Value& record, std::optional<std::size_t> index = std::nullopt,
                                 const Value& layout = Value(), const Value& meta = Value(),
                                 const Value& records = Value());

// A whole document in the steady state. changed_ids null checks every record;
// a list limits the record rules to records whose id is in it (the checks
// across records always cover every record).
ValidationResult validate_inventory(const Value& document, const Value& changed_ids = Value());

// validate_inventory(document, the ids of the records that are not exactly as
// in `before` at the same place), the comparison and the checks done in one
// walk over the records. Nullopt when those ids would not name the changed
// records alone (a changed record that is not an object or has no integer
// id, an id held by two records): the caller then gathers the ids itself.
std::optional<ValidationResult> validate_inventory_changed_from(const Value& document, const List& before);

// The same check as validate_inventory(document, changed_ids), made again and
// again on one document while a few of its records change in place between
// the checks (a batch of edits, each applied and undone when refused). The
// ids and slots of every record are gathered once and kept up to date through
// record_changed, so a check walks only the records it reports on. The
// document must outlive the checker; a check with a null filter, ids that are
// not integers or a record list that is not the one gathered is made whole.
class InventoryRecheck {
 public:
  explicit InventoryRecheck(const Value& document);
  ~InventoryRecheck();
  InventoryRecheck(const InventoryRecheck&) = delete;
  InventoryRecheck& operator=(const InventoryRecheck&) = delete;

  // The record at this place of `inventory` changed.
  void record_changed(std::size_t index);
  ValidationResult validate(const Value& changed_ids) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The conflict messages structural canonicalisation would give for these
// records ("Record #3 (id=17): conflicting structural aliases 'stored_at' and
// legacy 'frozen_at'"), found without copying anything.
std::vector<std::string> structural_alias_conflicts(const Value& records);

// Cross-record errors, with details: repeated ids (one message per repeat,
// naming the first record with that id) and records sharing a box and a
// position (one message per shared slot, in the order slots first occur).
std::vector<ValidationMessage> check_duplicate_ids(const Value& records);
std::vector<ValidationMessage> check_position_conflicts(const Value& records);

// The records sharing each occupied slot (box and position both integers), in
// the order slots first occur; only slots with two or more records.
struct PositionConflict {
  std::int64_t box = 0;
  std::int64_t position = 0;
  std::vector<std::size_t> record_indexes;
};
std::vector<PositionConflict> find_position_conflicts(const Value& records);
// "#3 (id=7), #5 (id=9)".
std::string describe_conflict_records(const Value& records, const PositionConflict& conflict);

// --- Summaries and details ---------------------------------------------------

inline constexpr std::string_view DEFAULT_VALIDATION_PREFIX = "Integrity validation failed";

// The prefix, then "- " + message for the first six, then "- ... and N more".
std::string format_validation_errors(const std::vector<std::string>& messages,
                                     std::string_view prefix = DEFAULT_VALIDATION_PREFIX);
std::string format_validation_errors(const std::vector<ValidationMessage>& messages,
                                     std::string_view prefix = DEFAULT_VALIDATION_PREFIX);

// One record per message: its detail plus `message`, or only `message` for a plain text.
Value extract_error_details(const std::vector<ValidationMessage>& messages);

}  // namespace tundrel
