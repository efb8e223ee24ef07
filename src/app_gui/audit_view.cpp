/*
 * Turns audit events into what the audit view shows: a row order, an action label, a one-line
 * summary, an HTML detail block and a rollback plan item. The label comes from the event's
 * "action", while summary and details branch on "op" inside its "details". Both take field values
 * from audit_field_pairs(), so they agree on which fields appear and in what order. Summaries are
 * plain text; the detail block escapes event text as it is put into markup, and the helpers note
 * which of the two they return.
 */
#include "app_gui/audit_view.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "app_gui/display_text.h"
#include "app_gui/i18n.h"
#include "app_gui/operation_sheet.h"
#include "lib/base/helpers.h"
#include "lib/document/box_layout.h"
#include "lib/document/field_definitions.h"
#include "lib/io/json_io.h"
#include "lib/plan/plan_items.h"
#include "lib/store/file_store.h"

namespace tundrel {

namespace fs = std::filesystem;

// A dataset that cannot be loaded, or has no metadata map, is treated as one with empty metadata.
// The view then still gets the keys effective_field_keys() gives for that, and the audit list can
// be shown without its dataset.
std::vector<std::string> AuditViewUseCase::load_field_order(const fs::path& yaml_path) const {
  Value meta;
  try {
    ValuePtr doc = store_->load_yaml(yaml_path, READONLY);
    if (doc && doc->is_map()) meta = doc->get("meta");
  } catch (const std::exception&) {
    meta = Value();
  }
  return effective_field_keys(meta.is_map() ? meta : Value::make_map());
}

namespace {

// Part of a key the translation table may lack: then the action shows itself.
std::string translated_or(std::string_view key, std::string_view fallback) {
  return tr(key, fallback);
}

// Several actions share a label: thaw and discard read as takeout, and manage_boxes as
// adjust_box_count. The keys must be in lower case, because audit_action_label() lowers the name
// before it looks here.
const std::map<std::string, std::string, std::less<>>& action_keys() {
  static const std::map<std::string, std::string, std::less<>> keys = {
      {"add_entry", "operations.auditActionAddEntry"},
      {"takeout", "operations.auditActionTakeout"},
      {"thaw", "operations.auditActionTakeout"},
      {"discard", "operations.auditActionTakeout"},
      {"move", "operations.auditActionMove"},
      {"rollback", "operations.auditActionRollback"},
      {"backup", "operations.auditActionBackup"},
      {"edit_custom_fields", "operations.auditActionEditCustomFields"},
      {"edit_entry", "operations.auditActionEditEntry"},
      {"set_box_tag", "operations.auditActionSetBoxTag"},
      {"set_box_layout_indexing", "operations.auditActionSetBoxLayoutIndexing"},
      {"manage_boxes", "operations.auditActionAdjustBoxCount"},
      {"adjust_box_count", "operations.auditActionAdjustBoxCount"},
  };
  return keys;
}

// Null gives no text, and maps and lists are written as JSON. A value the JSON writer rejects
// falls back to its own text, so one odd value does not stop an event from being shown.
std::string text_of(const Value& v) {
  if (v.is_null()) return "";
  if (v.is_map() || v.is_list()) {
    try {
      return dump_json(v, JsonWriteOptions{-1, false, ", ", ": ", false});
    } catch (const std::exception&) {
      return v.text();
    }
  }
  return v.text();
}

// The limit is measured with utf8_length() and not with the byte size, so text outside ASCII is
// not cut early. Nothing is added to mark the cut.
std::string cut(const std::string& text, std::size_t limit = AUDIT_SUMMARY_LIMIT) {
  return utf8_length(text) > limit ? utf8_prefix(text, limit) : text;
}

// Only the last part of the path is shown; a blank path gives "", which callers use to leave the
// line out.
std::string file_name_of(const Value& path) {
  const std::string text = trimmed_scalar_text(path);
  if (text.empty()) return "";
  return fs::path(text).filename().string();
}

// A missing value counts as numeric, so a change recorded without its earlier setting still reads
// as a full "before -> after".
std::string indexing_name(const Value& value) {
  return normalize_box_layout_indexing(value.is_null() ? Value("numeric") : value) == "alphanumeric"
             ? t("main.indexAlpha")
             : t("main.indexNumeric");
}

// Accepts a list or a single value: [1, 2, 3] with "," gives "1,2,3", a plain 5 gives "5" and null
// gives "". Callers need not know which form an event used.
std::string join_values(const Value& list, std::string_view separator) {
  std::vector<std::string> parts;
  if (list.is_list())
    for (const Value& v : list.as_list()) parts.push_back(scalar_text(v));
  else if (!list.is_null())
    parts.push_back(scalar_text(list));
  return join_texts(parts, separator);
}

// Anything that is not a whole number counts as 0, so callers can treat 0 as nothing to report.
std::int64_t count_of(const Value& v) { return whole_number(v).value_or(0); }

// The file actually restored from comes first; the one asked for is named only when the first is
// missing.
std::string rollback_file(const Value& details) {
  std::string name = file_name_of(details.get("restored_from"));
  if (name.empty()) name = file_name_of(details.get("requested_backup"));
  return name;
}

// The quotes keep an empty tag visible: clearing the tag "A" reads as 'A' -> ''.
std::string tag_text(const Value& tag) {
  const std::string text = scalar_text(tag);
  return text.empty() ? "''" : "'" + text + "'";
}

}  // namespace

// The lookup ignores case and outer spaces, but an unknown action is returned exactly as the event
// spells it.
std::string audit_action_label(const Value& action) {
  const std::string name = scalar_text(action);
  const auto it = action_keys().find(lower_trimmed(name));
  if (it == action_keys().end()) return name;
  return translated_or(it->second, name);
}

// The action alone is not enough: the event must also name a backup file and carry a positive
// integer audit_seq. Text such as "7" does not count as a number here.
bool is_backup_event(const Value& event) {
  if (!event.is_map()) return false;
  if (lower_trimmed(scalar_text(event.get("action"))) != "backup") return false;
  if (trimmed_scalar_text(event.get("backup_path")).empty()) return false;
  const Value& seq = event.get("audit_seq");
  return seq.is_int() && seq.as_int() > 0;
}

// Gives positions in the event list, not events, so the list itself stays untouched. Higher
// audit_seq comes first, events without a positive one come last, and equal ones show the later
// position first. For sequences 3, none, 7, 3 the order is 2, 3, 0, 1.
std::vector<std::size_t> audit_display_order(const Value& events) {
  std::vector<std::size_t> order;
  if (!events.is_list()) return order;
  const auto& list = events.as_list();
  order.reserve(list.size());
  bool any_seq = false;
  std::vector<std::int64_t> seqs;
  seqs.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    order.push_back(i);
    const Value& seq = list[i].get("audit_seq");
    const bool positive = seq.is_int() && seq.as_int() > 0;
    any_seq = any_seq || positive;
    seqs.push_back(positive ? seq.as_int() : -1);
  }
  // Without a single usable sequence number there is nothing to sort by, so the given order is
  // kept and not reversed.
  if (!any_seq) return order;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (seqs[a] != seqs[b]) return seqs[a] > seqs[b];
    // Comparing positions settles every tie, so the result does not depend on std::sort keeping
    // equal elements in place.
    return a > b;
  });
  return order;
}

// A "fields" map is used alone when there is one. Otherwise the map is put together from the three
// fixed keys and then custom_fields, where a fixed key wins over a custom one of the same name.
// Null and blank values are left out, so an event with no filled fields gives an empty list.
std::vector<std::pair<std::string, std::string>> audit_field_pairs(const Value& details,
                                                                   const std::vector<std::string>& field_order) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!details.is_map()) return out;
  Value fields = Value::make_map();
  const Value& given = details.get("fields");
  if (given.is_map()) {
    fields = given;
  } else {
    for (const char* key : {"cell_line", "short_name", "note"})
      if (const Value* v = details.find(key)) fields.set(key, *v);
    const Value& custom = details.get("custom_fields");
    if (custom.is_map())
      for (const auto& e : custom.as_map())
        if (!fields.contains(e.key())) fields.set(e.key(), e.value);
  }
  for (const auto& [key, value] : ordered_field_items(fields, field_order)) {
    if (value.is_null()) continue;
    std::string text = text_of(value);
    if (trim_ascii_space(text).empty()) continue;
    out.emplace_back(key, std::move(text));
  }
  // These come after the ordered fields and carry a "legacy." prefix, so a legacy "note" stays
  // distinct from the current "note".
  const Value& legacy = details.get("legacy_fields");
  if (legacy.is_map()) {
    for (const auto& e : legacy.as_map()) {
      if (e.value.is_null()) continue;
      std::string text = text_of(e.value);
      if (trim_ascii_space(text).empty()) continue;
      out.emplace_back("legacy." + std::string(e.key()), std::move(text));
    }
  }
  return out;
}

// A failed event is summed up by its error, before its operation is looked at. Only error texts
// and the raw details are cut to the limit; the lines built for known operations are returned in
// full.
std::string audit_event_summary(const Value& event, const std::vector<std::string>& field_order) {
  const Value& details = event.get("details");
  if (lower_trimmed(scalar_text(event.get("status"))) == "failed") {
    const Value& error = event.get("error");
    if (error.is_map()) {
      const std::string message = scalar_text(error.get("message"));
      if (!message.empty()) return cut(message);
    } else if (!error.is_null() && !scalar_text(error).empty()) {
      return cut(scalar_text(error));
    }
    // Reached when the error is missing or has no text; the raw details then say at least what was
    // attempted.
    return details.is_null() ? "" : cut(text_of(details));
  }
  if (!details.is_map() || details.as_map().empty()) return "";
  const std::string op = lower_trimmed(scalar_text(details.get("op")));
  // Box 2, positions [1, 2], a note "a" and a count of 2 give "Box2 Pos1,2 | note=a | x2". Empty
  // parts are dropped together with their separator.
  if (op == "add_entry") {
    std::vector<std::string> parts;
    parts.push_back("Box" + scalar_text(details.get("box")) + " Pos" + join_values(details.get("positions"), ","));
    std::vector<std::string> pairs;
    for (const auto& [label, value] : audit_field_pairs(details, field_order)) pairs.push_back(label + "=" + value);
    if (!pairs.empty()) parts.push_back(join_texts(pairs, ", "));
    if (const std::int64_t n = count_of(details.get("count")); n != 0) parts.push_back("x" + std::to_string(n));
    return join_texts(parts, " | ");
  }
  if (op == "edit_entry") {
    std::string out = "#" + scalar_text(details.get("record_id"));
    const Value& changes = details.get("field_changes");
    // Only the names of the changed fields are listed, as in "#12 [note, date]"; their values are
    // left to the detail block.
    if (changes.is_map() && !changes.as_map().empty()) out += " [" + join_texts(changes.as_map().keys(), ", ") + "]";
    return out;
  }
  if (op == "takeout" || op == "thaw" || op == "discard") {
    // The operation's own name is kept here, so thaw and discard can be told apart although their
    // action label is the same. A missing count reads as x0.
    std::string out = op + " x" + std::to_string(count_of(details.get("count")));
    const std::string date = scalar_text(details.get("date"));
    if (!date.empty()) out += " (" + date + ")";
    return out;
  }
  if (op == "move") return "move x" + std::to_string(count_of(details.get("count")));
  if (op == "set_box_tag") return "Box" + scalar_text(details.get("box")) + " -> " + tag_text(details.get("tag_after"));
  if (op == "set_box_layout_indexing")
    return indexing_name(details.get("indexing_before")) + " -> " + indexing_name(details.get("indexing_after"));
  // For example sub_op "add" from 4 to 6 boxes gives "add 4->6 boxes".
  if (op == "manage_boxes" || op == "adjust_box_count")
    return scalar_text(details.get("sub_op")) + " " + scalar_text(details.get("box_count_before")) + "->" +
           scalar_text(details.get("box_count_after")) + " boxes";
  if (op == "rollback") {
    const std::string name = rollback_file(details);
    return name.empty() ? "rollback" : name;
  }
  if (op == "edit_custom_fields") {
    // The lists are reduced to their sizes: two added keys, one removed and an empty rename list
    // give "+2 -1 rename=0". "cleaned" follows when data of the removed keys was cleaned too.
    std::vector<std::string> parts = {"+" + std::to_string(details.get("added_keys").size()),
                                      "-" + std::to_string(details.get("removed_keys").size()),
                                      "rename=" + std::to_string(details.get("renames").size())};
    if (truthy(details.get("removed_data_cleaned"))) parts.push_back("cleaned");
    return join_texts(parts, " ");
  }
  // An operation without a branch above still shows its details, as JSON cut to the limit.
  return cut(text_of(details));
}

namespace {

// Builds small pieces of HTML. It holds the colours by reference, so they must outlive it, as the
// caller's do in audit_event_detail_html(). Text is escaped here, but the colour goes into the
// style as given and must be a valid CSS colour.
struct DetailWriter {
  const AuditDetailColors& colors;
  std::string muted(std::string_view text) const {
    return "<span style=\"color:" + colors.muted + "\">" + html_escape(text) + "</span>";
  }
  // The key is a translation key and is looked up here; the value is shown as it is.
  std::string labelled(std::string_view key, std::string_view value) const {
    return muted(t(key)) + " " + html_escape(value);
  }
};

// This is markup, so it may only join parts that are already escaped; escaping the joined line
// would show the entities as text.
const char* const kPairSeparator = "&nbsp;|&nbsp;";

// Returns finished HTML that must not be escaped again, unlike bracket_pairs().
std::string pairs_html(const DetailWriter& w, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> parts;
  for (const auto& [label, value] : pairs) parts.push_back(w.muted(label) + " " + html_escape(value));
  return join_texts(parts, kPairSeparator);
}

// Returns plain text, so the caller must escape the line it is added to. Each pair brings its own
// leading space, as in " [note: a] [cell_line: K562]", and no pairs add nothing.
std::string bracket_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [label, value] : pairs) out += " [" + label + ": " + value + "]";
  return out;
}

// Every line returned is finished HTML. An operation without a branch, or one with nothing to
// show, gives no lines, and the caller then prints the raw details instead.
std::vector<std::string> structured_lines(const DetailWriter& w, const Value& details,
                                          const std::vector<std::string>& order) {
  std::vector<std::string> lines;
  const std::string op = lower_trimmed(scalar_text(details.get("op")));
  const std::string box_word = t("operations.auditDetailBox");
  if (op == "add_entry") {
    std::vector<std::string> parts = {w.labelled("operations.auditDetailBox", scalar_text(details.get("box"))),
                                      w.labelled("operations.auditDetailPos", join_values(details.get("positions"), ",")),
                                      w.muted("ID") + " " + html_escape(join_values(details.get("record_ids"), ","))};
    lines.push_back(join_texts(parts, kPairSeparator));
    // Date and fields share a second line, which is left out when both are empty.
    std::vector<std::string> extra;
    const std::string frozen = scalar_text(details.get("frozen_at"));
    if (!frozen.empty()) extra.push_back(w.labelled("operations.auditDetailFrozenAt", frozen));
    const std::string pairs = pairs_html(w, audit_field_pairs(details, order));
    if (!pairs.empty()) extra.push_back(pairs);
    if (!extra.empty()) lines.push_back(join_texts(extra, kPairSeparator));
  } else if (op == "edit_entry") {
    std::string head = "#" + scalar_text(details.get("record_id"));
    // The place is added only when the box is known: record 12 in box 1, position 5, reads "#12
    // (Box1:5)" where the box word is "Box".
    if (!details.get("box").is_null())
      head += " (" + box_word + scalar_text(details.get("box")) + ":" + scalar_text(details.get("position")) + ")";
    lines.push_back(html_escape(head));
    const std::string pairs = pairs_html(w, audit_field_pairs(details, order));
    if (!pairs.empty()) lines.push_back(pairs);
    const Value& changes = details.get("field_changes");
    if (changes.is_map()) {
      for (const auto& e : changes.as_map()) {
        // A change that is not a before/after map keeps its line with "?", so the reader still
        // sees that the field was touched.
        std::string change = "?";
        if (e.value.is_map())
          change = text_of(e.value.get("before")) + " -> " + text_of(e.value.get("after"));
        lines.push_back(w.muted(e.key()) + " " + html_escape(change));
      }
    }
  } else if (op == "takeout" || op == "thaw" || op == "discard") {
    const std::string date = scalar_text(details.get("date"));
    if (!date.empty()) lines.push_back(w.labelled("operations.auditDetailDate", date));
    // The records are gathered as plain text and escaped once after joining. Records share one
    // line, whereas moves get a line each.
    std::vector<std::string> records;
    const Value& list = details.get("records");
    if (list.is_list()) {
      for (const Value& r : list.as_list()) {
        std::string text = "#" + scalar_text(r.get("record_id"));
        // A place needs both box and position here; with one of them missing only the record
        // number is shown.
        if (!r.get("box").is_null() && !r.get("position").is_null())
          text += " " + box_word + scalar_text(r.get("box")) + ":" + scalar_text(r.get("position"));
        text += bracket_pairs(audit_field_pairs(r, order));
        records.push_back(text);
      }
    }
    if (!records.empty()) lines.push_back(html_escape(join_texts(records, ", ")));
  } else if (op == "move") {
    const std::string date = scalar_text(details.get("date"));
    if (!date.empty()) lines.push_back(w.labelled("operations.auditDetailDate", date));
    const Value& moves = details.get("moves");
    if (moves.is_list()) {
      for (const Value& m : moves.as_list()) {
        const std::string from_box = scalar_text(m.get("from_box"));
        // A missing target box means the move stayed inside its box. From box 1, position 3, to
        // position 7 reads "Box1:3->7"; to box 2 it reads "Box1:3->Box2:7".
        const std::string to_box = m.get("to_box").is_null() ? from_box : scalar_text(m.get("to_box"));
        std::string text = "#" + scalar_text(m.get("record_id")) + " " + box_word + from_box + ":" +
                           scalar_text(m.get("from_position")) + "->";
        if (to_box == from_box)
          text += scalar_text(m.get("to_position"));
        else
          text += box_word + to_box + ":" + scalar_text(m.get("to_position"));
        const Value& paired = m.get("paired_record_id");
        if (!paired.is_null()) text += " (->#" + scalar_text(paired) + ")";
        text += bracket_pairs(audit_field_pairs(m, order));
        lines.push_back(html_escape(text));
      }
    }
  } else if (op == "set_box_tag") {
    lines.push_back(html_escape(box_word + " " + scalar_text(details.get("box")) + ": " +
                                tag_text(details.get("tag_before")) + " -> " + tag_text(details.get("tag_after"))));
  } else if (op == "set_box_layout_indexing") {
    lines.push_back(html_escape(indexing_name(details.get("indexing_before")) + " -> " +
                                indexing_name(details.get("indexing_after"))));
  } else if (op == "manage_boxes" || op == "adjust_box_count") {
    std::string line = html_escape(scalar_text(details.get("box_count_before")) + " -> " +
                                   scalar_text(details.get("box_count_after")) + " " + t("operations.auditDetailBoxes"));
    // Added boxes are listed after a "+". For other operations a removed box is named, with the
    // renumbering mode if there is one; when there is neither, the line shows only the two counts.
    if (lower_trimmed(scalar_text(details.get("sub_op"))) == "add") {
      line += "&nbsp;&nbsp;" + w.muted("+") + html_escape(join_values(details.get("added_boxes"), ","));
    } else if (!details.get("removed_box").is_null()) {
      line += "&nbsp;&nbsp;" + w.muted(t("operations.auditDetailRemoved")) + " " +
              html_escape(box_word + scalar_text(details.get("removed_box")));
      const std::string mode = scalar_text(details.get("renumber_mode"));
      if (!mode.empty()) line += html_escape(" (" + mode + ")");
    }
    lines.push_back(line);
  } else if (op == "rollback") {
    const std::string name = rollback_file(details);
    if (!name.empty()) lines.push_back(w.labelled("operations.auditDetailFrom", name));
  } else if (op == "edit_custom_fields") {
    std::vector<std::string> parts;
    if (const std::string added = join_values(details.get("added_keys"), ", "); !added.empty())
      parts.push_back(w.labelled("operations.auditDetailAdded", added));
    if (const std::string removed = join_values(details.get("removed_keys"), ", "); !removed.empty())
      parts.push_back(w.labelled("operations.auditDetailRemoved", removed));
    std::vector<std::string> renames;
    if (details.get("renames").is_list())
      for (const Value& r : details.get("renames").as_list())
        renames.push_back(scalar_text(r.get("from")) + "->" + scalar_text(r.get("to")));
    if (!renames.empty()) parts.push_back(w.labelled("operations.auditDetailChanges", join_texts(renames, ", ")));
    // Unlike the parts of an added entry, these become separate lines, since lists of keys can be
    // long.
    for (std::string& p : parts) lines.push_back(std::move(p));
    // Writes a line when the event has a before or an after entry for the key, even if the two are
    // equal. Empty text shows as "(empty)", so setting display_key from "" to "note" reads
    // "display_key (empty) -> note". Without either entry nothing is written.
    const auto key_line = [&](const char* name) {
      const std::string key(name);
      const Value& before = details.get(key + "_before");
      const Value& after = details.get(key + "_after");
      if (!details.contains(key + "_before") && !details.contains(key + "_after")) return;
      const auto shown = [](const Value& v) {
        const std::string s = scalar_text(v);
        return s.empty() ? std::string("(empty)") : s;
      };
      lines.push_back(w.muted(key) + " " + html_escape(shown(before) + " -> " + shown(after)));
    };
    key_line("display_key");
    key_line("color_key");
    const std::int64_t renamed = count_of(details.get("records_touched_by_rename"));
    const std::int64_t removed = count_of(details.get("records_touched_by_remove"));
    // The counts appear together as soon as one of them is not 0, so 3 renamed and none removed
    // reads "rename=3 remove=0".
    if (renamed != 0 || removed != 0)
      lines.push_back(w.muted("records") + " " +
                      html_escape("rename=" + std::to_string(renamed) + " remove=" + std::to_string(removed)));
  }
  return lines;
}

}  // namespace

// The headline comes first, then time, backup file and either the error or the details, joined by
// line breaks. Lines whose value is empty are left out.
std::string audit_event_detail_html(const Value& event, const std::vector<std::string>& field_order,
                                    const AuditDetailColors& colors) {
  const DetailWriter w{colors};
  std::vector<std::string> lines;
  const std::string status = scalar_text(event.get("status"));
  // Any status other than "success", a missing one included, gets the error colour.
  const bool success = lower_trimmed(status) == "success";
  lines.push_back("<b style=\"color:" + (success ? colors.success : colors.error) + "\">" +
                  html_escape(t("operations.audit") + ": " + audit_action_label(event.get("action")) + " (" + status +
                              ")") +
                  "</b>");
  if (const std::string ts = scalar_text(event.get("timestamp")); !ts.empty())
    lines.push_back(w.labelled("operations.timeLabel", ts));
  if (const std::string backup = file_name_of(event.get("backup_path")); !backup.empty())
    lines.push_back(w.labelled("operations.backupLabel", backup));
  const Value& error = event.get("error");
  const Value& details = event.get("details");
  // Code and message take the place of the details here. A failed event whose error is not a map
  // goes on to the details branch.
  if (lower_trimmed(status) == "failed" && error.is_map()) {
    if (const std::string code = scalar_text(error.get("error_code")); !code.empty())
      lines.push_back(w.labelled("operations.errorLabel", code));
    if (const std::string message = scalar_text(error.get("message")); !message.empty())
      lines.push_back(html_escape(message));
  } else if (details.is_map() && !details.as_map().empty()) {
    std::vector<std::string> structured = structured_lines(w, details, field_order);
    // Covers operations structured_lines() does not know and known ones with nothing to show; here
    // the details are printed in full, not cut as in the summary.
    if (structured.empty())
      lines.push_back(w.labelled("operations.detailsLabel", text_of(details)));
    else
      for (std::string& l : structured) lines.push_back(std::move(l));
  }
  return join_texts(lines, "<br/>");
}

// Copies into the item's source event only those identifying values that have text, so the plan
// item carries no empty entries. The backup path is trimmed as in is_backup_event(), so the item
// holds the same path that check looked at.
Value build_audit_rollback_item(const Value& event) {
  Value source_event = Value::make_map();
  for (const char* key : {"timestamp", "action", "trace_id", "session_id"}) {
    const Value& v = event.get(key);
    if (!v.is_null() && !scalar_text(v).empty()) source_event.set(key, v);
  }
  return build_rollback_plan_item(Value(trimmed_scalar_text(event.get("backup_path"))), "human", source_event);
}

}  // namespace tundrel
