// The local API on the generated 50,000-record inventory: requests per second
// of a search over HTTP with 1 and with 50 concurrent clients, beside one
// in-process call of the same search tool (the work every request ends in)
// and 50 such calls at once (what the machine's cores allow),
// and the latency of staging 50 takeouts through the GUI-thread hand-off
// (the gate and its preflight included).
//
// QCoreApplication's event loop runs on the main thread, as in the window;
// the benchmarks run on a thread of their own.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "app_gui/application/gui_write_guard.h"
#include "app_gui/application/open_api/local_api_gui_host.h"
#include "app_gui/application/open_api/local_open_api_controller.h"
#include "app_gui/application/open_api/local_open_api_service.h"
#include "app_gui/application/open_api/main_thread_dispatcher.h"
#include "bench_support.h"
#include "inventory_generator.h"
#include "lib/dispatch/gui_bridge.h"
#include "lib/dispatch/tool_dispatcher.h"
#include "lib/io/json_io.h"
#include "lib/plan/plan_store.h"
#include "lib/store/file_store.h"

namespace {

namespace fs = std::filesystem;
using namespace tundrel;

constexpr int kRecords = 50'000;
const std::string kToken = "0c1d2e3f405162738495a6b7c8d9eafb0c1d2e3f405162738495a6b7c8d9eafb";
const char* kSearchTarget = "/api/v1/inventory/search?query=hela%20dmso&mode=keywords&max_results=50";

// The window as far as the API sees it: the open dataset and staging into the plan store.
class BenchHost : public LocalApiGuiHost {
 public:
  BenchHost(PlanStore& plan, const GuiToolBridge& bridge, fs::path current)
      : plan_(plan), bridge_(bridge), current_(std::move(current)) {}
  bool offers(LocalApiHandoff) const override { return true; }
  std::string current_dataset_path() const override { return current_.string(); }
  std::string switch_dataset(const std::string& p, std::string_view) override { return p; }
  bool focus_window() override { return true; }
  void prefill_takeout(const Value&) override {}
  void prefill_add(const Value&) override {}
  void prefill_ai_prompt(const std::string&, bool) override {}
  LocalApiStageOutcome stage_plan_items(const Value& items, std::string_view mode, const fs::path& yaml_path) override {
    return stage_local_api_items(plan_, bridge_, &guard_, items, mode, yaml_path);
  }

 private:
  PlanStore& plan_;
  const GuiToolBridge& bridge_;
  GuiWriteGuard guard_;
  fs::path current_;
};

struct Fixture {
  bench::BenchDataRoot root{"local-api"};
  Value document = bench::generate_inventory(kRecords, 42);
  fs::path dataset = root.add_dataset("bench", document);
  GuiToolBridge bridge{root.store()};
  ToolDispatcher reads{root.store(), ToolChannel::local_api};
  PlanStore plan;
  MainThreadDispatcher dispatcher;  // made on the main thread, which runs the event loop
  BenchHost host{plan, bridge, dataset};
  std::shared_ptr<LocalOpenApiController> controller =
      std::make_shared<LocalOpenApiController>(bridge, &plan, &host, &dispatcher);
  LocalOpenApiService service{controller, "127.0.0.1", 0, kToken, LocalOpenApiLimits{{}, {}, 64}};
  int port = 0;
  std::string stage_body;

  Fixture() {
    Value started = service.start(0);
    if (!truthy(started.get("ok"))) throw std::runtime_error(started.debug_string());
    port = service.bound_port();
    // 50 takeouts of active records, each where the record is.
    Value items = Value::make_list();
    for (const Value& r : document.get("inventory").as_list()) {
      if (r.get("position").is_null()) continue;
      items.push_back(vmap({{"action", "takeout"},
                            {"record_id", r.get("id")},
                            {"box", r.get("box")},
                            {"position", r.get("position")},
                            {"payload", vmap({{"date_str", "2025-03-14"}})}}));
      if (items.size() == 50) break;
    }
    stage_body = dump_json(vmap({{"items", items}, {"mode", "replace"}, {"focus", false}}));
  }
};

Fixture* g_fixture = nullptr;

void check_ok(const httplib::Result& res) {
  if (!res || res->status != 200) throw std::runtime_error(res ? res->body : "no reply");
}

void BM_SearchInProcess(benchmark::State& state) {
  const Value request = vmap({{"query", "hela dmso"}, {"mode", "keywords"}, {"max_results", 50}});
  for (auto _ : state) {
    Value response = g_fixture->reads.call_tool("search_records", g_fixture->dataset, request);
    if (!truthy(response.get("ok"))) throw std::runtime_error(response.debug_string());
  }
  state.SetItemsProcessed(state.iterations());
}

// The search alone: the document already in an open snapshot.
void BM_SearchInWarmSnapshot(benchmark::State& state) {
  const Value request = vmap({{"query", "hela dmso"}, {"mode", "keywords"}, {"max_results", 50}});
  ReadSnapshotScope scope(g_fixture->root.store());
  g_fixture->root.store().load_yaml(g_fixture->dataset, READONLY);
  for (auto _ : state) {
    Value response = g_fixture->reads.call_tool("search_records", g_fixture->dataset, request);
    if (!truthy(response.get("ok"))) throw std::runtime_error(response.debug_string());
  }
  g_fixture->root.store().clear_read_snapshot(scope.id());
  state.SetItemsProcessed(state.iterations());
}

void BM_SearchHttp(benchmark::State& state) {
  httplib::Client client("127.0.0.1", g_fixture->port);
  client.set_bearer_token_auth(kToken.c_str());
  for (auto _ : state) check_ok(client.Get(kSearchTarget));
  state.SetItemsProcessed(state.iterations());
}

void BM_StagePlan50(benchmark::State& state) {
  httplib::Client client("127.0.0.1", g_fixture->port);
  client.set_bearer_token_auth(kToken.c_str());
  client.set_read_timeout(60, 0);
  for (auto _ : state) check_ok(client.Post("/api/v1/gui/stage-plan", g_fixture->stage_body, "application/json"));
  if (g_fixture->plan.count() != 50) throw std::runtime_error("the plan does not hold the 50 items");
}

}  // namespace

BENCHMARK(BM_SearchInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
// What the machine gives 50 searches at once without any HTTP: the ceiling of the 50-client figure.
BENCHMARK(BM_SearchInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(50);
BENCHMARK(BM_SearchInWarmSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1);
BENCHMARK(BM_SearchHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(50);
BENCHMARK(BM_StagePlan50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Fixture fixture;
  g_fixture = &fixture;
  std::thread runner([&app] {
    benchmark::RunSpecifiedBenchmarks();
    QMetaObject::invokeMethod(&app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  app.exec();
  runner.join();
  benchmark::Shutdown();
  return 0;
}
