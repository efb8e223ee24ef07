/*
 * Exercises the checks that a write tool passes before it touches a dataset, and the helpers that
 * carry their result into the file store. A call goes through validate_write_tool_call, which
 * checks mode, source, backup and request payload in that order and returns either normalised
 * values or an audited refusal. On success, build_write_options combines that result with the
 * audit meta and the loaded document for write_yaml. The remaining tests cover the backup taken
 * once per request, the ids that tie audit events together, and the shape of each operation's
 * audit details.
 */
#include "lib/tool_api/write_gate.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "lib/base/errors.h"
#include "lib/store/file_store.h"
#include "lib/store/file_store_fixture.h"
#include "lib/store/yaml_backup.h"

namespace tundrel {
namespace {

using test::CapturedOutput;
using test::document;
using test::FileStoreTest;
using test::one_record_document;
using test::read_file;
using test::record;
using test::write_file;

class WriteGateTest : public FileStoreTest {
 protected:
  WriteGateTest() { put(dataset(), one_record_document()); }

  // Builds a call in which the tests vary only what the gate looks at. The action stays
  // "add_entry" whatever tool is named, which is why audit details below show that op even for
  // tool_edit_entry or tool_rollback. The default tool is accepted with an empty or null payload,
  // so source, mode, dry run and backup alone decide the outcome.
  WriteCall call(std::string source, std::string mode, bool dry_run = false,
                 std::optional<std::string> backup = std::nullopt, std::string tool = "tool_batch_add_entries") {
    WriteCall c(context());
    c.yaml_path = dataset();
    c.action = "add_entry";
    c.tool_name = std::move(tool);
    c.ctx.source = std::move(source);
    c.ctx.execution_mode = std::move(mode);
    c.ctx.dry_run = dry_run;
    c.ctx.request_backup_path = std::move(backup);
    c.tool_input = vmap({{"entries", vlist({})}});
    return c;
  }

  std::string backups_root() const { return backup_dir().string(); }
};

// ---------------------------------------------------------------------------
// Modes and sources

TEST(WriteGateNames, ExecutionModesAreTrimmedAndLowerCased) {
  // Normalising and judging are separate steps. Blank text becomes "direct", but an unknown word
  // such as "auto" is handed back as it is and only then fails the validity check. Blanks inside
  // the text are kept, so "execute now" does not pass as "execute".
  struct Case {
    std::string raw, normalized;
    bool valid;
  } cases[] = {
      {"", "direct", true},           {"  ", "direct", true},          {" EXECUTE ", "execute", true},
      {"Preflight", "preflight", true}, {"direct", "direct", true},     {"auto", "auto", false},
      {"execute now", "execute now", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(normalize_execution_mode(c.raw), c.normalized);
    EXPECT_EQ(is_valid_execution_mode(normalize_execution_mode(c.raw)), c.valid);
  }
}

// The agent family is matched by its beginning, so "agentx" counts while "my_agent" does not. Case
// and outer blanks are ignored, and "gui" alone is not taken for "app_gui".
TEST(WriteGateNames, PlanChannelSources) {
  struct Case {
    std::string source;
    bool plan_channel;
  } cases[] = {
      {"app_gui", true},      {" APP_GUI ", true},   {"agent.react", true},  {"agent", true},
      {"agentx", true},       {"plan_executor.execute", true},               {"plan_executor.preflight", true},
      {"tool_api", false},    {" Tool_API ", false}, {"", false},            {"my_agent", false},
      {"cli", false},         {"gui", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(is_plan_channel_source(c.source), c.plan_channel);
  }
}

// Three conditions must hold together: execute mode, no dry run, and a source other than the plan
// executor's preflight. Each false case below breaks exactly one of them.
TEST(WriteGateNames, RequestBackupIsRequiredForRealExecuteWritesButThePreflight) {
  EXPECT_TRUE(requires_request_backup("plan_executor.execute", "execute", false));
  EXPECT_TRUE(requires_request_backup("tool_api", "execute", false));
  EXPECT_TRUE(requires_request_backup("app_gui", "execute", false));
  EXPECT_FALSE(requires_request_backup(" Plan_Executor.Preflight ", "execute", false));
  EXPECT_FALSE(requires_request_backup("plan_executor.execute", "execute", true));
  EXPECT_FALSE(requires_request_backup("plan_executor.execute", "direct", false));
  EXPECT_FALSE(requires_request_backup("app_gui", "preflight", false));
}

// ---------------------------------------------------------------------------
// The gate's steps, in order

TEST_F(WriteGateTest, StepsRunInOrderAndTheFirstFailureIsReturned) {
  // A bare "run.bak" is resolved against the backups directory, not the working directory, so the
  // relative and the absolute form must give this same path.
  const std::string inside = (backup_dir() / "run.bak").string();
  // Rows differ in how far they get. An "app_gui" call with mode "auto" stops at the mode; with an
  // empty mode it becomes "direct" and stops at the source rule; "plan_executor.execute" in
  // execute mode gets past both and stops at the missing backup. A reference that is given is
  // checked for scope even in direct mode, where none is required.
  struct Case {
    const char* name;
    std::string source, mode;
    bool dry_run;
    std::optional<std::string> backup;
    std::string code;           // "" = passes
    std::string mode_out;       // normalised mode on success
    std::string backup_out;     // normalized.request_backup_path on success ("" = null)
  } cases[] = {
      {"mode with blanks and capitals", "plan_executor.execute", " EXECUTE ", false, "run.bak", "", "execute", inside},
      {"unknown mode fails before anything else", "app_gui", "auto", false, std::nullopt, "invalid_execution_mode", "",
       ""},
      {"gui without a mode", "app_gui", "", false, std::nullopt, "write_requires_execute_mode", "", ""},
      {"gui dry run passes", "app_gui", "", true, std::nullopt, "", "direct", ""},
      {"agent in preflight mode", "agent.react", "preflight", false, std::nullopt, "write_requires_execute_mode", "",
       ""},
      {"agent dry run in preflight", "agent.react", "preflight", true, std::nullopt, "", "preflight", ""},
      {"library use in direct mode", "tool_api", "", false, std::nullopt, "", "direct", ""},
      {"empty source in direct mode", "", "direct", false, std::nullopt, "", "direct", ""},
      {"preflight source needs no backup", "plan_executor.preflight", "execute", false, std::nullopt, "", "execute",
       ""},
      {"executor without backup", "plan_executor.execute", "execute", false, std::nullopt, "missing_backup_path", "",
       ""},
      {"blank backup", "plan_executor.execute", "execute", false, "   ", "missing_backup_path", "", ""},
      {"library execute without backup", "tool_api", "execute", false, std::nullopt, "missing_backup_path", "", ""},
      {"backup out of backups/", "plan_executor.execute", "execute", false, "../escape.bak",
       "path.backup_scope_denied", "", ""},
      {"absolute backup inside", "app_gui", "execute", false, inside, "", "execute", inside},
      {"gui execute dry run needs no backup", "app_gui", "execute", true, std::nullopt, "", "execute", ""},
      {"direct write with a reference outside backups/", "tool_api", "direct", false, "/etc/passwd",
       "path.backup_scope_denied", "", ""},
      {"direct write with a reference inside", "tool_api", "direct", false, "run.bak", "", "direct", inside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rows leave their events in the same log, so each row compares against the count just
    // before its own call.
    const std::size_t events_before = audit().size();
    Value r = validate_write_tool_call(call(c.source, c.mode, c.dry_run, c.backup), Value::make_map());
    if (c.code.empty()) {
      ASSERT_TRUE(truthy(r["ok"])) << r.debug_string();
      EXPECT_EQ(r["execution_mode"], Value(c.mode_out));
      // Without a backup the key holds null.
      EXPECT_EQ(r["normalized"]["request_backup_path"], c.backup_out.empty() ? Value() : Value(c.backup_out));
      EXPECT_EQ(audit().size(), events_before) << "a passed gate writes no audit event";
    } else {
      EXPECT_FALSE(truthy(r["ok"]));
      EXPECT_EQ(r["error_code"], Value(c.code)) << r.debug_string();
      ASSERT_EQ(audit().size(), events_before + 1) << "every refusal is audited";
      // Taken as a copy, so it does not depend on the lifetime of the list that audit() returns.
      const Value event = audit().back();
      EXPECT_EQ(event["status"], Value("failed"));
      EXPECT_EQ(event["error"]["error_code"], Value(c.code));
    }
  }
}

TEST_F(WriteGateTest, RefusalsCarryTheirMessagesAndAuditDetails) {
  Value r = validate_write_tool_call(call("app_gui", "auto"), Value());
  EXPECT_EQ(r["message"], Value("execution_mode must be direct/preflight/execute"));
  // The details hold what was known when the check failed: here the operation and the rejected
  // mode. The source is added only by the later source check.
  EXPECT_EQ(audit().back()["details"], vmap({{"op", "add_entry"}, {"execution_mode", "auto"}}));

  r = validate_write_tool_call(call(" app_gui ", ""), Value());
  EXPECT_EQ(r["message"],
            Value("Writes are only allowed during plan execution (save to Plan first, then click Execute)."));
  // The source is stored exactly as given, blanks included, although it was trimmed for the
  // comparison. The mode is stored normalised, so the empty text appears as "direct".
  EXPECT_EQ(audit().back()["details"], vmap({{"op", "add_entry"}, {"execution_mode", "direct"}, {"source", " app_gui "}}));

  r = validate_write_tool_call(call("plan_executor.execute", "execute"), Value());
  EXPECT_EQ(r["message"], Value("Execute-mode write requires request_backup_path."));
}

TEST_F(WriteGateTest, PathPolicyFailuresKeepTheirCodeAndResolvedPath) {
  Value r = validate_write_tool_call(call("plan_executor.execute", "execute", false, "../escape.bak"), Value());
  EXPECT_EQ(r["error_code"], Value("path.backup_scope_denied"));
  EXPECT_EQ(r["message"], Value("Backup path must stay under dataset backups/."));
  // One ".." from backups/ leads to the dataset directory, so this is the path the caller must be
  // shown.
  const std::string escaped = (dataset_dir() / "escape.bak").string();
  EXPECT_EQ(r["resolved_path"], Value(escaped));
  const Value details = audit().back()["details"];
  EXPECT_EQ(details["op"], Value("add_entry"));
  // The raw text is kept beside the resolved path, so the log shows both what was asked for and
  // where it would have led.
  EXPECT_EQ(details["request_backup_path"], Value("../escape.bak"));
  EXPECT_EQ(details["resolved_path"], Value(escaped)) << "the policy's details are merged in";
}

// Three ways out of backups/ that a comparison of plain text would miss, followed by a path that
// contains ".." but stays inside.
TEST_F(WriteGateTest, BackupScopeComparesPathComponentsAfterResolving) {
  fs::create_directories(backup_dir());
  // A sibling whose name only starts with "backups".
  fs::create_directories(dataset_dir() / "backups-evil");
  // As text, this path begins with the full path of backups/. Only a comparison of whole path
  // components tells the two directories apart.
  const std::string sibling = (dataset_dir() / "backups-evil" / "x.bak").string();
  // A link inside backups/ that leads out of it.
  fs::create_directories(root.path() / "outside");
  // Read literally, "link/x.bak" lies inside backups/; it is found to be outside only once the
  // link is followed.
  fs::create_directory_symlink(root.path() / "outside", backup_dir() / "link");

  for (const std::string& raw : {sibling, std::string("link/x.bak"), std::string("sub/../../inventory.yaml")}) {
    SCOPED_TRACE(raw);
    Value r = validate_write_tool_call(call("plan_executor.execute", "execute", false, raw), Value());
    EXPECT_EQ(r["error_code"], Value("path.backup_scope_denied")) << r.debug_string();
  }
  // Here the single ".." only cancels "sub", leaving backups/run.bak. The accepted value is the
  // resolved path, without the detour, and "sub" is not created by this test.
  Value ok = validate_write_tool_call(call("plan_executor.execute", "execute", false, "sub/../run.bak"), Value());
  EXPECT_EQ(ok["normalized"]["request_backup_path"], Value((backup_dir() / "run.bak").string()));
}

TEST_F(WriteGateTest, DryRunFailuresAreAuditedAndDryRunSuccessesAreNot) {
  // 30 February has the right shape but does not exist, so the check has to consult the calendar
  // and not just the pattern. A dry run goes through the same request checks as a real call.
  Value bad = validate_write_tool_call(call("tool_api", "", true, std::nullopt, "tool_add_entry"),
                                       vmap({{"stored_at", "2024-02-30"}, {"positions", "1"}}));
  EXPECT_EQ(bad["error_code"], Value("invalid_date"));
  ASSERT_EQ(audit().size(), 1u);
  EXPECT_EQ(audit().back()["status"], Value("failed"));

  Value good = validate_write_tool_call(call("tool_api", "", true, std::nullopt, "tool_add_entry"),
                                        vmap({{"stored_at", "2024-02-28"}, {"positions", "1"}}));
  EXPECT_TRUE(truthy(good["ok"]));
  // Still the one event from the refused call above: the accepted dry run added nothing.
  EXPECT_EQ(audit().size(), 1u);
}

// ---------------------------------------------------------------------------
// Request validators

TEST_F(WriteGateTest, BuiltInRequestValidators) {
  // An expected message is compared only for rows with a code. A null in the last column means
  // that no normalised keys are checked for that row.
  struct Case {
    const char* name;
    std::string tool;
    Value payload;
    std::string code;     // "" = passes
    std::string message;
    Value normalized;     // extra normalised keys expected on success
  };
  // Shared by a table row and by the audit check after the loop, which must see the same conflict.
  const Value fields_conflict = vmap({{"stored_at", "2024-01-01"}, {"frozen_at", "2024-01-02"}});
  // The date aliases follow different rules per tool. When adding, stored_at is used and a bad
  // frozen_at beside it is not even looked at; when editing, the two must agree or the call is
  // refused. A missing date is reported as "None". Action words are trimmed and mapped to an
  // English form, which is returned under action_en next to the other normalised values.
  Case cases[] = {
      {"add: bad date", "tool_add_entry", vmap({{"stored_at", "2024-13-01"}, {"positions", "1"}}), "invalid_date",
       "Invalid date format: 2024-13-01", Value()},
      {"add: stored_at wins over frozen_at", "tool_add_entry",
       vmap({{"stored_at", "2024-01-01"}, {"frozen_at", "bad"}, {"positions", vlist({1})}}), "", "", Value()},
      {"add: frozen_at alone", "tool_add_entry", vmap({{"frozen_at", "bad"}, {"positions", "1"}}), "invalid_date",
       "Invalid date format: bad", Value()},
      {"add: no date", "tool_add_entry", vmap({{"positions", "1"}}), "invalid_date", "Invalid date format: None",
       Value()},
      {"add: date value", "tool_add_entry", vmap({{"frozen_at", Date{2024, 5, 6}}, {"positions", "1"}}), "", "",
       Value()},
      {"add: empty list", "tool_add_entry", vmap({{"stored_at", "2024-01-01"}, {"positions", vlist({})}}),
       "empty_positions", "At least one position is required", Value()},
      {"add: empty text", "tool_add_entry", vmap({{"stored_at", "2024-01-01"}, {"positions", ""}}),
       "empty_positions", "At least one position is required", Value()},
      {"edit: no fields", "tool_edit_entry", vmap({{"fields", Value::make_map()}}), "no_fields",
       "At least one field must be provided", Value()},
      {"edit: alias conflict", "tool_edit_entry", vmap({{"fields", fields_conflict}}),
       "invalid_field_alias_conflict", "fields.stored_at conflicts with fields.frozen_at", Value()},
      {"edit: equal aliases", "tool_edit_entry",
       vmap({{"fields", vmap({{"stored_at", "2024-01-01"}, {"frozen_at", "2024-01-01"}})}}), "", "", Value()},
      {"edit: bad legacy date", "tool_edit_entry", vmap({{"fields", vmap({{"frozen_at", "soon"}})}}),
       "invalid_date", "Invalid date format: soon", Value()},
      {"edit: plain field", "tool_edit_entry", vmap({{"fields", vmap({{"note", "x"}})}}), "", "", Value()},
      {"takeout: bad date", "tool_takeout", vmap({{"date_str", "yesterday"}, {"entries", vlist({1})}, {"action", "takeout"}}),
       "invalid_date", "Invalid date format: yesterday", Value()},
      {"takeout: no entries", "tool_takeout", vmap({{"date_str", "2024-01-01"}, {"entries", vlist({})}, {"action", "takeout"}}),
       "empty_entries", "No entries provided", Value()},
      {"takeout: unknown action", "tool_takeout",
       vmap({{"date_str", "2024-01-01"}, {"entries", vlist({1})}, {"action", "thaw"}}), "invalid_action",
       "Action must be takeout/move", Value()},
      {"takeout: chinese action", "tool_takeout",
       vmap({{"date_str", "2024-01-01"}, {"entries", vlist({1})}, {"action", "取出"}}), "", "",
       vmap({{"action_en", "takeout"}})},
      {"move: tidy-up word", "tool_move", vmap({{"date_str", "2024-01-01"}, {"entries", "1:2->3"}, {"action", " 整理 "}}),
       "", "", vmap({{"action_en", "move"}})},
      {"rollback: blank path", "tool_rollback", vmap({{"backup_path", "  "}}), "missing_backup_path",
       "backup_path must be a non-empty string", Value()},
      {"rollback: no path", "tool_rollback", Value::make_map(), "missing_backup_path",
       "backup_path must be a non-empty string", Value()},
      {"rollback: trimmed", "tool_rollback", vmap({{"backup_path", " a.bak "}}), "", "",
       vmap({{"backup_path", "a.bak"}})},
      {"batch tools have none", "tool_batch_edit_entries", Value(), "", "", Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "tool_api" with an empty mode passes all the earlier steps, so any refusal in this loop
    // comes from the request validator.
    Value r = validate_write_tool_call(call("tool_api", "", false, std::nullopt, c.tool), c.payload);
    if (c.code.empty()) {
      ASSERT_TRUE(truthy(r["ok"])) << r.debug_string();
      if (c.normalized.is_map()) {
        // Only the expected keys are compared; further normalised keys do not fail the row.
        for (const auto& e : c.normalized.as_map()) EXPECT_EQ(r["normalized"][e.key()], e.value);
      }
    } else {
      EXPECT_EQ(r["error_code"], Value(c.code)) << r.debug_string();
      EXPECT_EQ(r["message"], Value(c.message));
    }
  }
  // All conflict texts go into the audit details.
  validate_write_tool_call(call("tool_api", "", false, std::nullopt, "tool_edit_entry"),
                           vmap({{"fields", fields_conflict}}));
  // The message names the conflict for the caller, while the audit details carry the conflict
  // texts as a list under "errors".
  EXPECT_EQ(audit().back()["details"],
            vmap({{"op", "add_entry"}, {"errors", vlist({"fields.stored_at conflicts with fields.frozen_at"})}}));
}

// The payload is wrong as well and would give invalid_date, so the code returned shows which check
// ran first.
TEST_F(WriteGateTest, ModeIsCheckedBeforeTheRequestValidator) {
  Value r = validate_write_tool_call(call("tool_api", "auto", false, std::nullopt, "tool_add_entry"),
                                     vmap({{"stored_at", "bad"}}));
  EXPECT_EQ(r["error_code"], Value("invalid_execution_mode"));
}

TEST_F(WriteGateTest, GivenValidatorsReplaceTheBuiltInOne) {
  // The presence of an issue is what refuses the call, not its contents. This one is entirely
  // empty, and the gate fills in the default code and message.
  RequestValidator no_code = [](const Value&) {
    RequestCheck c;
    c.issue = FailureInfo{};
    return c;
  };
  Value r = validate_write_tool_call(call("tool_api", ""), Value(), no_code);
  EXPECT_EQ(r["error_code"], Value("validation_failed"));
  EXPECT_EQ(r["message"], Value("Write validation failed"));

  // Shows both results a validator can give: an issue, or no issue with normalised keys for the
  // gate to merge into its own.
  RequestValidator box_rules = [](const Value& payload) {
    if (!payload.contains("box")) {
      RequestCheck c;
      // The null under "box" is deliberate: it must have disappeared by the time the details reach
      // the audit log.
      c.issue = FailureInfo::from_issue(
          vmap({{"error_code", "invalid_box"}, {"message", "box must be an integer"}, {"details", vmap({{"box", Value()}})}}));
      return c;
    }
    return RequestCheck{std::nullopt, vmap({{"box", payload["box"]}})};
  };
  // The built-in rule for tool_rollback would answer an empty payload with missing_backup_path, so
  // invalid_box proves that it was not consulted.
  r = validate_write_tool_call(call("tool_api", "", false, std::nullopt, "tool_rollback"), Value::make_map(), box_rules);
  EXPECT_EQ(r["error_code"], Value("invalid_box")) << "the given validator wins over the built-in one";
  EXPECT_EQ(audit().back()["details"], vmap({{"op", "add_entry"}})) << "null context values are dropped";

  r = validate_write_tool_call(call("tool_api", ""), vmap({{"box", 3}}), box_rules);
  // The validator's keys are added to the gate's own; request_backup_path stays, as null.
  EXPECT_EQ(r["normalized"], vmap({{"request_backup_path", Value()}, {"box", 3}}));
}

// ---------------------------------------------------------------------------
// The request-level backup

TEST_F(WriteGateTest, RequestBackupIsNotTakenForDryRunsOrOtherModes) {
  // Each call fails a condition for needing a backup: the first is a dry run, the others are not
  // in execute mode. The unknown mode "auto" is no error here, because refusing it is the gate's
  // task.
  EXPECT_EQ(resolve_request_backup_path(store, dataset(), "execute", true, std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_request_backup_path(store, dataset(), "", false, std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_request_backup_path(store, dataset(), "preflight", false, std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_request_backup_path(store, dataset(), "auto", false, std::nullopt), std::nullopt);
  // Returning nothing must also mean doing nothing: no backup file and no audit event.
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(audit().empty());
}

TEST_F(WriteGateTest, GivenRequestBackupIsResolvedUnderBackups) {
  // Mode text is normalised here too. The file plan.bak is not created by this test, so resolving
  // the path does not depend on its existence.
  auto p = resolve_request_backup_path(store, dataset(), " Execute", false, std::string("plan.bak"));
  EXPECT_EQ(p, backup_dir() / "plan.bak");
  EXPECT_TRUE(audit().empty()) << "a given backup is not taken again";

  // Caught by hand because the test needs the code inside the exception. The failure line after
  // the call reports the case where nothing is thrown.
  try {
    resolve_request_backup_path(store, dataset(), "execute", false, std::string("../../other/inventory.yaml"));
    ADD_FAILURE() << "no error";
  } catch (const PathPolicyError& e) {
    EXPECT_EQ(e.code(), "path.backup_scope_denied");
  }
  try {
    // Blank text is not the same as no value: it is an error, whereas a missing value asks for a
    // new backup to be taken.
    resolve_request_backup_path(store, dataset(), "execute", false, std::string("   "));
    ADD_FAILURE() << "no error";
  } catch (const PathPolicyError& e) {
    EXPECT_STREQ(e.what(), "request_backup_path resolution returned empty path.");
  }
}

// Ordinary backups are limited in how often they are taken. A restore point for a plan has to
// match the document as it is now, so an older backup must not be handed out in its place.
TEST_F(WriteGateTest, NewRequestBackupHoldsTheCurrentDocumentEvenInsideTheThrottleWindow) {
  auto first = create_yaml_backup(inventories(), dataset());
  ASSERT_TRUE(first);
  // The content has to change in between; otherwise the older backup would equal the current file
  // and the comparison below would prove nothing.
  put(dataset(), one_record_document("changed"));  // within 30 s of the first backup

  auto p = resolve_request_backup_path(store, dataset(), "execute", false, std::nullopt, "plan_executor.execute");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->is_absolute());
  EXPECT_NE(*p, *first) << "a restore point is never served by the throttle";
  // Compared as file contents, so the backup must be an exact copy of the current file.
  EXPECT_EQ(read_file(*p), read_file(dataset()));

  auto events = audit();
  // Exactly one event also shows that neither the first backup nor the two direct puts were
  // logged, so the entry belongs to the request backup.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["action"], Value("backup"));
  EXPECT_EQ(events[0]["source"], Value("plan_executor.execute"));
  EXPECT_EQ(events[0]["backup_path"], Value(p->string()));

  // Called without a source, the backup is logged under the name "write_gate".
  resolve_request_backup_path(store, dataset(), "execute", false, std::nullopt);
  EXPECT_EQ(audit().back()["source"], Value("write_gate"));
}

// The failure is thrown and not returned as an empty value, because empty already means that no
// backup is needed and the caller would go on to write.
TEST_F(WriteGateTest, RequestBackupOfAMissingDocumentFails) {
  try {
    resolve_request_backup_path(store, dataset("absent"), "execute", false, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const TundrelError& e) {
    EXPECT_EQ(e.code(), "backup_create_failed");
    EXPECT_STREQ(e.what(), "Failed to create request-level backup before execute write.");
  }
}

// ---------------------------------------------------------------------------
// Actor context and audit meta

TEST(WriteGateActor, ProcessSessionIdIsMadeOnce) {
  // Bound as a reference so that the next check can compare addresses: both calls must return the
  // same string object, not two equal ones.
  const std::string& id = process_session_id();
  EXPECT_TRUE(std::regex_match(id, std::regex("session-[0-9]{14}-[0-9a-f]{8}"))) << id;
  EXPECT_EQ(&id, &process_session_id());
  EXPECT_EQ(id, process_session_id());
}

TEST(WriteGateActor, TraceIdsAreNewEachTime) {
  // A set drops duplicates, so twenty entries at the end mean that no id was repeated.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string t = new_trace_id();
    EXPECT_TRUE(std::regex_match(t, std::regex("trace-[0-9a-f]{32}"))) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(WriteGateActor, BuildActorContext) {
  // A missing session falls back to the process-wide id, but a missing trace stays null here;
  // build_audit_meta creates one when the event is described.
  EXPECT_EQ(build_actor_context(), vmap({{"session_id", process_session_id()}, {"trace_id", Value()}}));
  EXPECT_EQ(build_actor_context("s-1", "t-1"), vmap({{"session_id", "s-1"}, {"trace_id", "t-1"}}));
  // Blank text counts as not given, for both ids.
  EXPECT_EQ(build_actor_context("  ", ""), vmap({{"session_id", process_session_id()}, {"trace_id", Value()}}));
}

TEST(WriteGateActor, AuditMetaTakesIdsFromTheActorContext) {
  // Declared before the call built on it, and therefore destroyed after it.
  FileStore store;
  // The braces matter: with parentheses, this line would be read as the declaration of a function.
  WriteCall c{ToolCallContext(store)};
  c.action = "takeout";
  c.tool_name = "tool_takeout";
  c.tool_input = vmap({{"entries", vlist({1})}});
  Value meta = build_audit_meta(c, "success", vmap({{"op", "takeout"}}));
  EXPECT_EQ(meta["action"], Value("takeout"));
  EXPECT_EQ(meta["source"], Value("tool_api"));
  EXPECT_EQ(meta["tool_name"], Value("tool_takeout"));
  EXPECT_EQ(meta["session_id"], Value(process_session_id()));
  // No actor context was set, so the trace id is generated and only its form can be checked.
  EXPECT_TRUE(std::regex_match(std::string(meta["trace_id"].as_string()), std::regex("trace-[0-9a-f]{32}")));
  EXPECT_EQ(meta["status"], Value("success"));
  EXPECT_EQ(meta["details"], vmap({{"op", "takeout"}}));
  EXPECT_EQ(meta["tool_input"], c.tool_input);
  // On success the key is left out altogether, not set to null.
  EXPECT_FALSE(meta.contains("error"));
  EXPECT_NE(build_audit_meta(c, "success", Value())["trace_id"], meta["trace_id"]) << "a new trace per call";

  c.ctx.source = "agent.react";
  // Once the context supplies both ids they are used unchanged, which lets several events of one
  // agent turn share a trace.
  c.ctx.actor_context = vmap({{"session_id", "agent-session"}, {"trace_id", "turn-7"}});
  meta = build_audit_meta(c, "failed", Value(), vmap({{"error_code", "x"}}));
  EXPECT_EQ(meta["source"], Value("agent.react"));
  EXPECT_EQ(meta["session_id"], Value("agent-session"));
  EXPECT_EQ(meta["trace_id"], Value("turn-7"));
  EXPECT_EQ(meta["error"], vmap({{"error_code", "x"}}));
}

// ---------------------------------------------------------------------------
// Writing after the gate

TEST_F(WriteGateTest, WriteOptionsUseTheRequestBackupAndRefuseALostUpdate) {
  WriteCall c = call("plan_executor.execute", "execute", false, "run.bak");
  // Switched off so that the flag can be seen to travel from the call context into the write
  // options.
  c.ctx.auto_backup = false;
  Value gate = validate_write_tool_call(c, Value());
  ASSERT_TRUE(truthy(gate["ok"]));

  LoadedDocument loaded = store.load_yaml_with_base(dataset());
  // A separate copy is edited, so the loaded document stays as it was read and can serve as the
  // "before" state of the audit.
  Value candidate = loaded.document();
  candidate["inventory"].push_back(record(2, 1, 2));
  WriteOptions options = build_write_options(c, gate, build_audit_meta(c, "success", vmap({{"op", "add_entry"}})), loaded);
  EXPECT_FALSE(options.auto_backup);
  EXPECT_EQ(options.backup_path, backup_dir() / "run.bak");
  // Compared by address: the options point into the loaded document and do not own it, so it has
  // to outlive the write.
  EXPECT_EQ(options.before_data, &loaded.document());
  // The base identifies the file state that was read. The store compares it with the file at write
  // time, and that is how a change made in between is noticed.
  EXPECT_EQ(options.expected_base, loaded.base);

  // Someone else replaces the file between the load and the write.
  put(dataset(), one_record_document("theirs"));
  try {
    store.write_yaml(candidate, dataset(), options);
    ADD_FAILURE() << "the stale write went through";
  } catch (const WriteRefusedError& e) {
    EXPECT_EQ(e.code(), "write_conflict");
  }
  // The count stays at one because the refused candidate, which had two records, did not reach the
  // file.
  EXPECT_EQ(store.load_yaml(dataset())["inventory"].size(), 1u);

  // After a conflict the document must be loaded again and the edit repeated on the new content.
  // Reusing the old options would carry the outdated base and be refused again. The gate result
  // does not depend on the document and is used a second time.
  LoadedDocument fresh = store.load_yaml_with_base(dataset());
  Value again = fresh.document();
  again["inventory"].push_back(record(2, 1, 2));
  auto backup = store.write_yaml(again, dataset(), build_write_options(c, gate, build_audit_meta(c, "success", Value()), fresh));
  // The store reports the request's backup path and not one of its own.
  EXPECT_EQ(backup, backup_dir() / "run.bak");
  EXPECT_EQ(audit().back()["tool_name"], Value("tool_batch_add_entries"));
}

TEST_F(WriteGateTest, DirectWritesLetTheFileStoreTakeItsOwnBackup) {
  // Source and mode are both empty, which means a direct library call: no backup is demanded, and
  // the options name none.
  WriteCall c = call("", "");
  Value gate = validate_write_tool_call(c, Value());
  ASSERT_TRUE(truthy(gate["ok"]));
  LoadedDocument loaded = store.load_yaml_with_base(dataset());
  WriteOptions options = build_write_options(c, gate, build_audit_meta(c, "success", Value()), loaded);
  EXPECT_TRUE(options.auto_backup);
  EXPECT_FALSE(options.backup_path);

  Value candidate = loaded.document();
  candidate["inventory"].push_back(record(2, 1, 2));
  CapturedOutput quiet;
  // With no path given and auto_backup on, the store makes the backup itself and returns where it
  // put it.
  auto backup = store.write_yaml(candidate, dataset(), options);
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->parent_path(), backup_dir());
  EXPECT_EQ(backups().size(), 1u);
  EXPECT_EQ(audit().back()["source"], Value("tool_api")) << "an empty source is the library default";
}

// ---------------------------------------------------------------------------
// Audit details

TEST(WriteGateDetails, FieldsAreCleaned) {
  // Keys and texts are both trimmed, and an entry goes when its key or its text is blank or its
  // value is null. The number 3 and the flag false stay: false is a real value and must not be
  // mistaken for an empty one.
  Value given = vmap({{" note ", " kept "}, {"", "dropped"}, {"  ", "dropped"}, {"empty", "   "}, {"none", Value()},
                      {"count", 3}, {"flag", false}});
  EXPECT_EQ(clean_detail_fields(given), vmap({{"note", "kept"}, {"count", 3}, {"flag", false}}));
  // A null argument gives an empty map, so callers can pass optional fields without checking them
  // first.
  EXPECT_EQ(clean_detail_fields(Value()), Value::make_map());
}

// Optional parts that are null, or empty after cleaning, are left out of the details. Values that
// describe a change are kept even when blank: an empty tag_before says that the box had no tag.
TEST(WriteGateDetails, EachOperationsDetails) {
  // Some values are derived from the lists passed in. For the move row, three moves give a count
  // of 3, while the affected ids 9, 3, 9 become 3, 9: sorted, and without the repeat.
  struct Case {
    const char* name;
    Value got, want;
  } cases[] = {
      {"add", add_entry_details({4, 5}, 2, {10, 11}, "2024-01-02", vmap({{"note", " x "}}), vmap({{"a", ""}})),
       vmap({{"op", "add_entry"}, {"record_ids", vlist({4, 5})}, {"count", 2}, {"box", 2},
             {"positions", vlist({10, 11})}, {"frozen_at", "2024-01-02"}, {"fields", vmap({{"note", "x"}})}})},
      {"edit", edit_entry_details(7, 1, 3, vmap({{"note", vmap({{"before", "a"}, {"after", "b"}})}}), Value(),
                                  vmap({{"old", "y"}})),
       vmap({{"op", "edit_entry"}, {"record_id", 7}, {"box", 1}, {"position", 3},
             {"field_changes", vmap({{"note", vmap({{"before", "a"}, {"after", "b"}})}})},
             {"legacy_fields", vmap({{"old", "y"}})}})},
      {"takeout", takeout_details("2024-03-01", vlist({takeout_record_details(7, 1, 5, vmap({{"note", "n"}}), Value()),
                                                       takeout_record_details(8, 1, 6, Value(), Value())})),
       vmap({{"op", "takeout"}, {"date", "2024-03-01"}, {"count", 2},
             {"records", vlist({vmap({{"record_id", 7}, {"box", 1}, {"position", 5}, {"fields", vmap({{"note", "n"}})}}),
                                vmap({{"record_id", 8}, {"box", 1}, {"position", 6}})})}})},
      {"move", move_details("2024-03-01", vlist({move_record_details(9, 1, 1, 1, 2, Value(), Value()),
                                                 move_record_details(3, 1, 4, 2, 4, Value(), Value()),
                                                 move_record_details(9, 1, 2, 1, 3, Value(), Value())}),
                            {9, 3, 9}),
       vmap({{"op", "move"}, {"date", "2024-03-01"}, {"count", 3},
             {"moves", vlist({vmap({{"record_id", 9}, {"from_box", 1}, {"from_position", 1}, {"to_box", 1}, {"to_position", 2}}),
                              vmap({{"record_id", 3}, {"from_box", 1}, {"from_position", 4}, {"to_box", 2}, {"to_position", 4}}),
                              vmap({{"record_id", 9}, {"from_box", 1}, {"from_position", 2}, {"to_box", 1}, {"to_position", 3}})})},
             {"affected_record_ids", vlist({3, 9})}})},
      {"tag", set_box_tag_details(2, "", "Media"),
       vmap({{"op", "set_box_tag"}, {"box", 2}, {"tag_before", ""}, {"tag_after", "Media"}})},
      {"indexing", set_box_layout_indexing_details("numeric", "alphanumeric"),
       vmap({{"op", "set_box_layout_indexing"}, {"indexing_before", "numeric"}, {"indexing_after", "alphanumeric"}})},
      {"boxes add", manage_boxes_details("add", 5, 7, vlist({6, 7})),
       vmap({{"op", "manage_boxes"}, {"sub_op", "add"}, {"box_count_before", 5}, {"box_count_after", 7},
             {"added_boxes", vlist({6, 7})}})},
      {"boxes remove, gaps kept", manage_boxes_details("remove", 5, 4, Value(), 3),
       vmap({{"op", "manage_boxes"}, {"sub_op", "remove"}, {"box_count_before", 5}, {"box_count_after", 4},
             {"removed_box", 3}})},
      {"boxes remove, renumbered", manage_boxes_details("remove", 5, 4, Value(), 3, "renumber_contiguous",
                                                        vmap({{"4", 3}, {"5", 4}})),
       vmap({{"op", "manage_boxes"}, {"sub_op", "remove"}, {"box_count_before", 5}, {"box_count_after", 4},
             {"removed_box", 3}, {"renumber_mode", "renumber_contiguous"}, {"box_mapping", vmap({{"4", 3}, {"5", 4}})}})},
      {"rollback", rollback_details("/b/x.bak", Value()), vmap({{"op", "rollback"}, {"requested_backup", "/b/x.bak"}})},
      {"rollback from event", rollback_details(Value(), vmap({{"audit_seq", 4}})),
       vmap({{"op", "rollback"}, {"requested_from_event", vmap({{"audit_seq", 4}})}})},
      {"failure", failure_details("add_entry", vmap({{"box", 2}, {"positions", Value()}, {"load_error", "boom"}})),
       vmap({{"op", "add_entry"}, {"box", 2}, {"load_error", "boom"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are printed, because a plain true-or-false check would not show where two nested
    // values differ.
    EXPECT_TRUE(c.got.identical(c.want)) << c.got.debug_string() << "\n" << c.want.debug_string();
  }
}

TEST(WriteGateDetails, RecordFieldsAreSplitByTheSchema) {
  // Only short_name is declared as a custom field, so old_key, which the record still carries, has
  // to be treated as legacy.
  Value meta = vmap({{"custom_fields", vlist({vmap({{"key", "short_name"}, {"type", "str"}})})}});
  Value rec = vmap({{"id", 1}, {"box", 1}, {"position", 2}, {"short_name", " A "}, {"note", ""}, {"old_key", "v"}});
  // The id, box and position are left out of both groups, and the blank note is dropped by the
  // cleaning. " A " is trimmed to "A".
  EXPECT_EQ(record_detail_fields(rec, meta),
            vmap({{"fields", vmap({{"short_name", "A"}})}, {"legacy_fields", vmap({{"old_key", "v"}})}}));
}

}  // namespace
}  // namespace tundrel
