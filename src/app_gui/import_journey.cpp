/*
 * Brings legacy data files from the user's selection to the point where an AI agent can migrate
 * them. ImportJourneyService::run asks for the files, stages them in the workspace, tries to
 * pre-convert them, builds the prompt and passes the result to the hand-off callback. A cancelled
 * selection or a staging failure ends the run early, whereas a failed pre-conversion is only
 * recorded and the raw staged files are used. describe_import_journey turns the result into texts
 * and a notice, and state_ mirrors the progress of the latest run.
 */
#include "app_gui/import_journey.h"

#include "app_gui/i18n.h"
#include "app_gui/system_notice.h"
#include "lib/base/text_utils.h"
#include "lib/paths/app_storage.h"

namespace tundrel {

namespace {

// Sent word for word as the last part of the prompt. The numbers are part of the text and step 17
// refers back to step 15, so inserting a step means renumbering and correcting that reference. The
// option names recur between steps too: APPROVE_INGEST is offered in step 16 and is the
// confirmation token in step 17.
const char* const kProtocol[] = {
    "1) First call use_skill with `skill_name` set to `migration`.",
    "2) Scope boundary: work ONLY within migrate/inputs/, migrate/normalized/, and migrate/output/. Do NOT read "
    "inventories/ or any existing managed dataset unless the user explicitly asks to compare.",
    "3) Use repo-relative paths consistently across file tools and shell commands; when you mean the migration "
    "workspace, spell paths as `migrate/...`.",
    "4) Follow the returned skill instructions. Prefer inline `reference_documents` / `shared_reference_documents` "
    "returned by `use_skill`; only call `fs_read` for additional repo-relative files you still need.",
    "5) If a conversion report is available, call fs_read on it and prioritize normalized CSV/schema assets.",
    "6) If pre-conversion is failed/partial or required sheets are missing, fall back to staged raw files.",
    "7) If migrate/output/expected_schema.json, migrate/output/migration_checklist.md, or "
    "migrate/output/vo2_inventory.yaml already exist, inspect them first and resume from the highest valid completed "
    "stage instead of replaying the workflow from scratch.",
    "8) Read and maintain migrate/output/migration_checklist.md as live progress (check items as completed).",
    "9) Run precheck and propose field mapping + schema plan for migrate/output/expected_schema.json, including "
    "optional box_tags mapping when source labels exist.",
    "10) Ask user to approve mapping via question, include options `APPROVE_MAPPING` and `REVISE_MAPPING`.",
    "11) Only after user selects `APPROVE_MAPPING`, lock expected_schema and materialize source materials into "
    "migrate/output/vo2_inventory.yaml.",
    "12) If the approved mapping is identity and the source file is already a valid VO2 YAML, use `fs_copy` instead "
    "of re-emitting the whole file through `fs_write`.",
    "13) Run `validate` with path `migrate/output/vo2_inventory.yaml`; if any errors or warnings remain, repair and "
    "re-run validation.",
    "14) For migration readiness, treat both `error_count > 0` and `warning_count > 0` as blockers, then update "
    "checklist status before import confirmation.",
    "15) Ask user for target dataset name via question, then keep that exact answer for `target_dataset_name`.",
    "16) Before importing, call question and include option `APPROVE_INGEST` for explicit user approval.",
    "17) Only after user selects APPROVE_INGEST, call import_migration_output with confirmation_token=APPROVE_INGEST "
    "and target_dataset_name=<from step 15>.",
    "18) Report final imported dataset path after the import tool succeeds.",
};

Value path_values(const std::vector<fs::path>& paths) {
  Value out = Value::make_list();
  for (const auto& p : paths) out.push_back(Value(p.string()));
  return out;
}

std::string or_text(const std::string& text, const char* fallback) { return text.empty() ? fallback : text; }

}  // namespace

// Blank text becomes "idle", so the stage is never empty after a call.
void ImportJourneyState::set_stage(std::string_view s) {
  std::string t(trim_text(s));
  stage = t.empty() ? "idle" : t;
}

// The same keys are written for success and failure, with an unset path as an empty string, so a
// reader need not test for missing keys.
Value ImportJourneyResult::to_value() const {
  return vmap({{"ok", ok},
               {"stage", stage},
               {"message", message},
               {"error_code", error_code},
               {"staged_input_paths", path_values(staged_input_paths)},
               {"workspace_root", workspace_root.string()},
               {"output_yaml_path", output_yaml_path.string()},
               {"ai_prompt", ai_prompt},
               {"normalized_root", normalized_root.string()},
               {"normalized_assets", path_values(normalized_assets)},
               {"preconvert_status", preconvert_status},
               {"preconvert_message", preconvert_message},
               {"preconvert_report_path", preconvert_report_path.string()},
               {"validation_report", validation_report}});
}

// With data root /data, /data/migrate/inputs/a.xlsx becomes migrate/inputs/a.xlsx, the root itself
// becomes "." and /tmp/a.xlsx stays absolute. Both paths are normalised first so that they are
// compared in the same form. An empty path gives "", which the prompt builder relies on to put in
// its own placeholder.
std::string import_display_path(const fs::path& path, const fs::path& data_root) {
  if (path.empty()) return "";
  const fs::path abs = normalize_path(path);
  if (!data_root.empty()) {
    const fs::path root = normalize_path(data_root);
    if (path_is_within(abs, root)) {
      std::string rel = abs.lexically_relative(root).generic_string();
      return rel.empty() ? "." : rel;
    }
  }
  return abs.generic_string();
}

std::string build_import_ai_prompt(const ImportPromptInputs& in) {
  auto show = [&](const fs::path& p) { return import_display_path(p, in.data_root); };
  std::vector<std::string> lines;
  lines.push_back("Run migration for the staged legacy data files.");
  lines.push_back("Input workspace: " + show(in.input_root));
  lines.push_back("Target output YAML: " + show(in.output_yaml));
  lines.push_back("Staged files:");
  if (in.staged_files.empty()) lines.push_back("- (no files staged)");
  for (const auto& f : in.staged_files) lines.push_back("- " + show(f));
  lines.push_back("");
  lines.push_back("XLSX pre-conversion:");
  lines.push_back("- status: " + or_text(in.preconvert_status, "skipped"));
  lines.push_back("- message: " + or_text(in.preconvert_message, "(no message)"));
  lines.push_back("- normalized workspace: " + or_text(show(in.normalized_root), "(none)"));
  lines.push_back("- conversion report: " + or_text(show(in.report_path), "(none)"));
  lines.push_back("Normalized assets:");
  if (in.normalized_assets.empty()) lines.push_back("- (none)");
  for (const auto& a : in.normalized_assets) lines.push_back("- " + show(a));
  // The fallback is the checklist path that the protocol steps name.
  lines.push_back("Session checklist: " + or_text(show(in.checklist_path), "migrate/output/migration_checklist.md"));
  lines.push_back("");
  lines.push_back("Execution protocol:");
  for (const char* l : kProtocol) lines.push_back(l);
  std::string out;
  // Newlines go between the lines, with none after the last.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Maps a result to one of three outcomes: a hand-off with a success notice, silence after a
// cancel, or a warning with an error notice.
ImportJourneyOutcome describe_import_journey(const ImportJourneyResult& r) {
  ImportJourneyOutcome out;
  if (r.ok) {
    out.hand_off = true;
    out.prompt = r.ai_prompt.empty() ? tr("main.importAiPromptFallback") : r.ai_prompt;
    out.status_text = tr("main.importJourneyStaged");
    out.notice = build_system_notice("import.journey.staged", out.status_text, "success", "app",
                                     SYSTEM_NOTICE_DEFAULT_TIMEOUT_MS, Value(), vmap({{"stage", r.stage}}));
    return out;
  }
  // Cancelling is the user's own choice, so the outcome is returned untouched, without a warning,
  // status text or notice.
  if (r.error_code == "user_cancelled") return out;
  out.warn = true;
  out.warning_title = tr("main.importExistingDataTitle");
  // This one text serves the warning, the status line and the notice, so the three agree.
  out.warning_text = r.message.empty() ? tr("main.importValidatedFailed") : r.message;
  out.status_text = out.warning_text;
  out.notice = build_system_notice("import.journey.failed", out.warning_text, "error", "app",
                                   SYSTEM_NOTICE_DEFAULT_TIMEOUT_MS, Value(),
                                   vmap({{"stage", r.stage}, {"error_code", r.error_code}}));
  return out;
}

// The workspace must not be null: run uses it without a check as soon as files are chosen.
ImportJourneyService::ImportJourneyService(std::shared_ptr<MigrationWorkspaceService> workspace,
                                           ImportPreconverter preconvert)
    : workspace_(std::move(workspace)), preconvert_(std::move(preconvert)) {
  // An empty converter is replaced by convert_staged_files, so run can call preconvert_ without
  // testing it.
  if (!preconvert_)
    preconvert_ = [](const std::vector<fs::path>& staged, const fs::path& root) {
      return convert_staged_files(staged, root);
    };
}

ImportJourneyResult ImportJourneyService::run(const ImportSourceChooser& choose, const ImportHandOff& hand_off) {
  ImportJourneyResult r;
  // Starts afresh so that an error code or paths of an earlier run do not linger.
  state_ = ImportJourneyState{};
  state_.set_stage("collect_sources");
  // A missing chooser counts as an empty selection and therefore ends as a cancel.
  std::vector<fs::path> chosen = choose ? choose(tr("main.importSelectSourcesTitle"), tr("main.allFilesFilter"))
                                        : std::vector<fs::path>{};
  if (chosen.empty()) {
    state_.set_stage("failed");
    // describe_import_journey recognises a cancel by exactly this code, so the two places must
    // change together.
    state_.error_code = "user_cancelled";
    r.stage = "failed";
    r.error_code = "user_cancelled";
    r.message = tr("common.cancel");
    state_.message = r.message;
    return r;
  }
  state_.source_paths = chosen;

  state_.set_stage("stage_inputs");
  // A staging failure is final, since the later stages work on the staged copies. The stage stays
  // "stage_inputs" in both the state and the result, which shows where the run stopped; a cancel
  // sets "failed" instead.
  try {
    r.staged_input_paths = workspace_->stage_input_files(chosen);
  } catch (const std::exception& e) {
    r.stage = "stage_inputs";
    r.error_code = "stage_failed";
    r.message = t("main.importStageFailed", vmap({{"message", e.what()}}));
    state_.error_code = r.error_code;
    state_.message = r.message;
    return r;
  }

  state_.set_stage("preconvert_inputs");
  const fs::path normalized = workspace_->normalized_dir();
  std::error_code ec;
  // With the error_code overload, a directory that cannot be examined counts as unavailable
  // instead of throwing. Pre-conversion is then skipped and the run goes on.
  if (normalized.empty() || !fs::is_directory(normalized, ec)) {
    r.preconvert_status = "skipped";
    r.preconvert_message = "Normalized workspace is unavailable; staged files will be used directly.";
  } else {
    try {
      XlsxPreconvertResult p = preconvert_(r.staged_input_paths, normalized);
      // The converter's own status is passed on unjudged. It can report a problem without
      // throwing, and the prompt shows that status to the agent, which step 6 of the protocol
      // tells to fall back to the raw files.
      r.preconvert_status = p.status;
      r.preconvert_message = p.message;
      r.normalized_root = p.normalized_root;
      r.normalized_assets = p.normalized_assets;
      r.preconvert_report_path = p.report_path;
    } catch (const std::exception& e) {
      // When the converter throws, the normalised root, assets and report path have not been
      // assigned, so the prompt lists them as "(none)".
      r.preconvert_status = "failed";
      r.preconvert_message =
          std::string("XLSX pre-conversion failed: ") + e.what() + ". Fallback to staged raw files.";
    }
  }

  // From here on the run counts as successful, whatever became of the pre-conversion.
  state_.set_stage("awaiting_ai");
  state_.candidate_yaml = workspace_->output_yaml_path();
  r.ok = true;
  r.stage = "awaiting_ai";
  r.message = tr("main.importJourneyStaged");
  r.workspace_root = workspace_->workspace_root();
  r.output_yaml_path = workspace_->output_yaml_path();
  ImportPromptInputs in;
  // Display paths are relative to the parent of the workspace. For a workspace at /data/migrate
  // the prompt says migrate/inputs, the spelling the protocol asks for.
  in.data_root = workspace_->workspace_root().parent_path();
  in.input_root = workspace_->inputs_dir();
  in.output_yaml = r.output_yaml_path;
  in.staged_files = r.staged_input_paths;
  in.preconvert_status = r.preconvert_status;
  in.preconvert_message = r.preconvert_message;
  in.normalized_root = r.normalized_root;
  in.report_path = r.preconvert_report_path;
  in.normalized_assets = r.normalized_assets;
  in.checklist_path = workspace_->session_checklist_path();
  r.ai_prompt = build_import_ai_prompt(in);
  state_.message = r.message;
  // Called last, when both the result and state_ are complete, and before run returns. The
  // callback is optional, and an exception from it reaches the caller of run.
  if (hand_off) hand_off(r);
  return r;
}

}  // namespace tundrel
