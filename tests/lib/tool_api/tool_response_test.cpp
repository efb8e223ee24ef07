/*
 * Pins down how failures leave the tool layer: as a response value for the caller and, for write
 * tools, also as a failed event in the audit log. Most tests fill a FailureInfo, pass it with a
 * prepared write call to failure_result, then read the response and the newest audit event side by
 * side. The integrity tests run one stage earlier, where validate_data_or_error turns a document
 * into either nothing or such a FailureInfo. The guard tests throw from tool bodies and expect an
 * ordinary response back.
 */
#include "lib/tool_api/tool_response.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/base/errors.h"
#include "lib/store/file_store_fixture.h"
#include "lib/tool_api/write_gate.h"

namespace tundrel {
namespace {

using test::document;
using test::FileStoreTest;
using test::layout;
using test::one_record_document;
using test::record;
using test::ScopedEnv;

// GoogleTest builds a new fixture object per test, so each test starts with its own stored
// one-record dataset.
class FailureResultTest : public FileStoreTest {
 protected:
  FailureResultTest() { put(dataset(), one_record_document()); }

  // Source, session and trace ids are set to recognisable values, so a test can tell ids copied
  // from the call from generated ones.
  WriteCall add_call() const {
    WriteCall c(context());
    c.yaml_path = dataset();
    c.action = "add_entry";
    c.tool_name = "tool_add_entry";
    c.ctx.source = "plan_executor.execute";
    c.ctx.actor_context = vmap({{"session_id", "s-9"}, {"trace_id", "t-9"}});
    // The raw input has positions as the text "10", while the details built below hold the integer
    // 10. The two forms let the test see that each is recorded as it was given.
    c.tool_input = vmap({{"box", 1}, {"positions", "10"}});
    return c;
  }
};

TEST_F(FailureResultTest, ResponseShapeAndTheFailedAuditEvent) {
  WriteCall c = add_call();
  FailureInfo f;
  f.error_code = "position_conflict";
  f.message = "Position conflict";
  f.details = failure_details("add_entry", vmap({{"box", 1}, {"positions", vlist({10})}}));
  // The conflict position goes in as the integer 10 and must come out as the text "10" in the
  // response; the null short_name has to survive beside it.
  f.extra = vmap({{"conflicts", vlist({vmap({{"id", 1}, {"short_name", Value()}, {"position", 10}})})}});
  Value r = failure_result(c, f);
  EXPECT_TRUE(r.identical(vmap({{"ok", false},
                                {"error_code", "position_conflict"},
                                {"message", "Position conflict"},
                                {"conflicts", vlist({vmap({{"id", 1}, {"short_name", Value()}, {"position", "10"}})})}})))
      << r.debug_string();
  EXPECT_FALSE(r.contains("details")) << "write tools keep their details in the audit event";

  auto events = audit();
  // Fatal on purpose: with no event, the index on the next line would read past the end.
  ASSERT_EQ(events.size(), 1u);
  const Value& e = events[0];
  EXPECT_EQ(e["action"], Value("add_entry"));
  EXPECT_EQ(e["status"], Value("failed"));
  EXPECT_EQ(e["source"], Value("plan_executor.execute"));
  EXPECT_EQ(e["tool_name"], Value("tool_add_entry"));
  EXPECT_EQ(e["session_id"], Value("s-9"));
  EXPECT_EQ(e["trace_id"], Value("t-9"));
  EXPECT_EQ(e["details"], vmap({{"op", "add_entry"}, {"box", 1}, {"positions", vlist({10})}}))
      << "positions in details stay integers";
  EXPECT_EQ(e["tool_input"], c.tool_input);
  EXPECT_EQ(e["error"], vmap({{"error_code", "position_conflict"}, {"message", "Position conflict"}}));
  // No backup was made, which is recorded as null, whereas the absence of warnings is recorded as
  // an empty list.
  EXPECT_TRUE(e["backup_path"].is_null());
  EXPECT_EQ(e["warnings"], Value::make_list());
}

// Null and empty differ for the caller: a null list leaves the key out of the response, an empty
// one keeps it. The audit event treats both alike and leaves the key out.
TEST_F(FailureResultTest, ErrorListsAreKeptEvenWhenEmptyButOnlyNonEmptyOnesAreAudited) {
  struct Case {
    const char* name;
    Value errors, errors_detail;
    bool response_has_errors, response_has_detail, audit_has_errors, audit_has_detail;
  } cases[] = {
      {"none", Value(), Value(), false, false, false, false},
      {"empty list", Value::make_list(), Value(), true, false, false, false},
      {"texts and details", vlist({"bad", 5}), vlist({vmap({{"message", "bad"}})}), true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailureInfo f;
    f.error_code = "integrity_validation_failed";
    f.message = "Validation failed";
    f.errors = c.errors;
    f.errors_detail = c.errors_detail;
    Value r = failure_result(add_call(), f);
    EXPECT_EQ(r.contains("errors"), c.response_has_errors);
    EXPECT_EQ(r.contains("errors_detail"), c.response_has_detail);
    // The size picks out the last row, whose errors mix the text "bad" with the integer 5; the 5
    // must be returned as "5". For the null row the first condition already stops the test.
    if (c.response_has_errors && c.errors.size() == 2) {
      EXPECT_EQ(r["errors"], vlist({"bad", "5"})) << "as texts";
    }
    // The log grows with each row, so the last event is the one this row produced.
    const Value error = audit().back()["error"];
    EXPECT_EQ(error.contains("errors"), c.audit_has_errors);
    EXPECT_EQ(error.contains("errors_detail"), c.audit_has_detail);
  }
}

TEST_F(FailureResultTest, PositionsRenderWithTheLoadedDocumentsLayout) {
  Value alpha = layout();
  alpha.set("indexing", "alphanumeric");
  // Declared before the call that will point to it, so it is still alive whenever the call is
  // used.
  const Value loaded = document(vlist({record(1, 1, 10)}), alpha);
  WriteCall c = add_call();
  FailureInfo f;
  f.error_code = "position_conflict";
  f.message = "Position conflict";
  f.extra = vmap({{"conflicts", vlist({vmap({{"position", 10}})})}});

  EXPECT_EQ(failure_result(c, f)["conflicts"].at(0)["position"], Value("10")) << "nothing loaded: numbers as text";
  // Setting the loaded document is the sole change between the two checks: the same integer 10 is
  // rendered "10" without it and "B1" with the alphanumeric layout.
  c.before_data = &loaded;
  EXPECT_EQ(failure_result(c, f)["conflicts"].at(0)["position"], Value("B1"));
}

TEST_F(FailureResultTest, AnUnwritableAuditLogStillGivesTheResponse) {
  WriteCall c = add_call();
  c.yaml_path = root.path() / "not-managed" / "draft.yaml";
  // Positional initialisation: code and message first, then four values. All four are null, so
  // their order does not matter here.
  FailureInfo f{"load_failed", "Failed to load YAML file: gone", Value(), Value(), Value(), Value()};
  Value r = failure_result(c, f);
  EXPECT_EQ(r["error_code"], Value("load_failed"));

  // An audit directory that is a file.
  c.yaml_path = dataset();
  // Order matters: the dataset directory must exist, and the audit directory must be gone before a
  // plain file can take its name. After that, nothing can be created below that path.
  fs::create_directories(dataset_dir());
  fs::remove_all(dataset_dir() / "audit");
  test::write_file(dataset_dir() / "audit", "not a directory");
  EXPECT_EQ(failure_result(c, f)["error_code"], Value("load_failed"));
}

TEST(FailureInfoTest, FromIssue) {
  FailureInfo f = FailureInfo::from_issue(
      vmap({{"error_code", "invalid_count"}, {"message", "count must be a positive integer"}, {"details", vmap({{"count", 0}})}}));
  EXPECT_EQ(f.error_code, "invalid_count");
  EXPECT_EQ(f.message, "count must be a positive integer");
  EXPECT_EQ(f.details, vmap({{"count", 0}}));
  // Code and message are taken only as a pair. With just {"error_code": "x"} the result is
  // validation_failed, not "x", and a null issue gets the same two defaults.
  for (const Value& incomplete : {vmap({{"error_code", "x"}}), vmap({{"message", "y"}}), Value()}) {
    FailureInfo g = FailureInfo::from_issue(incomplete);
    EXPECT_EQ(g.error_code, "validation_failed");
    EXPECT_EQ(g.message, "Write validation failed");
  }
}

TEST(ToolResponseTest, ReadToolResponses) {
  EXPECT_TRUE(tool_success(vmap({{"count", 1}})).identical(vmap({{"ok", true}, {"result", vmap({{"count", 1}})}})));
  EXPECT_TRUE(tool_failure("invalid_box", "Box must be within 1-5", vmap({{"box", 9}}))
                  .identical(vmap({{"ok", false},
                                   {"error_code", "invalid_box"},
                                   {"message", "Box must be within 1-5"},
                                   {"details", vmap({{"box", 9}})}})));
  EXPECT_FALSE(tool_failure("not_found", "x").contains("details"));
}

// ---------------------------------------------------------------------------
// Integrity validation before a write

class IntegrityTest : public ::testing::Test {
 protected:
  // The null value stands for an unset variable, so a setting in the developer's shell cannot turn
  // warnings into errors. It holds for the whole test, as a fixture member.
  ScopedEnv strict{"VO2_STRICT_LEGACY_VALIDATION", nullptr};
};

TEST_F(IntegrityTest, ValidDocumentPasses) {
  EXPECT_EQ(validate_data_or_error(one_record_document()), std::nullopt);
}

TEST_F(IntegrityTest, ErrorsBlockWithPrefixListAndDetails) {
  // Both records claim box 1, position 5. Passing only id 2 as changed is enough for the pair to
  // be reported.
  Value doc = document(vlist({record(1, 1, 5), record(2, 1, 5)}));
  auto f = validate_data_or_error(doc, "Write blocked: integrity validation failed", vlist({2}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->error_code, "integrity_validation_failed");
  // A reverse search limited to index 0 is a starts-with test; the text after the prefix is left
  // open.
  EXPECT_EQ(f->message.rfind("Write blocked: integrity validation failed", 0), 0u) << f->message;
  ASSERT_EQ(f->errors.size(), 1u);
  EXPECT_NE(std::string(f->errors.at(0).as_string()).find("Position conflict"), std::string::npos);
  ASSERT_EQ(f->errors_detail.size(), 1u);
  EXPECT_TRUE(f->errors_detail.at(0).contains("message"));
}

TEST_F(IntegrityTest, ChangedIdsLimitRecordRulesButNotCrossRecordRules) {
  // Record 1 has a fault of its own and record 2 has none, so the outcome depends only on which
  // ids are passed: 2 passes, 1 is refused.
  Value broken = record(1, 1, 1);
  broken.set("stored_at", "not a date");
  Value doc = document(vlist({broken, record(2, 1, 2)}));
  EXPECT_EQ(validate_data_or_error(doc, INTEGRITY_VALIDATION_PREFIX, vlist({2})), std::nullopt)
      << "an untouched record's old fault does not block this write";
  EXPECT_TRUE(validate_data_or_error(doc, INTEGRITY_VALIDATION_PREFIX, vlist({1})));
  EXPECT_TRUE(validate_data_or_error(doc)) << "no ids: every record";
  // An empty id list means the same as none at all, so it cannot be used to say that no record
  // changed.
  EXPECT_TRUE(validate_data_or_error(doc, INTEGRITY_VALIDATION_PREFIX, Value::make_list())) << "empty: every record";
}

TEST_F(IntegrityTest, WarningsBlockOnlyUnderStrictLegacyValidation) {
  Value doc = document(vlist({record(1, 1, 1)}));
  doc["meta"].set("cell_line_options", vlist({"K562", "HeLa"}));
  // "Foo" is outside the two configured options, which counts as a warning: ignored by default,
  // reported as an error once the variable is "1".
  doc["inventory"].as_list()[0].set("cell_line", "Foo");
  EXPECT_EQ(validate_data_or_error(doc), std::nullopt);

  ScopedEnv on("VO2_STRICT_LEGACY_VALIDATION", "1");
  auto f = validate_data_or_error(doc);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->error_code, "integrity_validation_failed");
  ASSERT_EQ(f->errors.size(), 1u);
  EXPECT_NE(std::string(f->errors.at(0).as_string()).find("not in configured options"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Nothing is thrown across the boundary

TEST(ToolGuardTest, ReadToolExceptionsBecomeResponses) {
  EXPECT_EQ(run_tool_guarded("tool_x", [] { return tool_success(Value()); })["ok"], Value(true));

  Value r = run_tool_guarded("tool_x", []() -> Value { throw std::runtime_error("boom"); });
  EXPECT_EQ(r["ok"], Value(false));
  EXPECT_EQ(r["error_code"], Value("internal_error"));
  EXPECT_EQ(r["message"], Value("tool_x failed unexpectedly: boom"));

  // An int is not a std::exception and has no text to quote, so the message stops without the
  // colon and reason seen above.
  r = run_tool_guarded("tool_x", []() -> Value { throw 42; });
  EXPECT_EQ(r["error_code"], Value("internal_error"));
  EXPECT_EQ(r["message"], Value("tool_x failed unexpectedly"));

  // An error that carries its own code keeps it, together with its path and details, instead of
  // becoming internal_error.
  r = run_tool_guarded("tool_x", []() -> Value {
    throw PathPolicyError("path.escape_detected", "Path escapes allowed scope.", "/etc", vmap({{"root", "/r"}}));
  });
  EXPECT_EQ(r["error_code"], Value("path.escape_detected"));
  EXPECT_EQ(r["resolved_path"], Value("/etc"));
  EXPECT_EQ(r["details"], vmap({{"root", "/r"}}));

  // Both branches give the same value because only the as_map() call matters: on a null value it
  // throws.
  r = run_tool_guarded("tool_x", []() -> Value { return Value().as_map().empty() ? Value() : Value(); });
  EXPECT_EQ(r["error_code"], Value("internal_error")) << "a wrong-kind access is a fault, reported, not thrown";
}

TEST_F(FailureResultTest, WriteToolExceptionsAreAuditedAsFailures) {
  WriteCall c = add_call();
  const Value loaded = one_record_document();
  Value r = run_write_tool_guarded(c, [&]() -> Value {
    // The body changes the same call object that the guard holds, through the reference capture,
    // so the guard sees the loaded document even though the body never returns.
    c.before_data = &loaded;  // the body got as far as loading
    throw std::logic_error("bug");
  });
  EXPECT_EQ(r["error_code"], Value("internal_error"));
  EXPECT_EQ(r["message"], Value("tool_add_entry failed unexpectedly: bug"));
  auto events = audit();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], Value("failed"));
  // An unexpected exception has no details to add, so only the operation name is recorded.
  EXPECT_EQ(events[0]["details"], vmap({{"op", "add_entry"}}));
  EXPECT_EQ(events[0]["error"]["error_code"], Value("internal_error"));
}

}  // namespace
}  // namespace tundrel
