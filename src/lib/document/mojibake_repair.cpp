/*
 * Walks a value tree and undoes text whose UTF-8 bytes were once read through a Chinese code page,
 * by encoding the text back to that code page and taking the resulting bytes as UTF-8. Strings
 * with non-ASCII bytes go through the repair once per distinct text in a walk, and a candidate
 * replaces the text only when it wins on a prose score or on its count of marker characters. The
 * walker keeps the route from the root as a stack, so a repair can be reported with its place.
 */
#include "lib/document/mojibake_repair.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include "lib/base/utf8.h"
#include "lib/platform/encoding.h"

namespace tundrel {

namespace {

constexpr std::u32string_view kCommon =
    U"的一是在不了有和人这中大上个国我以要他时来用们到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法所民得经";
constexpr std::u32string_view kPunctuation = U"，。！？：；、“”‘’（）《》【】—…";
constexpr std::u32string_view kMarkers = U"闄瀹锛鍐鎴鍚绉鎿璁銆鏄鈥缁鐨娓鍙寮澶浣";
constexpr const char* kCodePages[] = {"GB18030", "GBK", "CP936"};

double score_code_points(std::u32string_view text) {
  if (text.empty()) return -std::numeric_limits<double>::infinity();
  double score = 0.0;
  for (char32_t c : text) {
    if (c >= 0x4E00 && c <= 0x9FFF) {
      score += 0.45;
      if (kCommon.find(c) != std::u32string_view::npos) score += 3.0;
    } else if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2FA1F)) {
      // Rare ideographs here and private-use characters below count against a text: they seldom
      // occur in prose but turn up when bytes are decoded wrongly.
      score -= 1.9;
    } else if (c >= 0xE000 && c <= 0xF8FF) {
      score -= 2.4;
    } else if (c >= 0x20 && c <= 0x7E) {
      score += 0.12;
    } else if (kPunctuation.find(c) != std::u32string_view::npos) {
      score += 0.35;
    }
    if (c == U'?') score -= 0.8;
  }
  return score;
}

std::size_t count_markers(std::u32string_view text) {
  std::size_t n = 0;
  for (char32_t c : text)
    if (kMarkers.find(c) != std::u32string_view::npos) ++n;
  return n;
}

bool all_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  // Eight bytes at a time: almost every value of a document is ASCII.
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // The mask tests the top bit of all eight bytes at once, so byte order does not matter; the
    // memcpy keeps the read valid at any alignment.
    if (w & 0x8080808080808080ull) return false;
  }
  for (; n > 0; ++p, --n)
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  return true;
}

// One step of the way from the root: a map entry or a list index. The path of
// a value is only spelled out as a Value when that value is repaired.
struct Step {
  // Points into the map being walked. It stays valid because the walk replaces values but adds and
  // removes no entries.
  const Map::Entry* entry;  // null for a list item
  std::size_t index;
};

class Walker {
 public:
  explicit Walker(std::vector<MojibakeRepair>* repairs) : repairs_(repairs) {}

  void walk(Value& node) {
    if (node.is_string()) {
      visit_string(node);
    } else if (node.is_list()) {
      List& items = node.as_list();
      for (std::size_t i = 0; i < items.size(); ++i) {
        Value& item = items[i];
        if (item.is_scalar() && !item.is_string()) continue;
        steps_.push_back({nullptr, i});
        walk(item);
        steps_.pop_back();
      }
    } else if (node.is_map()) {
      for (auto& entry : node.as_map()) {
        if (entry.value.is_scalar() && !entry.value.is_string()) continue;
        steps_.push_back({&entry, 0});
        walk(entry.value);
        steps_.pop_back();
      }
    }
  }

 private:
  void visit_string(Value& node) {
    std::string_view text = node.string_unchecked();
    if (all_ascii(text)) return;
    // The same text repairs the same way: look each distinct one up once.
    auto [it, fresh] = memo_.try_emplace(std::string(text));
    if (fresh) {
      std::string fixed = repair_mojibake_text(text);
      // An empty optional records that the text needs no repair, so a repeat of it is passed over
      // without another conversion.
      if (fixed != text) it->second = std::move(fixed);
      else it->second.reset();
    }
    if (!it->second) return;
    // Must come before the assignment: text is a view into node's own string, which the next line
    // replaces.
    if (repairs_) repairs_->push_back({path_value(), std::string(text), *it->second});
    node = Value(*it->second);
  }

  Value path_value() const {
    Value path = Value::make_list();
    for (const Step& s : steps_) {
      if (s.entry)
        path.push_back(Value(s.entry->key()));
      else
        path.push_back(static_cast<std::int64_t>(s.index));
    }
    return path;
  }

  std::vector<MojibakeRepair>* repairs_;
  std::vector<Step> steps_;
  std::unordered_map<std::string, std::optional<std::string>> memo_;
};

}  // namespace

double mojibake_text_score(std::string_view utf8) { return score_code_points(utf8_to_u32(utf8)); }

std::size_t mojibake_marker_count(std::string_view utf8) { return count_markers(utf8_to_u32(utf8)); }

std::string repair_mojibake_text(std::string_view utf8) {
  if (all_ascii(utf8) || !is_valid_utf8(utf8)) return std::string(utf8);
  std::u32string best_cps = utf8_to_u32(utf8);
  // With fewer than four code points there is too little to score, so the text comes back
  // unchanged.
  if (best_cps.size() < 4) return std::string(utf8);

  std::string best(utf8);
  double best_score = score_code_points(best_cps);
  std::size_t best_markers = count_markers(best_cps);
  // The second round can undo text that was garbled twice. Within a round, an accepted candidate
  // becomes the input for the next code page; a round that accepts nothing ends the search.
  for (int round = 0; round < 2; ++round) {
    bool took = false;
    for (const char* cp : kCodePages) {
      auto bytes = platform::encode_utf8_to_codepage(best, cp);
      if (!bytes || !is_valid_utf8(*bytes)) continue;
      const std::string& candidate = *bytes;  // the code-page bytes read as UTF-8
      if (candidate.empty() || candidate == best) continue;
      std::u32string cand_cps = utf8_to_u32(candidate);
      double score = score_code_points(cand_cps);
      std::size_t markers = count_markers(cand_cps);
      // The margin keeps near ties as they are: from a score of 2.0, a candidate at 2.3 is refused
      // and one at 2.4 is taken.
      bool better = score > best_score + 0.35;
      // When markers fall, say from 3 to 1, the score may even drop by up to 0.6. Text without
      // markers can only change through the score gain above.
      bool fewer_markers = best_markers > 0 && markers < best_markers && score >= best_score - 0.6;
      if (better || fewer_markers) {
        best = candidate;
        best_score = score;
        best_markers = markers;
        took = true;
      }
    }
    if (!took) break;
  }
  return best;
}

void repair_mojibake_values_in_place(Value& tree, std::vector<MojibakeRepair>* repairs) {
  Walker(repairs).walk(tree);
}

Value repair_mojibake_values(const Value& tree, std::vector<MojibakeRepair>* repairs) {
  Value copy = tree;
  repair_mojibake_values_in_place(copy, repairs);
  return copy;
}

}  // namespace tundrel
