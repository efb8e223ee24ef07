/*
 * Creates a per-process data root in the temporary directory, fills it with generated inventories
 * and times loading one back. Managed datasets are written through the root's own store, while
 * plain YAML files bypass it. Since the cold load may use the same store that wrote the dataset,
 * it drops the write-through cache before timing.
 */
#include "bench_support.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "inventory_generator.h"
#include "lib/paths/app_storage.h"
#include "lib/store/file_store.h"
#include "lib/io/yaml_io.h"

namespace tundrel::bench {

// The process id keeps programs running at the same time apart. The store is built from root_, so
// root_ must stay declared before it.
BenchDataRoot::BenchDataRoot(std::string_view tag)
    : root_(fs::temp_directory_path() / ("tundrel-bench-" + std::string(tag) + "-" + std::to_string(::getpid()))),
      store_(root_) {}

BenchDataRoot::~BenchDataRoot() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path BenchDataRoot::add_dataset(const std::string& name, const Value& doc) const {
  fs::path path = root_ / "inventories" / name / "inventory.yaml";
  fs::create_directories(path.parent_path());
  WriteOptions options;
  options.auto_backup = false;
  store_.write_yaml(doc, path, options);
  return path;
}

fs::path BenchDataRoot::add_yaml_file(const std::string& name, const Value& doc) const {
  // fopen creates no directories, and the root may not exist yet if no dataset was added.
  fs::create_directories(root_);
  fs::path path = root_ / name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path.string());
  dump_yaml_to(doc, f);
  std::fclose(f);
  return path;
}

Value generate_roomy_inventory(int records, unsigned seed) {
  Value doc = generate_inventory(records, seed);
  Value& layout = doc["meta"]["box_layout"];
  layout.set("rows", 10);
  layout.set("cols", 10);
  return doc;
}

void run_cold_load(benchmark::State& state, FileStore& store, const fs::path& dataset) {
  store.clear_write_through_cache();
  for (auto _ : state) {
    ValuePtr doc = store.load_yaml(dataset, READONLY);
    benchmark::DoNotOptimize(doc);
  }
}

}  // namespace tundrel::bench
