// Pre-conversion of a workbook with one 50,000 x 40 sheet, as a child process,
// against `unzip -p` of the same sheet's XML piped to `wc -c`: the time of
// each, their ratio (target <= 3x, rounds interleaved) and the child's peak
// memory as a multiple of the uncompressed sheet XML (target <= 4x).
// The workbook is generated at start (XML written here, packed by Python's
// zipfile at Excel's usual compression) and removed afterwards.
// `bench_xlsx_preconvert --convert FILE OUT_DIR` is the child's own entry point;
// `--prepare FILE` writes the workbook there and stops (the input for profiling).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/migration/xlsx_preconvert.h"

namespace {

namespace fs = std::filesystem;

// Times a pipeline that unzips one sheet's XML against a conversion of the whole workbook, both
// run as child processes and measured from the parent. The fixture builds the workbook once in a
// temporary directory, and main publishes it through a global pointer because registered benchmark
// functions take no argument of their own. Each benchmark writes its medians back into the
// fixture, and main prints the closing summary from them after the run. The conversion child is
// this same executable started again with a different first argument, so main has to recognise
// that mode before it builds a fixture.
constexpr int kRows = 50000;
constexpr int kCols = 40;

// What the parent learns about one finished child. Wall time includes process start-up; ru_maxrss
// is in kilobytes on Linux, hence the factors of 1024 wherever it is reported.
struct ChildRun {
  double wall_s = 0;
  long max_rss_kb = 0;
};

// Starts argv[0] directly and waits for it. execv does not search PATH, so argv[0] must be a full
// path, as /bin/sh and self() are. Any ending other than a normal exit with status 0 throws,
// including the 127 that stands for a failed exec, so a broken child never contributes a time.
ChildRun run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive both the fork and the exec. execv
  // takes non-const pointers and needs the null entry that follows to find the end.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  // wait4 returns the usage of this one child together with its exit status, whereas getrusage for
  // children would give a maximum over all the children waited for so far.
  if (::wait4(pid, &status, 0, &ru) != pid) throw std::runtime_error("wait4 failed");
  ChildRun r;
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.max_rss_kb = ru.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child failed: " + argv[0]);
  return r;
}

// Turns a zero-based column into letters, last letter first. There is no zero digit, which is why
// 1 is subtracted before each division: column 25 gives Z, column 26 gives AA, and column 39 gives
// N and then A, so AN, the last column named in the sheet's dimension.
std::string column_name(int col) {
  std::string s;
  for (int c = col + 1; c > 0; c = (c - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
  return s;
}

// A sheet shaped like a lab's export: ids, repeated texts (shared strings),
// dates, times, measurements and counts, with Excel's cell references and styles.
void write_sheet(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  std::fputs(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet "
      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><dimension ref=\"A1:AN50001\"/><sheetData>",
      f);
  // The column letters are worked out once here, since they are needed again in each of the 50,001
  // rows.
  std::vector<std::string> names;
  for (int c = 0; c < kCols; ++c) names.push_back(column_name(c));
  std::string row;
  unsigned seed = 12345;
  // A fixed seed and unsigned arithmetic, which wraps by definition, give the same cell values on
  // every run, so results from different runs describe the same sheet.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  // Row 1 is the header, so the loop runs to kRows + 1 and the data rows are 2 to 50001.
  for (int r = 1; r <= kRows + 1; ++r) {
    row.clear();
    row += "<row r=\"" + std::to_string(r) + "\" spans=\"1:40\">";
    for (int c = 0; c < kCols; ++c) {
      const std::string ref = names[c] + std::to_string(r);
      char buf[160];
      // Header cells use shared strings 50 to 89, placed after the 50 data texts. The Fixture
      // constructor has to add its strings in that same order, or the indexes here would name the
      // wrong texts.
      if (r == 1) {
        std::snprintf(buf, sizeof buf, "<c r=\"%s\" t=\"s\"><v>%d</v></c>", ref.c_str(), 50 + c);
      } else if (c == 0) {
        std::snprintf(buf, sizeof buf, "<c r=\"%s\"><v>%d</v></c>", ref.c_str(), r - 1);
      } else if (c < 10) {
        std::snprintf(buf, sizeof buf, "<c r=\"%s\" t=\"s\"><v>%u</v></c>", ref.c_str(), next() % 50);
      } else if (c < 15) {
        // s="1" and s="2" are positions in the cellXfs list that the constructor writes to
        // styles.xml. Dates are day numbers from 40000 to 45999; times in the next branch are
        // fractions of a day in whole minutes, so 720 gives 0.5.
        std::snprintf(buf, sizeof buf, "<c r=\"%s\" s=\"1\"><v>%u</v></c>", ref.c_str(), 40000 + next() % 6000);
      } else if (c < 20) {
        std::snprintf(buf, sizeof buf, "<c r=\"%s\" s=\"2\"><v>%.15g</v></c>", ref.c_str(), (next() % 1440) / 1440.0);
      } else if (c < 30) {
        // 17 significant digits are enough to write a double exactly, so these cells carry the
        // long decimals that real measurements have.
        std::snprintf(buf, sizeof buf, "<c r=\"%s\"><v>%.17g</v></c>", ref.c_str(), (next() % 100000) / 7.0);
      } else {
        std::snprintf(buf, sizeof buf, "<c r=\"%s\"><v>%u</v></c>", ref.c_str(), next() % 1000);
      }
      row += buf;
    }
    row += "</row>";
    std::fwrite(row.data(), 1, row.size(), f);
  }
  std::fputs("</sheetData></worksheet>", f);
  std::fclose(f);
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Owns the temporary directory and carries the results from the benchmarks to main. The medians
// stay 0 when a benchmark does not run, and main uses that to decide whether there is anything to
// summarise.
struct Fixture {
  fs::path dir;
  fs::path workbook;
  std::uintmax_t sheet_xml_bytes = 0;
  double unzip_median_s = 0;
  double convert_median_s = 0;
  double ratio_median = 0;
  long convert_rss_kb = 0;

  Fixture() {
    // The process id in the name keeps two runs at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("tundrel-bench-xlsx-" + std::to_string(::getpid()));
    // write_sheet does not create directories, so the one for the sheet has to exist before it is
    // called; write_text makes its own.
    fs::create_directories(dir / "parts" / "xl" / "worksheets");
    const fs::path parts = dir / "parts";
    const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const std::string pns = "http://schemas.openxmlformats.org/package/2006/relationships";
    write_sheet(parts / "xl" / "worksheets" / "sheet1.xml");
    // Taken while the unpacked sheet still exists, because the parts are deleted at the end of the
    // constructor. It is the denominator of the memory ratio.
    sheet_xml_bytes = fs::file_size(parts / "xl" / "worksheets" / "sheet1.xml");
    std::string sst = "<sst xmlns=\"" + ns + "\" count=\"90\" uniqueCount=\"90\">";
    const char* lines[] = {"HeLa", "293T", "CHO-K1", "A549", "MCF-7", "Jurkat", "K562", "U2OS", "NIH-3T3", "Vero"};
    // Indexes 0 to 49, the range that the data cells draw from with next() % 50. With the 40
    // headers below, the total is the 90 declared in the sst element.
    for (int i = 0; i < 50; ++i)
      sst += "<si><t>" + std::string(lines[i % 10]) + " 细胞 p" + std::to_string(i) + "</t></si>";
    for (int c = 0; c < kCols; ++c) sst += "<si><t>字段 " + std::to_string(c + 1) + "</t></si>";
    sst += "</sst>";
    write_text(parts / "xl" / "sharedStrings.xml", sst);
    write_text(parts / "xl" / "styles.xml",
               "<styleSheet xmlns=\"" + ns +
                   "\"><cellXfs count=\"3\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"20\"/></cellXfs>"
                   "</styleSheet>");
    write_text(parts / "xl" / "workbook.xml", "<workbook xmlns=\"" + ns + "\" xmlns:r=\"" + rns +
                                                  "\"><sheets><sheet name=\"库存\" sheetId=\"1\" r:id=\"rId1\"/>"
                                                  "</sheets></workbook>");
    write_text(parts / "xl" / "_rels" / "workbook.xml.rels",
               "<Relationships xmlns=\"" + pns + "\"><Relationship Id=\"rId1\" Type=\"" + rns +
                   "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + rns +
                   "/sharedStrings\" Target=\"sharedStrings.xml\"/><Relationship Id=\"rId3\" Type=\"" + rns +
                   "/styles\" Target=\"styles.xml\"/></Relationships>");
    write_text(parts / "_rels" / ".rels", "<Relationships xmlns=\"" + pns + "\"><Relationship Id=\"rId1\" Type=\"" +
                                               rns + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
    write_text(parts / "[Content_Types].xml",
               "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>");
    workbook = dir / "bench.xlsx";
    // The command changes into the parts directory so that the archive's entry names start at the
    // package root, such as xl/workbook.xml. The workbook is written one level above, so the walk
    // does not pick up the archive itself.
    const std::string pack = "cd '" + parts.string() +
                             "' && python3 -c \"import os,sys,zipfile\n"
                             "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED,compresslevel=6)\n"
                             "[z.write(os.path.join(d,f),os.path.relpath(os.path.join(d,f),'.')) for d,_,fs in "
                             "os.walk('.') for f in fs]\nz.close()\" '" +
                             workbook.string() + "'";
    if (std::system(pack.c_str()) != 0) throw std::runtime_error("cannot pack the workbook (python3 zipfile)");
    fs::remove_all(parts);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  ChildRun unzip_once() const {
    return run_child({"/bin/sh", "-c",
                      "unzip -p '" + workbook.string() + "' xl/worksheets/sheet1.xml | wc -c >/dev/null"});
  }
  // The previous output is removed before run_child starts its clock, so each conversion writes to
  // a fresh directory and the clean-up is not part of its time.
  ChildRun convert_once() const {
    const fs::path out = dir / "normalized";
    std::error_code ec;
    fs::remove_all(out, ec);
    return run_child({self(), "--convert", workbook.string(), out.string()});
  }
  static std::string self() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).string();
  }
};

Fixture* g_fixture = nullptr;

void BM_UnzipSheetXmlToWc(benchmark::State& state) {
  std::vector<double> times;
  for (auto _ : state) {
    ChildRun r = g_fixture->unzip_once();
    // The work happens in another process, so the benchmark reports the wall time measured around
    // the child; UseManualTime in the registration makes the library use it.
    state.SetIterationTime(r.wall_s);
    times.push_back(r.wall_s);
  }
  std::sort(times.begin(), times.end());
  // Iterations(5) fixes the number of samples, so index 2 of the sorted list is the true median.
  g_fixture->unzip_median_s = times[times.size() / 2];
  state.counters["sheet_xml_MB"] = static_cast<double>(g_fixture->sheet_xml_bytes) / 1048576.0;
}
BENCHMARK(BM_UnzipSheetXmlToWc)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Each round runs the baseline right before the conversion, so a busy machine
// slows both alike; the ratio is the median of the rounds' ratios.
void BM_PreconvertWorkbook(benchmark::State& state) {
  std::vector<double> times, ratios;
  long rss = 0;
  for (auto _ : state) {
    ChildRun base = g_fixture->unzip_once();
    ChildRun r = g_fixture->convert_once();
    state.SetIterationTime(r.wall_s);
    times.push_back(r.wall_s);
    // Each ratio pairs two neighbouring runs: a 2.5 s conversion after a 1.0 s baseline counts as
    // 2.5.
    ratios.push_back(r.wall_s / base.wall_s);
    // Memory is kept as the worst round, not the median, since the target is a limit on the peak.
    rss = std::max(rss, r.max_rss_kb);
  }
  std::sort(times.begin(), times.end());
  std::sort(ratios.begin(), ratios.end());
  g_fixture->convert_median_s = times[times.size() / 2];
  g_fixture->ratio_median = ratios[ratios.size() / 2];
  g_fixture->convert_rss_kb = rss;
  const double xml = static_cast<double>(g_fixture->sheet_xml_bytes);
  state.counters["peak_MB"] = static_cast<double>(rss) / 1024.0;
  // Kilobytes become bytes before the division: a peak of 204800 kB against 104857600 bytes of XML
  // gives 2.0.
  state.counters["peak_x_xml"] = static_cast<double>(rss) * 1024.0 / xml;
  state.counters["x_unzip"] = g_fixture->ratio_median;
}
BENCHMARK(BM_PreconvertWorkbook)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Runs inside the child. Both a status other than "ok" and an exception become exit status 1,
// which run_child in the parent turns into an exception that ends the benchmark.
int convert_main(const char* file, const char* out) {
  try {
    tundrel::XlsxPreconvertResult r = tundrel::convert_staged_files({file}, out);
    if (r.status != "ok") {
      std::fprintf(stderr, "pre-conversion %s: %s\n", r.status.c_str(), r.message.c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // This must come before the fixture is built, or each conversion child would generate a workbook
  // of its own and that work would be counted in its time and memory.
  if (argc == 4 && std::strcmp(argv[1], "--convert") == 0) return convert_main(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--prepare") == 0) {
    Fixture fixture;
    fs::copy_file(fixture.workbook, argv[2], fs::copy_options::overwrite_existing);
    return 0;
  }
  // Flags are checked before the expensive generation, so a mistyped one fails at once.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Fixture fixture;
  g_fixture = &fixture;
  benchmark::RunSpecifiedBenchmarks();
  // A benchmark filter can leave out either benchmark, and then its median is still 0 and the
  // summary is skipped. The ratio printed below comes from the conversion's own rounds, so it need
  // not equal the quotient of the two times beside it.
  if (fixture.unzip_median_s > 0 && fixture.convert_median_s > 0) {
    const double xml = static_cast<double>(fixture.sheet_xml_bytes);
    std::printf("\nXLSX pre-conversion, %d x %d sheet (%.1f MB of sheet XML, %.1f MB workbook), medians of 5:\n",
                kRows, kCols, xml / 1048576.0, static_cast<double>(fs::file_size(fixture.workbook)) / 1048576.0);
    std::printf("  time   %8.0f ms vs unzip -p | wc -c %6.0f ms: %5.2fx, median of the rounds' ratios (target <= 3x)\n",
                fixture.convert_median_s * 1000, fixture.unzip_median_s * 1000, fixture.ratio_median);
    std::printf("  memory %8.1f MB peak: %5.2fx the sheet XML (target <= 4x)\n",
                static_cast<double>(fixture.convert_rss_kb) / 1024.0,
                static_cast<double>(fixture.convert_rss_kb) * 1024.0 / xml);
  }
  benchmark::Shutdown();
  g_fixture = nullptr;
  return 0;
}
