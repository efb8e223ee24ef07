/* bare_yaml_parse FILE: pulls every libyaml event of FILE and does nothing else.
   The floor any YAML reader here can reach; the command-line ratios are read against it. */
#include <stdio.h>
#include <yaml.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (!f) {
    perror(argv[1]);
    return 2;
  }
  yaml_parser_t parser;
  yaml_event_t ev;
  long events = 0;
  int done = 0;
  if (!yaml_parser_initialize(&parser)) return 1;
  yaml_parser_set_input_file(&parser, f);
  while (!done) {
    if (!yaml_parser_parse(&parser, &ev)) {
      fprintf(stderr, "%s: parse error: %s\n", argv[1], parser.problem ? parser.problem : "?");
      return 1;
    }
    done = ev.type == YAML_STREAM_END_EVENT;
    ++events;
    yaml_event_delete(&ev);
  }
  yaml_parser_delete(&parser);
  fclose(f);
  printf("%ld events\n", events);
  return 0;
}
