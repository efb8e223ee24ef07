// What the command-line tests share: the real binary run as a child process on
// a temporary data root holding one small dataset.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/io/json_io.h"
#include "support/test_support.h"

namespace tundrel::test {

namespace fs = std::filesystem;

inline const std::string kCli = TUNDREL_BIN_DIR "/tundrel-cli";

inline const char* const kInventory = R"(meta:
  version: '1.0'
  box_layout: {rows: 9, cols: 9, box_count: 2, box_numbers: [1, 2]}
  custom_fields:
    - {key: medium, options: [DMEM, RPMI]}
inventory:
  - {id: 1, box: 1, position: 1, medium: DMEM, stored_at: 2024-01-02}
  - {id: 2, box: 1, position: 2, medium: RPMI, stored_at: 2024-01-03}
)";

inline std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Backup copies only, not the backup state file beside them.
inline std::size_t count_backups(const fs::path& dataset_dir) {
  std::error_code ec;
  fs::path dir = dataset_dir / "backups";
  if (!fs::is_directory(dir, ec)) return 0;
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".bak") ++n;
  return n;
}

class CliDatasetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    yaml_ = dir_.path() / "data" / "inventories" / "lab" / "inventory.yaml";
    write_file(yaml_, kInventory);
  }
  ProcessResult run(const std::vector<std::string>& args, const std::string& data_root = {}) {
    return run_process(kCli, args, {},
                       {"TUNDREL_CONFIG_ROOT=" + (dir_.path() / "config").string(),
                        "TUNDREL_DATA_ROOT=" + (data_root.empty() ? (dir_.path() / "data").string() : data_root)});
  }
  // The whole of standard output must be the one JSON document.
  Value json_of(const ProcessResult& r) {
    try {
      return parse_json(r.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "stdout is not JSON: " << e.what() << "\n" << r.out;
      return Value();
    }
  }
  fs::path dataset_dir() const { return yaml_.parent_path(); }
  std::size_t backups() const { return count_backups(dataset_dir()); }
  std::size_t audit_lines() const {
    std::error_code ec;
    fs::path log = dataset_dir() / "audit" / "events.jsonl";
    return fs::exists(log, ec) ? count_lines(read_file(log)) : 0;
  }
  TempDir dir_;
  fs::path yaml_;
};

}  // namespace tundrel::test
