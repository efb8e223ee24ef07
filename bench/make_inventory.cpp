// make_inventory N OUT.yaml [SEED]: writes a generated inventory document.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "inventory_generator.h"
#include "lib/io/yaml_io.h"

// Exit status 2 means bad arguments, 1 a failure while generating or writing.
int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s RECORDS OUT.yaml [SEED]\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  long records = std::strtol(argv[1], &end, 10);
  // A character left after the digits, as in "10x", is refused; the upper bound also keeps the
  // cast to int below from overflowing.
  if (!end || *end || records < 0 || records > 100'000'000) {
    std::fprintf(stderr, "error: RECORDS must be a whole number from 0\n");
    return 2;
  }
  unsigned seed = argc == 4 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 42u;
  try {
    tundrel::Value doc = tundrel::bench::generate_inventory(static_cast<int>(records), seed);
    // Binary mode keeps line ends untranslated, so the position read by ftell is the size in
    // bytes.
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out) {
      std::perror(argv[2]);
      return 1;
    }
    tundrel::dump_yaml_to(doc, out);
    long size = std::ftell(out);
    // Closing flushes buffered output, so a full disk may show up only here.
    if (std::fclose(out) != 0) {
      std::perror(argv[2]);
      return 1;
    }
    std::printf("%ld records, %ld bytes: %s\n", records, size, argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
