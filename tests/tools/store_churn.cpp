// A writer that hammers one dataset through the file store, for the crash and
// concurrency tests. It keeps a journal beside the dataset so a test can tell,
// after killing it at any moment, which documents the dataset may hold.
//
//   store_churn churn DATASET JOURNAL_DIR ITERATIONS RNG_START
//       adds, edits and rolls back in a loop, its choices drawn from a random
//       sequence started at RNG_START; before each write the digest of the
//       inventory it is about to write goes to JOURNAL_DIR/pending, after it
//       landed to JOURNAL_DIR/committed. A backup that does not validate is a
//       failure: backups are complete or absent, never torn.
//   store_churn tags DATASET JOURNAL_DIR ITERATIONS OWNER
//       adds records tagged OWNER-N, retrying on write conflicts; every tag
//       that landed is appended to JOURNAL_DIR/OWNER.landed.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "lib/base/errors.h"
#include "lib/store/file_store.h"
#include "lib/document/inventory_document.h"
#include "lib/io/json_io.h"
#include "lib/platform/atomic_file.h"
#include "lib/platform/digest.h"
#include "lib/store/yaml_backup.h"

using namespace tundrel;

namespace {

std::string inventory_digest(const Value& document) {
  Value canonical = prepare_document_for_write(document);
  return platform::sha256_hex(dump_json(canonical.get("inventory"), audit_line_json_options()));
}

void journal(const fs::path& dir, const char* name, const std::string& text) {
  platform::atomic_write_file(dir / name, text + "\n");
}

std::int64_t next_id(const Value& doc) {
  std::int64_t top = 0;
  for (const Value& r : doc.get("inventory").as_list())
    if (r.get("id").is_int() && r.get("id").as_int() > top) top = r.get("id").as_int();
  return top + 1;
}

// A free slot in boxes 1-5 of a 9x9 layout, or 0.
std::pair<std::int64_t, std::int64_t> free_slot(const Value& doc, std::mt19937& rng) {
  std::vector<bool> used(5 * 81 + 1, false);
  for (const Value& r : doc.get("inventory").as_list())
    if (r.get("box").is_int() && r.get("position").is_int()) {
      std::int64_t b = r.get("box").as_int(), p = r.get("position").as_int();
      if (b >= 1 && b <= 5 && p >= 1 && p <= 81) used[(b - 1) * 81 + p] = true;
    }
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::int64_t b = 1 + rng() % 5, p = 1 + rng() % 81;
    if (!used[(b - 1) * 81 + p]) return {b, p};
  }
  return {0, 0};
}

Value new_record(std::int64_t id, std::int64_t box, std::int64_t pos, const std::string& note) {
  return vmap({{"id", id}, {"box", box}, {"position", pos}, {"note", note}, {"stored_at", "2024-01-02"}});
}

int churn(FileStore& store, const fs::path& dataset, const fs::path& dir, int iterations, unsigned rng_start) {
  std::mt19937 rng(rng_start);
  for (int i = 0; i < iterations; ++i) {
    LoadedDocument loaded = store.load_yaml_with_base(dataset);
    Value doc = loaded.document();
    int choice = static_cast<int>(rng() % 10);
    if (choice == 0) {
      auto backups = list_yaml_backups(store.inventories_root(), dataset, 3);
      if (!backups.empty()) {
        const fs::path& target = backups[rng() % backups.size()];
        Value check = validate_backup_file(target);
        if (!check.get("valid").as_bool()) {
          std::fprintf(stderr, "store_churn: backup %s does not validate: %s\n", target.c_str(),
                       check.get("error").text().c_str());
          return 3;
        }
        journal(dir, "pending", inventory_digest(check.get("data")));
        store.rollback_yaml(dataset, target);
        journal(dir, "committed", inventory_digest(check.get("data")));
        continue;
      }
    }
    Value& inv = doc["inventory"];
    if (choice < 6 || inv.size() == 0) {
      auto [box, pos] = free_slot(doc, rng);
      if (box == 0) continue;
      inv.push_back(new_record(next_id(doc), box, pos, "churn " + std::to_string(i)));
    } else {
      Value& rec = inv.as_list()[rng() % inv.size()];
      rec.set("note", "edited " + std::to_string(i) + " " + std::string(rng() % 200, 'x'));
    }
    std::string digest = inventory_digest(doc);
    journal(dir, "pending", digest);
    WriteOptions opts;
    opts.expected_base = loaded.base;
    opts.audit_meta = vmap({{"action", "churn"}, {"source", "tests.store_churn"}});
    store.write_yaml(doc, dataset, opts);
    journal(dir, "committed", digest);
  }
  return 0;
}

int tags(FileStore& store, const fs::path& dataset, const fs::path& dir, int iterations, const std::string& owner) {
  std::mt19937 rng(std::hash<std::string>{}(owner));
  fs::path landed = dir / (owner + ".landed");
  for (int i = 0; i < iterations; ++i) {
    std::string tag = owner + "-" + std::to_string(i);
    for (int attempt = 0;; ++attempt) {
      LoadedDocument loaded = store.load_yaml_with_base(dataset);
      Value doc = loaded.document();
      auto [box, pos] = free_slot(doc, rng);
      if (box == 0) return 3;
      doc["inventory"].push_back(new_record(next_id(doc), box, pos, tag));
      WriteOptions opts;
      opts.expected_base = loaded.base;
      opts.auto_backup = false;
      opts.audit_meta = vmap({{"action", "tag"}, {"source", "tests.store_churn"}});
      try {
        store.write_yaml(doc, dataset, opts);
      } catch (const WriteRefusedError& e) {
        if (e.code() != "write_conflict" || attempt > 1000) throw;
        continue;  // someone else wrote first: reload and try again
      }
      std::FILE* f = std::fopen(landed.c_str(), "a");
      std::fprintf(f, "%s\n", tag.c_str());
      std::fclose(f);
      break;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: store_churn churn|tags DATASET JOURNAL_DIR ITERATIONS RNG_START|OWNER\n");
    return 2;
  }
  std::string mode = argv[1];
  // The data root comes from TUNDREL_DATA_ROOT, as the parent test sets it.
  FileStore store;
  try {
    if (mode == "churn") return churn(store, argv[2], argv[3], std::atoi(argv[4]), static_cast<unsigned>(std::atoi(argv[5])));
    if (mode == "tags") return tags(store, argv[2], argv[3], std::atoi(argv[4]), argv[5]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_churn: %s\n", e.what());
    return 1;
  }
  return 2;
}
