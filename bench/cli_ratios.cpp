// cli_ratios [--records N] [--rounds R] [--prepare DIR] [--cli PATH]: each tundrel-cli command as a real
// child process on one generated dataset, side by side with a bare libyaml
// event parse of the same file (bare_yaml_parse, built beside this program).
// Every round runs the bare parse and every command once; the figures are the
// medians over the rounds, and each ratio is printed beside its target.
// --prepare writes the dataset (DIR/inventories/bench/inventory.yaml) and the
// plan (DIR/plan.json) and stops: the inputs for profiling one command.
// --cli measures another tundrel-cli (an older build, say) on the same inputs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "lib/io/json_io.h"

namespace {

namespace fs = std::filesystem;
using tundrel::Value;
using tundrel::vlist;
using tundrel::vmap;

// Runs a command-line program as child processes and compares each command's median wall time with
// that of a bare parse of the same dataset. A separate child first creates the dataset, a pristine
// copy and a plan; main then runs everything once untimed, measures the rounds, and prints a table
// of ratios and targets. Commands that write get the pristine copy back before each run, outside
// the timing. The measuring process stays small throughout, because its size would otherwise show
// up in the children's memory figures.
constexpr const char* kDate = "2025-03-14";

// One child's figures: wall time from the parent's clock, processor time and peak memory from the
// kernel's accounting.
struct Sample {
  double wall_ms = 0;
  double cpu_ms = 0;
  long max_rss_kb = 0;
};

// Follows /proc/self/exe rather than argv[0], so the programs built beside this one are found
// whatever the working directory is.
fs::path self_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot find the program's own directory");
  return exe.parent_path();
}

// Runs argv with standard output to out_file (or /dev/null) and standard error
// to /dev/null; throws when it cannot start or exits with another status than `expect`.
Sample run_child(const std::vector<std::string>& argv, int expect = 0, const char* out_file = "/dev/null") {
  // execv wants a null-terminated array of non-const pointers. They point into argv, which stays
  // alive for the whole call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Opened after the fork, so the parent's own descriptors are untouched. The file is truncated
    // on each run and holds only the latest child's output.
    int out = ::open(out_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_WRONLY);
    // 127 is also what a failed exec returns below. It differs from the expected 0, so both cases
    // reach the caller as an exception.
    if (out < 0 || null < 0) ::_exit(127);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  // Gives the usage of just this child, not a running total over the earlier ones.
  if (::wait4(pid, &status, 0, &ru) != pid) throw std::runtime_error("wait4 failed");
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != expect) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    // A child ended by a signal has no exit status and is shown as -1.
    throw std::runtime_error("unexpected exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                             " from: " + cmd + "(output in " + out_file + ")");
  }
  Sample s;
  s.wall_ms = std::chrono::duration<double, std::milli>(end - start).count();
  // Seconds and microseconds are combined into milliseconds: 1 s and 250000 us give 1250.
  auto ms = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; };
  s.cpu_ms = ms(ru.ru_utime) + ms(ru.ru_stime);
  s.max_rss_kb = ru.ru_maxrss;
  return s;
}

// Takes its argument by value because it sorts it. The list must not be empty; main ensures that
// by requiring at least one round. An even count averages the middle pair, so 1, 2, 3, 10 gives
// 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Builds the form shared by move and takeout items. The record id, position and action appear both
// on the item and in its payload, so a change to one has to be made in the other as well.
Value record_item(const char* action, std::int64_t id, std::int64_t box, std::int64_t pos) {
  return vmap({{"action", action}, {"box", box}, {"position", pos}, {"record_id", id}, {"source", "human"},
               {"payload", vmap({{"record_id", id}, {"position", pos}, {"date_str", kDate}, {"action", action}})}});
}

// 200 items: 50 each of move, edit, takeout and add. Positions 82 to 100 are
// free in every box of the roomy inventory: adds take 82, moves go to 83.
Value mixed_plan(const Value& doc) {
  Value plan = Value::make_list();
  // Boxes that already have a move. All moves go to position 83, so a second one in the same box
  // would aim at an occupied slot.
  std::map<std::int64_t, bool> moved_box;
  int edits = 0, moves = 0, takeouts = 0;
  Value cell_line;
  for (const Value& r : doc.get("inventory").as_list()) {
    // A record without an integer position has no slot to be moved or taken out from.
    if (!r.get("position").is_int()) continue;
    const std::int64_t id = r.get("id").as_int(), box = r.get("box").as_int(), pos = r.get("position").as_int();
    // Keeps a value from an existing record, so that the adds below use a cell line the dataset
    // already contains.
    if (cell_line.is_null()) cell_line = r.get("cell_line");
    // The chain gives a record at most one action, so no two items of the plan touch the same
    // record. The first record met in a new box becomes a move until there are 50; the others fill
    // the edits and then the takeouts.
    if (moves < 50 && !moved_box[box]) {
      moved_box[box] = true;
      Value item = record_item("move", id, box, pos);
      item.set("to_position", 83);
      item["payload"].set("to_position", 83);
      plan.push_back(std::move(item));
      ++moves;
    } else if (edits < 50) {
      plan.push_back(vmap({{"action", "edit"}, {"box", box}, {"position", pos}, {"record_id", id}, {"source", "human"},
                           {"payload", vmap({{"record_id", id}, {"fields", vmap({{"note", "bench edit"}})}})}}));
      ++edits;
    } else if (takeouts < 50) {
      plan.push_back(record_item("takeout", id, box, pos));
      ++takeouts;
    }
  }
  // One add per box, so position 82 is used once in each. record_id is null because the record
  // does not exist yet.
  for (std::int64_t box = 1; box <= 50; ++box)
    plan.push_back(vmap({{"action", "add"}, {"box", box}, {"position", 82}, {"record_id", Value()}, {"source", "human"},
                         {"payload", vmap({{"box", box}, {"positions", vlist({82})}, {"stored_at", kDate},
                                           {"fields", vmap({{"cell_line", cell_line}, {"note", "bench add"}})}})}}));
  // The adds always number 50, so the total is 200 only if the other three kinds were filled too.
  // An inventory with active records in fewer than 50 boxes ends here.
  if (plan.size() != 200) throw std::runtime_error("could not build the 200-item plan");
  return plan;
}

void write_text(const fs::path& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // fclose is part of the check because buffered data may reach the disk only then, and a full
  // disk would show up at that point.
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
    throw std::runtime_error("cannot write " + path.string());
}

// A command line with its target, the highest acceptable ratio of its wall time to the bare parse.
// samples receives only the measured rounds, not the warm-up run.
struct Command {
  Command(std::string n, double t, std::vector<std::string> a, bool w = false)
      : name(std::move(n)), target(t), argv(std::move(a)), writes(w) {}
  std::string name;
  double target;
  std::vector<std::string> argv;
  bool writes;  // restored from the pristine copy before every run
  std::vector<Sample> samples;
};

}  // namespace

int main(int argc, char** argv) {
  int records = 50'000;
  int rounds = 5;
  std::string prepare;
  std::string other_cli;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option given last without its value fails the i + 1 test, falls through to the final
    // branch and prints the usage.
    if (a == "--records" && i + 1 < argc) {
      records = std::atoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--cli" && i + 1 < argc) {
      other_cli = argv[++i];
    } else if (a == "--prepare" && i + 1 < argc) {
      prepare = argv[++i];
    } else if (a.rfind("--benchmark", 0) == 0) {
      // Passed to every bench program by `make bench`; nothing to do here.
    } else {
      std::fprintf(stderr, "usage: %s [--records N] [--rounds R] [--prepare DIR] [--cli PATH]\n", argv[0]);
      return 2;
    }
  }
  // atoi returns 0 for text that is not a number, so such input is rejected here too.
  if (records < 1000 || rounds < 1) {
    std::fprintf(stderr, "error: at least 1000 records and one round\n");
    return 2;
  }

  try {
    const fs::path bin = self_dir();
    // Made absolute because run_child passes the path to execv, which does no PATH search.
    const std::string cli = other_cli.empty() ? (bin / "tundrel-cli").string() : fs::absolute(other_cli).string();
    const std::string bare = (bin / "bare_yaml_parse").string();
    for (const auto& p : {cli, bare})
      if (!fs::exists(p)) throw std::runtime_error("missing " + p + " (build the bench tree whole)");

    tundrel::bench::BenchDataRoot root("cli");
    const fs::path dataset = root.path() / "inventories" / "bench" / "inventory.yaml";
    const fs::path dir = dataset.parent_path();
    const fs::path pristine = root.path() / "pristine.yaml";
    const fs::path plan = root.path() / "plan.json";
    // The inputs are made by a child of its own: a forked child starts out with
    // its parent's resident pages, so this program must stay small for the
    // children's peak memory to be theirs.
    std::fflush(nullptr);
    const pid_t maker = ::fork();
    if (maker < 0) throw std::runtime_error("fork failed");
    if (maker == 0) {
      int status = 0;
      try {
        const Value doc = tundrel::bench::generate_roomy_inventory(records);
        root.add_dataset("bench", doc);
        fs::copy_file(dataset, pristine);
        write_text(plan, tundrel::dump_json(mixed_plan(doc)));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        status = 1;
      }
      // _exit does not flush stdio, so this is done by hand; it also skips the destructors, which
      // would otherwise act on the directory the parent still needs.
      std::fflush(nullptr);
      ::_exit(status);  // the data root belongs to the parent
    }
    int maker_status = 0;
    if (::waitpid(maker, &maker_status, 0) != maker || !WIFEXITED(maker_status) || WEXITSTATUS(maker_status) != 0)
      throw std::runtime_error("could not make the dataset and the plan");
    // Read once, before any command has changed the dataset; the printed size and the memory ratio
    // both rest on it.
    const std::uintmax_t file_bytes = fs::file_size(dataset);
    if (!prepare.empty()) {
      const fs::path out = fs::absolute(prepare);
      fs::create_directories(out / "inventories" / "bench");
      fs::copy_file(dataset, out / "inventories" / "bench" / "inventory.yaml", fs::copy_options::overwrite_existing);
      fs::copy_file(plan, out / "plan.json", fs::copy_options::overwrite_existing);
      std::printf("%s\n%s\n", (out / "inventories" / "bench" / "inventory.yaml").c_str(), (out / "plan.json").c_str());
      return 0;
    }

    // The children read the same data root and nothing of the user's.
    ::setenv("TUNDREL_DATA_ROOT", root.path().c_str(), 1);
    const fs::path config = root.path() / "config";
    fs::create_directories(config);
    ::setenv("TUNDREL_CONFIG_ROOT", config.c_str(), 1);
    ::unsetenv("TUNDREL_DIAGNOSTICS");

    const std::string ds = dataset.string();
    // Targets are multiples of the bare parse. The trailing true marks commands that change the
    // dataset: the add always uses box 1, position 82, which would already be taken on the second
    // run without a restore.
    std::vector<Command> commands = {
        {"validate", 1.3, {cli, "validate", ds}},
        {"call search_records", 1.3,
         {cli, "call", "search_records", "--dataset", ds, "--args", R"({"query": "HeLa", "max_results": 20})"}},
        {"show", 1.8, {cli, "show", ds}},
        {"call add_entry --execute", 2.5,
         {cli, "call", "add_entry", "--dataset", ds, "--args",
          R"({"box": 1, "positions": [82], "stored_at": "2025-03-14", "fields": {"cell_line": "HeLa", "note": "bench"}})",
          "--execute"},
         true},
        {"plan execute (200 items)", 4.0, {cli, "plan", "execute", plan.string(), "--dataset", ds}, true},
    };
    const std::vector<std::string> bare_argv = {bare, ds};

    // Puts back the dataset and removes the backups and audit directories beside it, so that files
    // left by earlier runs do not pile up and change the work of later ones.
    auto restore = [&] {
      fs::copy_file(pristine, dataset, fs::copy_options::overwrite_existing);
      std::error_code ec;
      fs::remove_all(dir / "backups", ec);
      fs::remove_all(dir / "audit", ec);
    };
    const std::string failed_output = (root.path() / "last-output.txt").string();
    auto run_command = [&](const Command& c) {
      // Done before run_child starts its clock, so the copy is not counted in the command's time.
      if (c.writes) restore();
      return run_child(c.argv, 0, failed_output.c_str());
    };

    std::fprintf(stderr, "dataset: %d records, %ju bytes; %d rounds\n", records, file_bytes, rounds);
    // Warm the page cache and check that every command succeeds.
    run_child(bare_argv);
    for (const auto& c : commands) run_command(c);

    std::vector<Sample> bare_samples;
    // Going through all the commands in each round, instead of repeating one command several
    // times, spreads a slow spell of the machine over all of them.
    for (int r = 0; r < rounds; ++r) {
      bare_samples.push_back(run_child(bare_argv));
      for (auto& c : commands) c.samples.push_back(run_command(c));
    }
    restore();

    // The member pointer selects which figure of the samples is reduced to a median, so one helper
    // serves both wall and processor time.
    auto pick = [](const std::vector<Sample>& s, double Sample::*field) {
      std::vector<double> v;
      for (const auto& x : s) v.push_back(x.*field);
      return median(v);
    };
    const double bare_wall = pick(bare_samples, &Sample::wall_ms);
    const double bare_cpu = pick(bare_samples, &Sample::cpu_ms);
    std::printf("Whole-process ratios to a bare libyaml event parse of the same file (median of %d, %d records, %.1f MB)\n",
                rounds, records, static_cast<double>(file_bytes) / 1048576.0);
    std::printf("%-28s %10s %8s %8s %10s %8s\n", "command", "wall ms", "ratio", "target", "cpu ratio", "");
    std::printf("%-28s %10.1f %8s %8s %10s\n", "bare libyaml event parse", bare_wall, "1.00", "", "1.00");
    bool all_met = true;
    for (const auto& c : commands) {
      const double wall = pick(c.samples, &Sample::wall_ms);
      // A ratio of two medians: 125 ms against a bare parse of 100 ms is 1.25, which meets a
      // target of 1.3. The processor ratio on the next line is printed for information and does
      // not affect the verdict.
      const double ratio = wall / bare_wall;
      const double cpu_ratio = pick(c.samples, &Sample::cpu_ms) / bare_cpu;
      const bool met = ratio <= c.target;
      all_met = all_met && met;
      std::printf("%-28s %10.1f %7.2fx %7.1fx %9.2fx %8s\n", c.name.c_str(), wall, ratio, c.target, cpu_ratio,
                  met ? "met" : "MISSED");
    }
    std::vector<double> rss;
    // Relies on validate being the first entry of commands; moving it would put another command's
    // memory under this label. Kilobytes become bytes, so a peak of 40960 kB on a file of 10485760
    // bytes gives 4.0, which is still within the limit.
    for (const auto& s : commands[0].samples) rss.push_back(static_cast<double>(s.max_rss_kb) * 1024.0);
    const double rss_ratio = median(rss) / static_cast<double>(file_bytes);
    const bool rss_met = rss_ratio <= 4.0;
    std::printf("%-28s %9.1fM %7.2fx %7.1fx %10s %8s\n", "validate peak memory", median(rss) / 1048576.0, rss_ratio,
                4.0, "(of file)", rss_met ? "met" : "MISSED");
    std::printf("%s\n", all_met && rss_met ? "all targets met" : "some targets missed");
    // A missed target is reported in the table and the exit status is still 0; status 1 means the
    // measurement itself could not be completed.
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
