/*
 * Holds the current language and its table behind one mutex and resolves dotted keys against that
 * table. set_language loads a new table and swaps it in; tr takes a shared pointer to the current
 * one, then looks up and fills placeholders without the lock. Tables are const and replaced whole,
 * so a lookup running during a language change finishes on the old table.
 */
#include "app_gui/i18n.h"

#include <memory>
#include <mutex>

#include "app_gui/resources.h"
#include "lib/io/json_io.h"

namespace tundrel {

namespace {

// Read from worker threads too (notices, agent texts), set on the main thread.
std::mutex g_mutex;
std::string g_language = "en";
// Starts as an empty map and not as null, so tr works before any language is set.
std::shared_ptr<const Value> g_table = std::make_shared<const Value>(Value::make_map());

std::shared_ptr<const Value> current_table() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_table;
}

// Walks "main.title" from the root to "main", then to "title". The result points into the table,
// so the caller must keep the table's shared pointer while using it.
const Value* lookup(const Value& table, std::string_view key) {
  const Value* node = &table;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = key.find('.', start);
    std::string_view part = key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!node->is_map()) return nullptr;
    node = node->find(part);
    if (!node) return nullptr;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (node->is_map() || node->is_list() || node->is_null()) return nullptr;
  return node;
}

}  // namespace

bool is_supported_language(std::string_view code) {
  for (const auto& [c, name] : SUPPORTED_LANGUAGES)
    if (code == c) return true;
  return false;
}

Value load_translation_table(std::string_view code) {
  if (!is_supported_language(code)) return Value::make_map();
  auto text = read_resource_text("translations/" + std::string(code) + ".json");
  if (!text) return Value::make_map();
  try {
    Value table = parse_json(*text);
    return table.is_map() ? table : Value::make_map();
  } catch (const std::exception&) {
    return Value::make_map();
  }
}

bool set_language(std::string_view code) {
  if (!is_supported_language(code)) return false;
  // Read and parsed before the lock is taken, so lookups in other threads do not wait for the
  // file.
  auto table = std::make_shared<const Value>(load_translation_table(code));
  std::lock_guard<std::mutex> lock(g_mutex);
  g_language = std::string(code);
  g_table = std::move(table);
  return true;
}

std::string get_language() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_language;
}

// With n = 3, "{n} of {{x}}" gives "3 of {x}".
std::string format_placeholders(std::string_view text, const Value& args) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '{') {
      if (i + 1 < text.size() && text[i + 1] == '{') {
        out += '{';
        ++i;
        continue;
      }
      std::size_t close = text.find_first_of("{}", i + 1);
      // A second "{" before the closing brace also counts as unbalanced: "{a{b}" comes back
      // unchanged.
      if (close == std::string_view::npos || text[close] != '}') return std::string(text);
      std::string_view name = text.substr(i + 1, close - i - 1);
      const Value* arg = name.empty() ? nullptr : args.find(name);
      if (!arg) return std::string(text);
      out += arg->text();
      i = close;
    } else if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      return std::string(text);
    } else {
      out += c;
    }
  }
  return out;
}

std::string tr(std::string_view key, std::optional<std::string_view> default_text, const Value& args) {
  auto table = current_table();
  const Value* leaf = lookup(*table, key);
  std::string text = leaf ? leaf->text() : std::string(default_text ? *default_text : key);
  // Without arguments the text is not scanned, so "{{" stays doubled.
  if (args.is_map() && args.size() > 0) return format_placeholders(text, args);
  return text;
}

std::string t(std::string_view key, const Value& args) { return tr(key, std::nullopt, args); }

}  // namespace tundrel
