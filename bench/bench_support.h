// What the benchmarks share: a temporary data root of their own holding managed
// datasets of generated records, the cold load every figure is read against,
// and the main() that builds a fixture once for all benchmarks of a program.
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/base/value.h"
#include "lib/store/file_store.h"
#include "lib/tool_api/tool_context.h"

namespace tundrel::bench {

namespace fs = std::filesystem;

// A data root under the temporary directory with a store of its own, for the
// program's lifetime; removed afterwards.
class BenchDataRoot {
 public:
  explicit BenchDataRoot(std::string_view tag);
  ~BenchDataRoot();
  BenchDataRoot(const BenchDataRoot&) = delete;
  BenchDataRoot& operator=(const BenchDataRoot&) = delete;

  const fs::path& path() const noexcept { return root_; }
  // The store every benchmark of the program reads and writes through.
  FileStore& store() const noexcept { return store_; }
  // A tool call's context on that store.
  ToolCallContext context() const { return ToolCallContext(store_); }
  // Writes `doc` as the managed dataset `name` (no backup) and gives its path.
  fs::path add_dataset(const std::string& name, const Value& doc) const;
  // Writes `doc` as a plain YAML file `name` at the top of the root (no file
  // store involved) and gives its path.
  fs::path add_yaml_file(const std::string& name, const Value& doc) const;

 private:
  fs::path root_;
  mutable FileStore store_;
};

// A generated inventory with 10 x 10 boxes over its 9 x 9 placement: positions
// 82 to 100 are free in every box, and writes print no capacity warnings.
Value generate_roomy_inventory(int records, unsigned seed = 42);

// The baseline: a cold read-only load of the dataset.
void run_cold_load(benchmark::State& state, FileStore& store, const fs::path& dataset);

// Initialises Google Benchmark, builds the fixture once, points `global` at it and runs.
template <class Fixture>
int run_benchmarks(int argc, char** argv, Fixture*& global) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Fixture fixture;
  global = &fixture;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  global = nullptr;
  return 0;
}

}  // namespace tundrel::bench
