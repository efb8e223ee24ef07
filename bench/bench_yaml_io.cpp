// YAML load and write speed on a 50,000-record inventory (about 10 MB), against
// libyaml's bare event loop on the same bytes.
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "inventory_generator.h"
#include "lib/io/yaml_io.h"

namespace {

namespace fs = std::filesystem;

// Measures reading and writing one generated inventory, with libyaml's plain event loop as the
// yardstick. The fixture generates the document, saves it and records the file's size; the reading
// benchmarks work from the saved file and the writing ones from the document in memory. Throughput
// in each of them is counted in bytes of that saved file, so the rates can be compared directly.
constexpr int kRecords = 50'000;

// Members are initialised in the order they are declared, and each needs the ones before it: path
// writes doc below root, and bytes reads the size of the file at path. Reordering them would use a
// member before it exists.
struct Fixture {
  tundrel::bench::BenchDataRoot root{"yaml"};
  tundrel::Value doc = tundrel::bench::generate_inventory(kRecords, 42);
  fs::path path = root.add_yaml_file("inventory.yaml", doc);
  std::int64_t bytes = static_cast<std::int64_t>(fs::file_size(path));

  Fixture() { std::fprintf(stderr, "inventory: %d records, %lld bytes\n", kRecords, static_cast<long long>(bytes)); }
};

Fixture* g_fixture = nullptr;

void BM_BareEventParse(benchmark::State& state) {
  std::int64_t events = 0;
  for (auto _ : state) {
    std::FILE* f = std::fopen(g_fixture->path.c_str(), "rb");
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_file(&parser, f);
    yaml_event_t ev;
    bool done = false;
    while (!done) {
      if (!yaml_parser_parse(&parser, &ev)) {
        state.SkipWithError("parse error");
        break;
      }
      // The type has to be read before yaml_event_delete, which frees the event's buffers and
      // clears the structure.
      done = ev.type == YAML_STREAM_END_EVENT;
      ++events;
      yaml_event_delete(&ev);
    }
    // The parser only borrows the FILE, so it is deleted first and the file is closed separately.
    yaml_parser_delete(&parser);
    std::fclose(f);
  }
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(state.iterations() * g_fixture->bytes);
}

void BM_LoadYaml(benchmark::State& state) {
  for (auto _ : state) {
    tundrel::Value v = tundrel::load_yaml_file(g_fixture->path);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * g_fixture->bytes);
}

void BM_WriteYaml(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = tundrel::dump_yaml(g_fixture->doc);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * g_fixture->bytes);
}

// The way the file store writes a dataset: streamed into a new file.
void BM_WriteYamlToFile(benchmark::State& state) {
  const fs::path out = g_fixture->root.path() / "written.yaml";
  for (auto _ : state) {
    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (!f) {
      state.SkipWithError("cannot open the output file");
      break;
    }
    tundrel::dump_yaml_to(g_fixture->doc, f);
    // Closing inside the loop puts the flush of the last buffered bytes into the measured time.
    // Opening with "wb" truncates the file, so each iteration writes it from the start.
    std::fclose(f);
  }
  state.SetBytesProcessed(state.iterations() * g_fixture->bytes);
}

// The library's emitter on the same document: what the direct writer replaces.
void BM_WriteYamlLibraryEmitter(benchmark::State& state) {
  tundrel::YamlWriteOptions opts;
  // Selects the other writer through the options; document and output type are the same as in
  // BM_WriteYaml, so the two times differ by the emitter alone.
  opts.library_emitter = true;
  for (auto _ : state) {
    std::string out = tundrel::dump_yaml(g_fixture->doc, opts);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * g_fixture->bytes);
}

BENCHMARK(BM_BareEventParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadYaml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteYaml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteYamlToFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteYamlLibraryEmitter)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tundrel::bench::run_benchmarks(argc, argv, g_fixture); }
