/*
 * Turns error codes, messages and whole response mappings into text for the user. A response with
 * a detail-first code is answered from its error entries, or from its message when that says
 * something specific; other responses go through a chain of code translation, cleaned message,
 * readable code and fallback. Messages are first repaired and checked for a known font warning,
 * and entry lines are also matched against fixed sentence forms whose numbers are carried into the
 * translation. The tables are constant, so calls share no changing state and need no set order.
 */
#include "app_gui/error_localizer.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "app_gui/i18n.h"
#include "lib/base/helpers.h"

namespace tundrel {

namespace {

// Matches the whole text against a form in which a blank stands for one or more
// white-space characters, "<name>" for a run of digits (captured) and every
// other character for itself, ignoring case.
bool match_form(std::string_view form, std::string_view text, Value& captures) {
  // Both indices move forward only, with no backtracking. That works because a run of blanks or
  // digits is taken whole, so a form must not put a digit directly after a "<name>" or a blank
  // directly after a blank.
  std::size_t f = 0, t = 0;
  while (f < form.size()) {
    char c = form[f];
    if (c == ' ') {
      if (t >= text.size() || !is_ascii_space(text[t])) return false;
      while (t < text.size() && is_ascii_space(text[t])) ++t;
      ++f;
      continue;
    }
    if (c == '<') {
      // Each "<" in a form needs its ">", because the position found here is used without a check.
      std::size_t close = form.find('>', f);
      std::string_view name = form.substr(f + 1, close - f - 1);
      std::size_t start = t;
      while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t]))) ++t;
      // At least one digit is required, so a position written as "A3" does not match "<position>"
      // and the whole form fails.
      if (t == start) return false;
      captures.set(name, std::string(text.substr(start, t - start)));
      f = close + 1;
      continue;
    }
    if (t >= text.size() || std::tolower(static_cast<unsigned char>(text[t])) != std::tolower(static_cast<unsigned char>(c)))
      return false;
    ++f;
    ++t;
  }
  // Text left over after the form is a mismatch, so a longer sentence that merely begins like a
  // form is not replaced.
  return t == text.size();
}

// One recognised sentence: the form for match_form, the translation key, and the English default.
// A "{name}" in the default is filled from the "<name>" captured by the form, so the two spellings
// must agree.
struct DetailForm {
  std::string_view form;
  std::string_view key;
  std::string_view english;
};

// "Row 2 ID 14: target box 3 position 7 is occupied by record #21" matches the first form and
// captures box 3 and position 7, giving "Target slot Box 3 Position 7 is already occupied." in
// English. The row, ID and occupant are captured too, so a translation may use them.
constexpr DetailForm MOVE_DETAIL_FORMS[] = {
    {"Row <row> ID <record_id>: target box <box> position <position> is occupied by record #<occupant_id>",
     "errors.detail.moveTargetOccupied", "Target slot Box {box} Position {position} is already occupied."},
    {"Row <row> ID <record_id>: target position <position> has already been moved in this request",
     "errors.detail.moveTargetAlreadyMoved", "Target position {position} has already been moved in this request."},
    {"Row <row> ID <record_id>: target position <position> already belongs to this record",
     "errors.detail.moveTargetSameRecord", "Target position {position} already belongs to this record."},
    {"Row <row> ID <record_id>: source and target positions must differ for move",
     "errors.detail.moveTargetSamePosition", "Source and target positions must differ for move."},
    {"Row <row> ID <record_id>: source position <source_position> does not match current <current_position>",
     "errors.detail.moveSourceMismatch",
     "Source position {source_position} does not match the current position {current_position}."},
    {"Row <row> ID <record_id>: record not found", "errors.detail.moveRecordNotFound",
     "The selected record was not found."},
    {"Row <row> ID <record_id>: record has no active position", "errors.detail.moveRecordInactive",
     "The selected record has no active position."},
};

// "写入被阻止：库存完整性校验失败", "记录", "重复的" and "位置冲突" as UTF-8 read as
// GB18030 (the odd trailing byte dropped), longest first.
const std::pair<std::string_view, std::string_view> GARBLED_FRAGMENTS[] = {
    {"\xe9\x8d\x90\xe6\xac\x8f\xe5\x8f\x86\xe7\x90\x9a\xee\x82\xa6\xe6\xa8\x86\xe5\xa7\x9d\xee\x9d\xae\xe7\xb4\xb0"
     "\xe6\x90\xb4\xe6\x92\xb3\xe7\x93\xa8\xe7\x80\xb9\xe5\xb1\xbe\xe6\x9a\xa3\xe9\x8e\xac\xd1\x84\xe7\x89\x8e\xe6"
     "\xa5\xa0\xe5\xb1\xbd\xe3\x81\x91\xe7\x92\x90",
     "Write blocked: integrity validation failed"},
    {"\xe6\xb5\xa3\xe5\xb6\x87\xe7\x96\x86\xe9\x8d\x90\xe8\x8c\xac\xe7\x8d\x8a", "Position conflict"},
    {"\xe9\x96\xb2\xe5\xb6\x85\xee\x98\xb2\xe9\x90\xa8", "Duplicate"},
    {"\xe7\x92\x81\xe6\x9d\xbf\xe7\xb6\x8d", "Record"},
};

// Compared with a trimmed, lower-cased message as a whole, so entries must be lower case, and a
// variant with a full stop needs an entry of its own.
const std::string_view GENERIC_MESSAGES[] = {
    "takeout/move parameter validation failed",
    "validation failed.",
    "validation failed",
    "write blocked: integrity validation failed.",
    "write blocked: integrity validation failed",
    "batch operation parameter validation failed",
    "plan validation failed",
    "plan preflight failed",
};

// Placeholder values from a details mapping; lists become "a, b, c".
Value placeholder_args(const Value& details) {
  // Details that are not a mapping give an empty map, so the translation simply runs without
  // values.
  Value args = Value::make_map();
  if (!details.is_map()) return args;
  for (const auto& entry : details.as_map()) {
    if (entry.value.is_list()) {
      std::string joined;
      for (const Value& item : entry.value.as_list()) {
        if (!joined.empty()) joined += ", ";
        joined += str_or_empty(item);
      }
      args.set(entry.key(), joined);
    } else {
      args.set(entry.key(), entry.value);
    }
  }
  return args;
}

// A translated text with an English default that also shows when the
// translation is empty or missing.
std::string translate_with_default(std::string_view key, std::string_view english, const Value& args) {
  std::string text = tr(key, english, args);
  // A result equal to the key counts as missing. The default is then filled in here with the same
  // arguments, so both routes substitute placeholders.
  if (text.empty() || text == key) return format_placeholders(english, args);
  return text;
}

std::string clean_message(std::string_view message) {
  // Trimming comes first and the font rule last, so the rule sees the repaired text and its result
  // is final.
  return apply_runtime_warning_rule(repair_legacy_garbled_fragments(trim_ascii_space(message)));
}

std::string unknown_or(std::optional<std::string_view> fallback) {
  // A fallback that is present but empty is still returned as it is; only an absent one leads to
  // the general "Unknown error" text.
  if (fallback) return std::string(*fallback);
  return translate_with_default("errors.unknown", "Unknown error", Value());
}

// Moves the index past white space and reports whether there was any, which makes the blank
// mandatory for callers that test the result.
bool skip_blanks(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size() && is_ascii_space(s[i])) ++i;
  return i > start;
}

// Leaves the index alone on a mismatch. The index may equal the length, where a nonempty word just
// fails to match, but must not exceed it, since compare would throw.
bool take(std::string_view s, std::size_t& i, std::string_view word) {
  if (s.compare(i, word.size(), word) != 0) return false;
  i += word.size();
  return true;
}

}  // namespace

// Being listed here affects priority as well as wording: localize_error answers a listed code from
// its translation or this default and ignores the message that came with it. Adding a code
// therefore hides the messages sent with it, unless the code is also a detail-first one.
const std::vector<std::pair<std::string_view, std::string_view>>& error_code_defaults() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"backup_create_failed", "Failed to create backup before write."},
      {"backup_load_failed", "Failed to load backup file."},
      {"backup_not_found", "Backup file not found."},
      {"box_not_empty", "Box is not empty."},
      {"empty_entries", "At least one entry is required."},
      {"empty_positions", "At least one position is required."},
      {"export_failed", "Export failed."},
      {"forbidden_fields", "Some fields are not allowed for this operation."},
      {"integrity_validation_failed", "Write blocked: integrity validation failed."},
      {"invalid_action", "Invalid action."},
      {"invalid_box", "Invalid box."},
      {"invalid_box_layout", "Invalid box layout metadata."},
      {"invalid_cell_line", "Invalid cell line."},
      {"invalid_cell_line_options", "Cell line options are not configured."},
      {"invalid_field_options", "Value is not in the allowed options for this field."},
      {"invalid_count", "Count must be greater than 0."},
      {"invalid_date", "Invalid date format. Use YYYY-MM-DD."},
      {"invalid_execution_mode", "Invalid execution mode."},
      {"invalid_max_steps", "Invalid max_steps value."},
      {"invalid_meta", "Invalid metadata format."},
      {"invalid_mode", "Invalid mode. Use fuzzy/exact/keywords."},
      {"invalid_move_target", "Invalid move target."},
      {"invalid_operation", "Invalid operation."},
      {"invalid_output_path", "Invalid output path."},
      {"invalid_position", "Invalid position."},
      {"invalid_record_id", "Invalid record ID."},
      {"invalid_renumber_mode", "Invalid renumber mode."},
      {"invalid_tool_input", "Invalid input."},
      {"invalid_tag", "Invalid box tag."},
      {"invalid_agent_result", "Invalid agent response payload."},
      {"agent_runtime_failed", "Agent runtime failed."},
      {"api_key_required", "API key is required."},
      {"llm_api_error", "LLM API returned an error."},
      {"llm_http_error", "LLM request failed with an HTTP error."},
      {"llm_stream_failed", "LLM stream failed."},
      {"llm_transport_error", "LLM transport error."},
      {"empty_query", "Query cannot be empty."},
      {"load_failed", "Failed to load YAML file."},
      {"min_box_count", "At least one box must remain."},
      {"missing_required_fields", "Missing required fields."},
      {"missing_backup_path", "Execute-mode write requires request backup path."},
      {"no_backups", "No backups available."},
      {"no_plan_store", "Plan storage is not available."},
      {"no_fields", "At least one field must be provided."},
      {"not_found", "Requested records were not found."},
      {"plan_preflight_failed", "Plan preflight failed."},
      {"plan_validation_failed", "Plan validation failed."},
      {"position_conflict", "Position conflict."},
      {"position_not_found", "Position not found in record."},
      {"record_not_found", "Record not found."},
      {"renumber_mode_required", "renumber_mode is required when removing a middle box."},
      {"rollback_backup_invalid", "Selected backup is invalid for current dataset."},
      {"rollback_failed", "Rollback failed."},
      {"unsupported_box_fields",
       "Unsupported dataset model: meta.box_fields is no longer supported. Use a single global meta.custom_fields "
       "schema."},
      {"invalid_dataset_name", "Dataset name is invalid."},
      {"dataset_name_unchanged", "Dataset name is unchanged."},
      {"dataset_name_conflict", "Target dataset already exists."},
      {"dataset_rename_failed", "Failed to rename dataset."},
      {"dataset_delete_failed", "Failed to delete dataset."},
      {"path.policy_invalid", "Path policy is invalid."},
      {"path.invalid_input", "Path input is invalid."},
      {"path.absolute_not_allowed", "Absolute path is not allowed."},
      {"path.escape_detected", "Path escapes allowed scope."},
      {"path.scope_read_denied", "Read path is outside allowed scope."},
      {"path.scope_write_denied", "Write operations are allowed only under migrate/."},
      {"path.scope_workdir_denied", "workdir must stay within repository scope."},
      {"path.backup_scope_denied", "Backup path must stay under dataset backups/."},
      {"path.not_found", "Path not found."},
      {"path.not_file", "Path is not a file."},
      {"validation_failed", "Validation failed."},
      {"write_failed", "Failed to write YAML file."},
      {"write_requires_execute_mode", "Writes are only allowed during plan execution."},
      {"unknown_tool", "Unknown tool."},
  };
  return table;
}

std::optional<std::string_view> error_code_default(std::string_view code) {
  // Built from the table on the first call. The views point into string literals, so they stay
  // valid for the whole run; if a code were listed twice, the first entry would win.
  static const std::map<std::string_view, std::string_view> index(error_code_defaults().begin(),
                                                                 error_code_defaults().end());
  auto it = index.find(code);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

bool is_detail_first_error_code(std::string_view code) {
  return std::find(std::begin(DETAIL_FIRST_ERROR_CODES), std::end(DETAIL_FIRST_ERROR_CODES), code) !=
         std::end(DETAIL_FIRST_ERROR_CODES);
}

bool is_generic_error_message(std::string_view message) {
  std::string m = ascii_lower(trim_ascii_space(message));
  // An empty message tells the user nothing, so it counts as generic and lets the code's own text
  // be used.
  if (m.empty()) return true;
  return std::find(std::begin(GENERIC_MESSAGES), std::end(GENERIC_MESSAGES), m) != std::end(GENERIC_MESSAGES);
}

std::string repair_legacy_garbled_fragments(std::string_view text) {
  std::string out(text);
  for (const auto& [garbled, english] : GARBLED_FRAGMENTS) {
    std::size_t pos = 0;
    while ((pos = out.find(garbled, pos)) != std::string::npos) {
      out.replace(pos, garbled.size(), english);
      // Continuing after the inserted English keeps the replacement from being searched again for
      // the same fragment.
      pos += english.size();
    }
  }
  return out;
}

std::string apply_runtime_warning_rule(std::string_view text) {
  // Byte offsets of the lower-cased copy are those of the text.
  const std::string lower = ascii_lower(text);
  std::size_t from = 0;
  while (true) {
    std::size_t at = lower.find("qt.qpa.fonts:", from);
    if (at == std::string::npos) return std::string(text);
    // A failed attempt below resumes one byte further on, so a later marker in the same text can
    // still match.
    from = at + 1;
    std::size_t i = at + std::string_view("qt.qpa.fonts:").size();
    // The words must follow in this order, separated by white space, though the case does not
    // matter. Only then are the family and DPI looked for further along, where other text may
    // stand between them.
    if (!skip_blanks(lower, i) || !take(lower, i, "directwrite:") || !skip_blanks(lower, i) ||
        !take(lower, i, "createfontfacefromhdc()") || !skip_blanks(lower, i) || !take(lower, i, "failed"))
      continue;
    std::size_t family_at = lower.find("family=\"", i);
    if (family_at == std::string::npos) continue;
    std::size_t family_begin = family_at + std::string_view("family=\"").size();
    std::size_t family_end = lower.find('"', family_begin);
    if (family_end == std::string::npos) continue;
    std::size_t dpi_at = lower.find("dpi=", family_end);
    std::string dpi;
    while (dpi_at != std::string::npos) {
      std::size_t d = dpi_at + 4;
      while (d < lower.size() && std::isdigit(static_cast<unsigned char>(lower[d]))) ++d;
      // A "dpi=" without digits is passed over and the search goes on. In "dpi=auto dpi=96" the
      // second one supplies 96.
      if (d > dpi_at + 4) {
        dpi = std::string(text.substr(dpi_at + 4, d - dpi_at - 4));
        break;
      }
      dpi_at = lower.find("dpi=", dpi_at + 1);
    }
    if (dpi.empty()) continue;
    // Matching runs on the lower-cased copy, but the name is cut from the original text, so
    // "Fixedsys" keeps its capital.
    std::string family = std::string(text.substr(family_begin, family_end - family_begin));
    // The translated warning replaces the entire text, including anything before the marker or
    // after the DPI.
    return translate_with_default(
        "errors.qtFontFaceFromHdcFailed",
        "Font rendering warning: failed to load \"{family}\" via DirectWrite (DPI {dpi}). The app will use a "
        "fallback font.",
        vmap({{"family", family.empty() ? std::string("Unknown") : family}, {"dpi", dpi.empty() ? "?" : dpi}}));
  }
}

std::string localize_validation_detail(std::string_view text) {
  std::string cleaned = repair_legacy_garbled_fragments(trim_ascii_space(text));
  for (const DetailForm& form : MOVE_DETAIL_FORMS) {
    Value captures = Value::make_map();
    // The first matching form wins. A line that fits none is kept, apart from the font warning
    // rule, so unknown details still reach the user.
    if (match_form(form.form, cleaned, captures)) return translate_with_default(form.key, form.english, captures);
  }
  return apply_runtime_warning_rule(cleaned);
}

std::string localize_error(std::string_view code, std::string_view message, const Value& details,
                           std::optional<std::string_view> fallback) {
  const std::string c(trim_ascii_space(code));
  const std::string m = clean_message(message);
  if (!c.empty()) {
    const std::string key = "errors.code." + c;
    const Value args = placeholder_args(details);
    // A listed code ends here in every case, because an untranslated key still yields the English
    // default.
    if (auto english = error_code_default(c)) return translate_with_default(key, *english, args);
    // An unlisted code has no default to offer, so an empty result or the bare key means no
    // translation exists and the message gets its turn.
    std::string text = tr(key, std::nullopt, args);
    if (!text.empty() && text != key) return text;
  }
  if (!m.empty()) return m;
  if (!c.empty()) {
    // With neither translation nor message, the code itself is made readable: "disk_full" becomes
    // "Disk full". The code is not empty here, so index 0 exists.
    std::string readable = ascii_lower(c);
    std::replace(readable.begin(), readable.end(), '_', ' ');
    readable[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(readable[0])));
    return readable;
  }
  return unknown_or(fallback);
}

std::string localize_error_payload(const Value& response, std::optional<std::string_view> fallback) {
  if (!response.is_map()) return unknown_or(fallback);
  const std::string code(trim_ascii_space(str_or_empty(response.get("error_code"))));
  const std::string message = str_or_empty(response.get("message"));
  // With nothing to report, the caller's fallback is returned before the error entries are looked
  // at.
  if (code.empty() && trim_ascii_space(message).empty() && fallback) return std::string(*fallback);

  // For these codes the entries explain more than the code does, so they are tried before its
  // general text.
  if (is_detail_first_error_code(code)) {
    std::vector<std::string> lines;
    const Value& errors = response.get("errors");
    if (errors.is_list()) {
      for (const Value& entry : errors.as_list()) {
        std::string line;
        if (entry.is_map()) {
          line = trim_ascii_space(str_or_empty(entry.get("message")));
          // An entry without a message is represented by its error code, and one with neither is
          // skipped, so it takes up none of the lines shown.
          if (line.empty()) line = trim_ascii_space(str_or_empty(entry.get("error_code")));
        } else {
          line = trim_ascii_space(str_or_empty(entry));
        }
        if (line.empty()) continue;
        lines.push_back(localize_validation_detail(line));
      }
    }
    if (lines.size() == 1) return lines.front();
    if (!lines.empty()) {
      std::string joined;
      // Entries beyond ERROR_LINES_SHOWN are left out of the text, with no sign that there were
      // more.
      for (std::size_t i = 0; i < std::min(lines.size(), ERROR_LINES_SHOWN); ++i) {
        if (i) joined += '\n';
        joined += lines[i];
      }
      return joined;
    }
    const std::string cleaned = clean_message(message);
    // Only a specific message may stand in for the missing entries. "Validation failed." is
    // generic and falls through to the code's translation, while "Validation failed: box 3" is
    // returned as it is.
    if (!is_generic_error_message(cleaned)) return cleaned;
  }
  return localize_error(code, message, response.get("details"), fallback);
}

}  // namespace tundrel
