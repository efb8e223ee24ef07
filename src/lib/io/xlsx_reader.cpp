/*
 * Reads the worksheets of an XLSX workbook and passes them on row by row as typed cells. Opening a
 * workbook indexes the zip archive, follows the relationships to the workbook part and loads the
 * sheet list, the format class of each cell style and the shared strings. Reading a sheet then
 * streams its rows in batches and uses those tables to decide what each cell is, so they must be
 * loaded first. All reads share one archive handle with a single open part, and one budget of
 * unpacked bytes that is never reset, so reading a sheet twice counts twice.
 */
#include "lib/io/xlsx_reader.h"

#include <minizip/unzip.h>

#include <pugixml.hpp>

#include "lib/base/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace tundrel::xlsx {

namespace {

constexpr std::uint32_t kMaxRow = 1048576;
constexpr std::uint32_t kMaxColumn = 16384;
// The read size of ItemStream, 1 MiB; its buffer grows by this much at a time.
constexpr std::size_t kChunk = 1 << 20;

// Changes ASCII letters only and ignores the locale. Part names are stored and looked up in this
// form, which makes the lookup case-insensitive.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Returns a view into the given name, "x:row" giving "row", so it is valid only as long as that
// name is.
std::string_view local_name(const char* name) {
  std::string_view n(name);
  std::size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The element's name without its namespace prefix equals `name`.
bool is(const pugi::xml_node& node, const char* name) {
  const char* n = node.name();
  if (std::strcmp(n, name) == 0) return true;
  const char* colon = std::strchr(n, ':');
  return colon && std::strcmp(colon + 1, name) == 0;
}

// Looks at direct children only and returns the first match. The null node given otherwise tests
// false and reads as empty.
pugi::xml_node child(const pugi::xml_node& node, const char* name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && is(c, name)) return c;
  return {};
}

// Finds an attribute whatever namespace prefix the workbook chose for it, as with the id that
// links a sheet to its part.
pugi::xml_attribute attr_local(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
    if (local_name(a.name()) == name) return a;
  return {};
}


int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "_xHHHH_" at text[i], or -1.
int escape_at(std::string_view text, std::size_t i) {
  // The length test comes first so that the later indexes stay inside the text. "_x000D_" is
  // exactly 7 characters and yields 13.
  if (i + 7 > text.size() || text[i] != '_' || (text[i + 1] != 'x' && text[i + 1] != 'X') || text[i + 6] != '_')
    return -1;
  int v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    int h = hex_value(text[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// ---- the archive -------------------------------------------------------------

class Archive {
 public:
  // Indexes all entries up front, so parts can later be opened by name in any order.
  Archive(const fs::path& path, std::uint64_t cap) : cap_(cap) {
    zip_ = unzOpen64(path.c_str());
    if (!zip_) throw XlsxError("not an XLSX file: " + path.filename().string() + " is not a readable zip archive");
    int rc = unzGoToFirstFile(zip_);
    while (rc == UNZ_OK) {
      char name[1024];
      unz_file_info64 info;
      if (unzGetCurrentFileInfo64(zip_, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK) break;
      unz64_file_pos pos;
      unzGetFilePos64(zip_, &pos);
      // When two names differ only in letter case, emplace keeps the first. Bit 0 of the zip flags
      // marks an encrypted entry; it is recorded here and refused only if that part is opened.
      entries_.emplace(lower_ascii(name), Entry{pos, info.uncompressed_size, (info.flag & 1) != 0});
      rc = unzGoToNextFile(zip_);
    }
    if (rc != UNZ_END_OF_LIST_OF_FILE && rc != UNZ_OK) {
      // The destructor does not run when a constructor throws, so the handle has to be released
      // here.
      unzClose(zip_);
      throw XlsxError("not an XLSX file: the zip archive " + path.filename().string() + " is damaged");
    }
  }
  // Uses the library call rather than close(), which can throw and must not do so from a
  // destructor.
  ~Archive() {
    if (open_) unzCloseCurrentFile(zip_);
    unzClose(zip_);
  }
  // The object owns the zip handle; a copy would close it a second time.
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  bool has(std::string_view part) const { return entries_.count(lower_ascii(part)) != 0; }
  std::uint64_t declared_size(std::string_view part) const {
    auto it = entries_.find(lower_ascii(part));
    return it == entries_.end() ? 0 : it->second.declared_size;
  }

  // Opens a part for reading; false when the archive has no such part.
  bool open(std::string_view part) {
    // Only one part can be open at a time. Closing the previous one may throw that part's checksum
    // error, before the new part is touched.
    close();
    auto it = entries_.find(lower_ascii(part));
    if (it == entries_.end()) return false;
    if (it->second.encrypted) throw XlsxError("the workbook is encrypted (part " + std::string(part) + ")");
    // The declared size may lie; it is only a quick refusal, the count below is the real guard.
    if (it->second.declared_size > cap_ - std::min(cap_, used_)) throw too_big();
    unz64_file_pos pos = it->second.pos;
    if (unzGoToFilePos64(zip_, &pos) != UNZ_OK || unzOpenCurrentFile(zip_) != UNZ_OK)
      throw XlsxError("cannot read part " + std::string(part) + " of the archive");
    // Set only after both library calls have succeeded, so close() and the destructor never close
    // a part that was not opened.
    open_ = true;
    part_ = std::string(part);
    return true;
  }

  // Up to n bytes of the open part; 0 at its end.
  std::size_t read(char* out, std::size_t n) {
    // Taking the smaller value first keeps the unsigned subtraction from wrapping.
    const std::uint64_t room = cap_ - std::min(cap_, used_);
    if (room == 0) {
      // One more byte would be over the cap only if the part has one.
      char probe;
      int r = unzReadCurrentFile(zip_, &probe, 1);
      if (r > 0) throw too_big();
      if (r < 0) throw damaged();
      return 0;
    }
    // Clamping to the room left keeps used_ from ever passing cap_. A workbook that unpacks to
    // exactly the cap is still accepted, because the next call probes for one more byte and finds
    // none.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
    // The second limit keeps the count within the library's unsigned argument and int result.
    int r = unzReadCurrentFile(zip_, out, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
    if (r < 0) throw damaged();
    used_ += static_cast<std::uint64_t>(r);
    return static_cast<std::size_t>(r);
  }

  void close() {
    if (!open_) return;
    // Cleared before the library call, so a checksum error thrown below does not lead to a second
    // close in the destructor.
    open_ = false;
    // The library checks the checksum only when the part was read to its end; a part closed early
    // passes without the test.
    if (unzCloseCurrentFile(zip_) == UNZ_CRCERROR) throw XlsxError("part " + part_ + " of the archive fails its checksum");
  }

  // A missing part and an empty one both give an empty string, so a caller that must tell them
  // apart has to ask has() first.
  std::string read_whole(std::string_view part) {
    std::string out;
    if (!open(part)) return out;
    char buf[65536];
    for (std::size_t n; (n = read(buf, sizeof buf)) > 0;) out.append(buf, n);
    close();
    return out;
  }

 private:
  struct Entry {
    unz64_file_pos pos;
    std::uint64_t declared_size;
    bool encrypted;
  };
  XlsxError too_big() const {
    return XlsxError("the workbook expands to more than " + std::to_string(cap_ >> 20) +
                     " MiB when unpacked; refused as a possible zip bomb");
  }
  XlsxError damaged() const { return XlsxError("part " + part_ + " of the archive is damaged"); }

  unzFile zip_ = nullptr;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t cap_;
  // Bytes unpacked so far over all parts, kept for the life of the archive; it is what the cap is
  // measured against.
  std::uint64_t used_ = 0;
  bool open_ = false;
  std::string part_;
};

// ---- XML ----------------------------------------------------------------------

constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_ws_pcdata_single;

// Workbook parts never declare a DTD; one that does is refused rather than
// skipped, so no entity trick can ever matter.
void refuse_dtd(std::string_view xml, std::string_view part) {
  // The whole text is searched, so these words inside a comment or a CDATA section make the part
  // refused as well.
  if (xml.find("<!DOCTYPE") != std::string_view::npos || xml.find("<!ENTITY") != std::string_view::npos)
    throw XlsxError("part " + std::string(part) + " declares a DTD or an entity; refused");
}

// Parses in place: the document points into xml and alters it, so the caller must keep that string
// alive and untouched for as long as it uses the document.
pugi::xml_document parse_part(std::string& xml, std::string_view part) {
  refuse_dtd(xml, part);
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_buffer_inplace(xml.data(), xml.size(), kParseFlags, pugi::encoding_utf8);
  if (!r) throw XlsxError("part " + std::string(part) + " is not well-formed XML: " + r.description());
  return doc;
}

// Streams the items (rows, shared strings) of a large part in batches: the
// bytes up to the last complete item are parsed as one fragment, so memory
// stays a few chunks whatever the size of the part.
class ItemStream {
 public:
  ItemStream(Archive& archive, std::string part, std::string container, std::string item)
      : archive_(archive), part_(std::move(part)), container_(std::move(container)), item_(std::move(item)) {}

  // Calls on_item for each item element, in order; false when the part is missing.
  template <typename F>
  bool run(F&& on_item) {
    // Buffer and position are not reset here, so a stream is good for one run.
    if (!archive_.open(part_)) return false;
    if (!find_container_start()) {
      // An empty or absent container counts as a part without items, not as an error.
      archive_.close();
      return true;
    }
    // End tags carry the root element's prefix: with a root of "x:worksheet" the row end tag
    // looked for is "</x:row>".
    const std::string item_close = "</" + prefix_ + item_ + ">";
    const std::string container_close = "</" + prefix_ + container_ + ">";
    bool done = false;
    // Both end tags are looked for in the bytes that arrived since the last
    // look (and a tag's length before them): every byte is scanned once.
    std::size_t scanned = pos_;
    // The longer tag decides, 12 bytes for "</sheetData>", so an end tag split between two chunks
    // is still found after the next read.
    const std::size_t overlap = std::max(item_close.size(), container_close.size());
    while (!done) {
      std::string_view view(buf_.data(), buf_.size());
      std::size_t from = scanned > pos_ + overlap ? scanned - overlap : pos_;
      std::size_t end = view.find(container_close, from);
      std::size_t cut = std::string_view::npos;
      if (end != std::string_view::npos) {
        // Stops in front of the container's end tag, which has no start tag inside the batch and
        // would make the fragment malformed.
        cut = end;
        done = true;
      } else {
        // Takes the last complete item, so one batch holds as many items as have arrived; an item
        // cut off at the end of the buffer waits for more bytes.
        std::size_t last = view.substr(from).rfind(item_close);
        if (last != std::string_view::npos) cut = from + last + item_close.size();
      }
      if (cut != std::string_view::npos && cut > pos_) {
        parse_batch(cut, on_item);
        pos_ = cut;
      }
      if (done) break;
      compact();
      // Measured after compact() and before fill(): at that moment the buffer size is exactly the
      // border between bytes already searched and new ones.
      scanned = buf_.size();
      if (!fill()) throw XlsxError("part " + part_ + " ends before its " + container_ + " element is closed");
    }
    archive_.close();
    return true;
  }

 private:
  // Grows the buffer, then trims it to what was read; false means the part has ended. The buffer
  // may move, so views into it must be taken again afterwards.
  bool fill() {
    std::size_t old = buf_.size();
    buf_.resize(old + kChunk);
    std::size_t n = archive_.read(buf_.data() + old, kChunk);
    buf_.resize(old + n);
    return n > 0;
  }
  // Drops the consumed bytes, which keeps the buffer down to one unfinished item plus the next
  // chunk.
  void compact() {
    if (pos_ == 0) return;
    buf_.erase(0, pos_);
    pos_ = 0;
  }

  // Reads up to the container's start tag; gives false when it is empty or absent.
  bool find_container_start() {
    // Stays true across refills, so the prefix is worked out once. On success pos_ is left just
    // behind the container's start tag, where the first item can begin.
    bool root_seen = false;
    for (;;) {
      std::string_view view(buf_);
      if (!root_seen) {
        // The prolog ends at the first element; a DTD would sit before it.
        std::size_t i = 0;
        for (;;) {
          i = view.find('<', i);
          if (i == std::string_view::npos || i + 1 >= view.size()) break;
          char c = view[i + 1];
          // Steps over the XML declaration, comments and other markup that starts with "<?" or
          // "<!" until an element's start tag comes up.
          if (c != '?' && c != '!') break;
          ++i;
        }
        if (i != std::string_view::npos && i + 1 < view.size()) {
          refuse_dtd(view.substr(0, i), part_);
          std::size_t name_end = view.find_first_of(" \t\r\n/>", i + 1);
          // The root's name is cut off at the end of the buffer. More bytes are read and the
          // search starts again with a fresh view.
          if (name_end == std::string_view::npos) {
            if (!fill()) throw XlsxError("part " + part_ + " is not well-formed XML");
            continue;
          }
          std::string_view root = view.substr(i + 1, name_end - i - 1);
          std::size_t colon = root.find(':');
          // Keeps the colon, "x:worksheet" giving "x:", so the prefix can be put straight in front
          // of a tag name.
          prefix_ = colon == std::string_view::npos ? std::string() : std::string(root.substr(0, colon + 1));
          root_seen = true;
        } else if (buf_.size() > 4 * kChunk) {
          // A part that shows no element in more than 4 MiB is refused instead of being buffered
          // further.
          throw XlsxError("part " + part_ + " is not well-formed XML");
        } else {
          if (!fill()) throw XlsxError("part " + part_ + " is not well-formed XML");
          continue;
        }
      }
      const std::string open = "<" + prefix_ + container_;
      std::size_t at = view.find(open);
      // The character after the name must end it, otherwise a longer name such as "<sheetDataX"
      // would match. A match at the very end of the buffer is left for the next round, when that
      // character has arrived.
      while (at != std::string_view::npos && at + open.size() < view.size()) {
        char next = view[at + open.size()];
        if (next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\r' || next == '\n') break;
        at = view.find(open, at + 1);
      }
      if (at != std::string_view::npos && at + open.size() < view.size()) {
        std::size_t gt = view.find('>', at);
        if (gt != std::string_view::npos) {
          // A self-closing tag such as "<sheetData/>" has no items and no end tag to wait for.
          bool empty = view[gt - 1] == '/';
          pos_ = gt + 1;
          return !empty;
        }
      }
      // Keep a tail long enough to hold a start tag split between chunks.
      if (at == std::string_view::npos && buf_.size() > 4096) {
        pos_ = buf_.size() - 1024;
        compact();
      }
      if (!fill()) return false;
    }
  }

  template <typename F>
  void parse_batch(std::size_t cut, F& on_item) {
    // Ends the life of the previous batch's nodes. They pointed into buf_, so on_item must copy
    // what it wants to keep and not hold on to a node.
    doc_.reset();
    // A batch is a row of sibling items without a common root, which the parser accepts only with
    // parse_fragment.
    pugi::xml_parse_result r = doc_.load_buffer_inplace(buf_.data() + pos_, cut - pos_,
                                                        kParseFlags | pugi::parse_fragment, pugi::encoding_utf8);
    if (!r) throw XlsxError("part " + part_ + " is not well-formed XML: " + r.description());
    for (pugi::xml_node n = doc_.first_child(); n; n = n.next_sibling())
      if (n.type() == pugi::node_element && is(n, item_.c_str())) on_item(n);
  }

  Archive& archive_;
  std::string part_, container_, item_;
  std::string prefix_;
  std::string buf_;
  std::size_t pos_ = 0;
  pugi::xml_document doc_;
};

// ---- parts and names ----------------------------------------------------------

std::string part_dir(std::string_view part) {
  // Keeps the trailing slash: "xl/workbook.xml" gives "xl/", and a name without a slash gives an
  // empty string.
  std::size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// A relationship target resolved against the directory of its source part.
std::string resolve_target(std::string_view base_dir, std::string_view target) {
  // A target with a leading slash counts from the archive root, others from the source's
  // directory. "xl/worksheets/" with "../sharedStrings.xml" becomes "xl/sharedStrings.xml".
  std::string joined = (!target.empty() && target[0] == '/') ? std::string(target.substr(1))
                                                              : std::string(base_dir) + std::string(target);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    std::string seg = joined.substr(start, slash - start);
    if (seg == "..") {
      // A ".." at the root is dropped, so the result never climbs above the archive.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

struct Relationship {
  std::string type_tail;  // the last segment of the type URI ("worksheet", "sharedStrings", ...)
  std::string target;     // resolved part name
  bool external = false;
};

// Maps relationship ids to their targets. For "xl/workbook.xml" it reads
// "xl/_rels/workbook.xml.rels"; without that part the map is empty.
std::unordered_map<std::string, Relationship> read_relationships(Archive& archive, std::string_view source_part) {
  std::unordered_map<std::string, Relationship> out;
  std::string rels_part = part_dir(source_part) + "_rels/" +
                          std::string(source_part.substr(source_part.rfind('/') == std::string_view::npos
                                                             ? 0
                                                             : source_part.rfind('/') + 1)) +
                          ".rels";
  if (source_part.empty()) rels_part = "_rels/.rels";
  std::string xml = archive.read_whole(rels_part);
  if (xml.empty()) return out;
  pugi::xml_document doc = parse_part(xml, rels_part);
  for (pugi::xml_node r = doc.document_element().first_child(); r; r = r.next_sibling()) {
    if (!is(r, "Relationship")) continue;
    Relationship rel;
    std::string_view type = r.attribute("Type").value();
    std::size_t slash = type.rfind('/');
    rel.type_tail = std::string(slash == std::string_view::npos ? type : type.substr(slash + 1));
    rel.external = std::string_view(r.attribute("TargetMode").value()) == "External";
    // External targets go through the same path resolution although they are not part names, so
    // callers must check external before using target.
    rel.target = resolve_target(part_dir(source_part), r.attribute("Target").value());
    out.emplace(r.attribute("Id").value(), std::move(rel));
  }
  return out;
}

bool xml_true(std::string_view v) { return v == "1" || v == "true"; }

// ---- numbers, dates -----------------------------------------------------------

// Days from 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The day within the March-based year. For 1970-01-01 it is 306, doe becomes 135080 and, with
  // era 4, the result is 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365, so the last day of a leap year does not spill
  // into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0; 10 and 11 are January and February, which is why the year is
  // raised again at the end.
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

const std::int64_t kEpoch1900 = days_from_civil(1899, 12, 30);
const std::int64_t kEpoch1904 = days_from_civil(1904, 1, 1);
constexpr double kMaxSerial = 2958466.0;  // 10000-01-01

// Expects a value from 0 up to but not including one day, 86400000.
void set_time_of_day(Cell& cell, std::int64_t ms_of_day) {
  cell.hour = static_cast<int>(ms_of_day / 3600000);
  cell.minute = static_cast<int>(ms_of_day / 60000 % 60);
  cell.second = static_cast<int>(ms_of_day / 1000 % 60);
  cell.millisecond = static_cast<int>(ms_of_day % 1000);
}

// A serial number shown through a date or time format. Times are rounded to
// the millisecond first, so 08:30 stored as 0.35416666666666669 stays 08:30.
bool apply_date_format(Cell& cell, double serial, FormatClass cls, bool date1904) {
  // On false the cell is left as it was, and read_cell delivers the plain number instead.
  if (!std::isfinite(serial) || serial < 0 || serial >= kMaxSerial) return false;
  const std::int64_t total_ms = std::llround(serial * 86400000.0);
  // Splitting the rounded total keeps date and time in step: 1.9999999999 rounds to 172800000 ms,
  // which is day 2 at 00:00 and not day 1 at 24:00.
  std::int64_t days = total_ms / 86400000;
  const std::int64_t ms = total_ms % 86400000;
  if (cls == FormatClass::time || cls == FormatClass::elapsed_time) {
    cell.kind = CellKind::time;
    set_time_of_day(cell, ms);
    // Whole days stay in the hours here: 1.5 gives 36 hours, while a plain time format drops the
    // day and gives 12:00.
    if (cls == FormatClass::elapsed_time) cell.hour = static_cast<int>(total_ms / 3600000);
    return true;
  }
  std::int64_t base;
  if (date1904) {
    base = kEpoch1904;
  } else {
    // Worked through: serial 1 moves to 2 and gives 1900-01-01, serial 59 moves to 60 and gives 28
    // February, serial 61 is not moved and gives 1 March. Serial 60 itself also lands on 28
    // February.
    base = kEpoch1900;
    // The 1900 system counts a 29 February 1900 that never was: serials
    // before it are one day later than a plain count from 1899-12-30.
    if (days < 60) days += 1;
  }
  civil_from_days(base + days, cell.year, cell.month, cell.day);
  if (cls == FormatClass::date) {
    cell.kind = CellKind::date;
  } else {
    cell.kind = CellKind::datetime;
    set_time_of_day(cell, ms);
  }
  return true;
}

bool parse_fixed(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // Exactly n digits must be present; out is written only on success.
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS[.fff]][Z|+HH:MM]" or "HH:MM[:SS[.fff]]".
bool parse_iso_cell(std::string_view s, Cell& cell) {
  // When this returns false some fields of the cell may already be overwritten, but kind is not,
  // so the caller has to set it.
  std::size_t i = 0;
  bool has_date = false;
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    if (!parse_fixed(s, 0, 4, cell.year) || !parse_fixed(s, 5, 2, cell.month) || !parse_fixed(s, 8, 2, cell.day))
      return false;
    has_date = true;
    i = 10;
    if (i == s.size()) {
      cell.kind = CellKind::date;
      return true;
    }
    if (s[i] != 'T' && s[i] != ' ') return false;
    ++i;
  }
  if (!parse_fixed(s, i, 2, cell.hour) || i + 2 >= s.size() || s[i + 2] != ':' || !parse_fixed(s, i + 3, 2, cell.minute))
    return false;
  i += 5;
  // Cells are reused between rows, so a text without seconds must clear what an earlier cell left
  // here.
  cell.second = 0;
  cell.millisecond = 0;
  if (i < s.size() && s[i] == ':') {
    if (!parse_fixed(s, i + 1, 2, cell.second)) return false;
    i += 3;
    if (i < s.size() && s[i] == '.') {
      ++i;
      int digits = 0, ms = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits after the third are read but cut off, not rounded: ".1239" gives 123.
        if (digits < 3) ms = ms * 10 + (s[i] - '0');
        ++digits;
        ++i;
      }
      // Scales short fractions up to milliseconds: ".5" goes from 5 through 50 to 500.
      while (digits > 0 && digits < 3) {
        ms *= 10;
        ++digits;
      }
      cell.millisecond = ms;
    }
  }
  if (i < s.size()) {
    if (s[i] == 'Z' && i + 1 == s.size()) {
      cell.has_zone = true;
      cell.zone_minutes = 0;
    } else if ((s[i] == '+' || s[i] == '-') && s.size() - i == 6 && s[i + 3] == ':') {
      int hh, mm;
      if (!parse_fixed(s, i + 1, 2, hh) || !parse_fixed(s, i + 4, 2, mm)) return false;
      cell.has_zone = true;
      // The sign covers hours and minutes together: "+05:30" gives 330 and "-05:30" gives -330.
      cell.zone_minutes = (s[i] == '-' ? -1 : 1) * (hh * 60 + mm);
    } else {
      return false;
    }
  }
  cell.kind = has_date ? CellKind::datetime : CellKind::time;
  return true;
}

// Column number (from 1) of a reference such as "AB12"; 0 when it has no letters.
std::uint32_t column_of(std::string_view ref) {
  // Base 26 with digits 1 to 26: "AB12" gives 1 * 26 + 2 = 28, and the row digits end the loop.
  std::uint32_t col = 0;
  for (char c : ref) {
    if (c >= 'A' && c <= 'Z') col = col * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
    else if (c >= 'a' && c <= 'z') col = col * 26 + static_cast<std::uint32_t>(c - 'a' + 1);
    else break;
    // Stopping early keeps a long run of letters from overflowing; the value returned is one past
    // the limit, which read_sheet refuses.
    if (col > kMaxColumn) return kMaxColumn + 1;
  }
  return col;
}

bool parse_uint(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  // The whole text must be digits: a sign, a blank, trailing characters or a value beyond 64 bits
  // all fail.
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The text of a string item: direct <t>, rich-text runs, phonetic runs left out.
void string_item_text(const pugi::xml_node& item, std::string& out) {
  // The caller reuses one string for many items, so old text has to go first.
  out.clear();
  for (pugi::xml_node n = item.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    std::string_view name = local_name(n.name());
    if (name == "t") {
      out += n.child_value();
    } else if (name == "r") {
      pugi::xml_node t = child(n, "t");
      if (t) out += t.child_value();
    }
  }
  // A quick search spares the usual text, which has no escapes, a second copy.
  if (out.find("_x") != std::string::npos || out.find("_X") != std::string::npos) out = decode_ooxml_escapes(out);
}

}  // namespace

// ---- formats ----------------------------------------------------------------------

FormatClass classify_builtin_format(int id) {
  // Serves ids for which the workbook's styles define no code of their own. Ids not listed give
  // none, and the cell stays a number.
  switch (id) {
    case 14: case 15: case 16: case 17:
    case 27: case 28: case 29: case 30: case 31: case 36:
    case 50: case 51: case 52: case 53: case 54: case 57: case 58:
      return FormatClass::date;
    case 18: case 19: case 20: case 21: case 45: case 47:
    case 32: case 33: case 34: case 35: case 55: case 56:
      return FormatClass::time;
    case 46:
      return FormatClass::elapsed_time;
    case 22:
      return FormatClass::datetime;
    default:
      return FormatClass::none;
  }
}

// Collects the date and time letters of the code, collapses repeats and reads each "m" by its
// neighbours. "yyyy-mm-dd hh:mm" becomes "ymdhm": the first m stands between y and d and is a
// month, the second follows h and is a minute, so the result is datetime.
FormatClass classify_format_code(std::string_view code) {
  // Tokens of the first section: y, d, h, s, m (month or minute), g (era).
  std::string tokens;
  bool elapsed = false;
  const std::string low = lower_ascii(code);
  std::string_view s(low);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ';') break;
    if (c == '"') {
      std::size_t close = s.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      // Skips the character that follows as well; it is literal or padding, so the d in "\d" is
      // not a day.
      ++i;
    } else if (c == '[') {
      std::size_t close = s.find(']', i + 1);
      if (close == std::string_view::npos) break;
      std::string_view inner = s.substr(i + 1, close - i - 1);
      // Only a bracket filled with one repeated letter, such as [h] or [mm], is an elapsed unit.
      // Colours and locale tags such as [red] are skipped whole.
      if (!inner.empty() && inner.find_first_not_of(inner[0]) == std::string_view::npos &&
          (inner[0] == 'h' || inner[0] == 'm' || inner[0] == 's')) {
        elapsed = true;
        tokens += inner[0];
      }
      i = close;
    } else if (s.substr(i, 7) == "general") {
      // Without this skip the g and e of "general" would count as date letters and turn ordinary
      // numbers into dates. The loop's own increment moves past the last letter.
      i += 6;
    } else if (s.substr(i, 5) == "am/pm") {
      // Its two m's would otherwise be taken for months or minutes.
      i += 4;
    } else if (s.substr(i, 3) == "a/p") {
      i += 2;
    } else if (c == 'e' && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
      ++i;  // scientific notation
    } else if (c == 'b' && i + 1 < s.size() && (s[i + 1] == '1' || s[i + 1] == '2')) {
      ++i;  // calendar switch
    } else if (c == 'y' || c == 'e' || c == 'b') {
      tokens += 'y';
    } else if (c == 'd' || c == 'h' || c == 's' || c == 'm' || c == 'g') {
      tokens += c;
    }
  }
  // Runs of one letter are one token.
  std::string runs;
  // Collapsing makes the neighbour test simple: in "hmms" both m's become one token between h and
  // s.
  for (char c : tokens)
    if (runs.empty() || runs.back() != c) runs += c;
  bool has_date = false, has_time = false;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    char c = runs[i];
    if (c == 'm') {
      bool minute = (i > 0 && runs[i - 1] == 'h') || (i + 1 < runs.size() && runs[i + 1] == 's');
      (minute ? has_time : has_date) = true;
    } else if (c == 'h' || c == 's') {
      has_time = true;
    } else {
      has_date = true;
    }
  }
  if (has_date && has_time) return FormatClass::datetime;
  if (has_date) return FormatClass::date;
  // The elapsed mark matters only for pure time formats; together with date letters the result has
  // already been datetime.
  if (has_time) return elapsed ? FormatClass::elapsed_time : FormatClass::time;
  return FormatClass::none;
}

std::string decode_ooxml_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    int unit = escape_at(text, i);
    if (unit < 0) {
      out += text[i++];
      continue;
    }
    // Moving past the whole escape prevents double decoding: "_x005F_x000D_" yields an underscore,
    // then the remaining "x000D_" is copied as it is.
    i += 7;
    std::uint32_t cp = static_cast<std::uint32_t>(unit);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      int low = escape_at(text, i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Two escapes form one code point: "_xD83D__xDE00_" gives 0x10000 + 0xF400 + 0x200 =
        // U+1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
        i += 7;
      } else {
        // An upper half without its partner is replaced alone; i stays put, so whatever follows is
        // still decoded in its own right.
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  return out;
}

// ---- the workbook -------------------------------------------------------------------

struct Workbook::Impl {
  Impl(const fs::path& path, ReadLimits limits) : archive(path, limits.max_uncompressed_bytes) {}

  Archive archive;
  std::vector<SheetInfo> sheets;
  bool date1904 = false;
  // In file order, because cells refer to these strings by position.
  std::vector<std::string> shared;
  std::vector<FormatClass> xf_class;  // by cellXfs index
  std::vector<Cell> row;              // reused for every row

  void load() {
    auto root_rels = read_relationships(archive, "");
    // The usual name serves when the root relationships do not point to a workbook part.
    std::string workbook_part = "xl/workbook.xml";
    for (const auto& [id, rel] : root_rels)
      if (rel.type_tail == "officeDocument" && !rel.external) workbook_part = rel.target;
    if (!archive.has(workbook_part)) throw XlsxError("not an XLSX workbook: the archive has no workbook part");

    std::string xml = archive.read_whole(workbook_part);
    pugi::xml_document doc = parse_part(xml, workbook_part);
    pugi::xml_node wb = doc.document_element();
    if (pugi::xml_node pr = child(wb, "workbookPr")) date1904 = xml_true(pr.attribute("date1904").value());

    auto rels = read_relationships(archive, workbook_part);
    std::string shared_part, styles_part;
    for (const auto& [id, rel] : rels) {
      if (rel.external) continue;
      if (rel.type_tail == "sharedStrings") shared_part = rel.target;
      if (rel.type_tail == "styles") styles_part = rel.target;
    }
    if (pugi::xml_node list = child(wb, "sheets")) {
      for (pugi::xml_node s = list.first_child(); s; s = s.next_sibling()) {
        if (s.type() != pugi::node_element || !is(s, "sheet")) continue;
        auto it = rels.find(attr_local(s, "id").value());
        // Entries that lead to no worksheet inside the archive are left out, so the index taken by
        // read_sheet counts the listed sheets, not all the entries in the workbook part.
        if (it == rels.end() || it->second.external || it->second.type_tail != "worksheet") continue;
        sheets.push_back({s.attribute("name").value(), it->second.target, archive.declared_size(it->second.target)});
      }
    }
    // Styles and strings are still found at their usual names when no relationship mentions them.
    if (styles_part.empty() && archive.has("xl/styles.xml")) styles_part = "xl/styles.xml";
    if (shared_part.empty() && archive.has("xl/sharedStrings.xml")) shared_part = "xl/sharedStrings.xml";
    if (!styles_part.empty()) load_styles(styles_part);
    if (!shared_part.empty()) load_shared_strings(shared_part);
  }

  void load_styles(const std::string& part) {
    std::string xml = archive.read_whole(part);
    if (xml.empty()) return;
    pugi::xml_document doc = parse_part(xml, part);
    pugi::xml_node ss = doc.document_element();
    // Filled before cellXfs is read, because each style there looks up its number format in this
    // map.
    std::unordered_map<int, FormatClass> custom;
    if (pugi::xml_node fmts = child(ss, "numFmts"))
      for (pugi::xml_node f = fmts.first_child(); f; f = f.next_sibling())
        if (f.type() == pugi::node_element && is(f, "numFmt"))
          custom[f.attribute("numFmtId").as_int(-1)] = classify_format_code(f.attribute("formatCode").value());
    if (pugi::xml_node xfs = child(ss, "cellXfs")) {
      for (pugi::xml_node xf = xfs.first_child(); xf; xf = xf.next_sibling()) {
        if (xf.type() != pugi::node_element || !is(xf, "xf")) continue;
        int id = xf.attribute("numFmtId").as_int(0);
        auto it = custom.find(id);
        // Each xf adds exactly one entry, keeping the position equal to the style number that
        // cells carry. The workbook's own code wins over the built-in table.
        xf_class.push_back(it != custom.end() ? it->second : classify_builtin_format(id));
      }
    }
  }

  void load_shared_strings(const std::string& part) {
    ItemStream stream(archive, part, "sst", "si");
    std::string text;
    stream.run([&](const pugi::xml_node& si) {
      string_item_text(si, text);
      // Empty strings are stored too; leaving one out would shift the index of every string after
      // it.
      shared.push_back(text);
    });
  }

  void read_sheet(std::size_t index, const RowSink& sink) {
    if (index >= sheets.size()) throw XlsxError("no worksheet number " + std::to_string(index + 1));
    const SheetInfo& info = sheets[index];
    ItemStream stream(archive, info.part, "sheetData", "row");
    std::uint32_t last_row = 0;
    std::string scratch;
    bool found = stream.run([&](const pugi::xml_node& r) {
      // A row without a number follows the one before it: after row 3 it is row 4.
      std::uint32_t number = last_row + 1;
      if (pugi::xml_attribute a = r.attribute("r")) {
        std::uint64_t v;
        if (!parse_uint(a.value(), v) || v == 0 || v > kMaxRow)
          throw XlsxError("sheet '" + info.name + "' has a row number out of range: " + a.value());
        number = static_cast<std::uint32_t>(v);
      }
      // Row numbers must strictly increase, so a repeated row is refused just like a backward
      // step, and the sink can rely on ascending numbers.
      if (number <= last_row)
        throw XlsxError("sheet '" + info.name + "' lists row " + std::to_string(number) + " out of order");
      if (number > kMaxRow) throw XlsxError("sheet '" + info.name + "' has more rows than a worksheet can hold");
      last_row = number;
      std::size_t width = 0;
      std::uint32_t col = 0;
      for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || !is(c, "c")) continue;
        // One pass over the cell's attributes (r, s, t).
        const char* ref = nullptr;
        const char* type = "";
        const char* style = nullptr;
        for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
          const char* n = a.name();
          // Passes over any attribute whose name is not a single letter, which also excludes
          // prefixed ones.
          if (n[0] == 0 || n[1] != 0) continue;
          if (n[0] == 'r') ref = a.value();
          else if (n[0] == 't') type = a.value();
          else if (n[0] == 's') style = a.value();
        }
        // Without a usable reference a cell sits right of the previous one. Only the letters of
        // the reference count; its row digits are not compared with the row.
        std::uint32_t at = col + 1;
        if (ref) {
          std::uint32_t parsed = column_of(ref);
          if (parsed > 0) at = parsed;
        }
        if (at > kMaxColumn)
          throw XlsxError("sheet '" + info.name + "' has a column beyond XFD in row " + std::to_string(number));
        col = at;
        // The vector only grows, so later rows reuse the cells and their text buffers.
        if (row.size() < at) row.resize(at);
        // Clears the columns skipped since the last cell: with A5 followed by C5, B5 becomes empty
        // instead of showing an earlier row's value. Only kind is reset, so the other fields of an
        // empty cell mean nothing.
        for (std::size_t k = width; k < at; ++k) row[k].kind = CellKind::empty;
        // A cell may come left of an earlier one, so the width must never shrink.
        width = std::max<std::size_t>(width, at);
        read_cell(c, type, style, row[at - 1], info, scratch);
      }
      // Rows without cells are not reported, so the sink can see gaps in the numbers. The span
      // points into the reused row and holds only during the call.
      if (width > 0) sink(number, std::span<const Cell>(row.data(), width));
    });
    if (!found) throw XlsxError("worksheet part " + info.part + " is missing from the archive");
  }

  void read_cell(const pugi::xml_node& c, std::string_view type, const char* style_attr, Cell& cell,
                 const SheetInfo& info, std::string& scratch) {
    // Starting from empty lets each branch simply return when the value is missing. Fields are
    // filled only as the final kind needs them, so readers must look at kind first.
    cell.kind = CellKind::empty;
    cell.has_zone = false;
    pugi::xml_node v = child(c, "v");
    std::string_view value = v ? std::string_view(v.child_value()) : std::string_view();
    if (type == "s") {
      if (!v) return;
      std::uint64_t idx;
      // The string table has to be complete by now; an index past its end is an error, not an
      // empty cell.
      if (!parse_uint(value, idx) || idx >= shared.size())
        throw XlsxError("sheet '" + info.name + "' refers to a shared string that does not exist: " +
                        std::string(value));
      cell.kind = CellKind::string;
      cell.text = shared[idx];
    } else if (type == "inlineStr") {
      pugi::xml_node is_node = child(c, "is");
      if (!is_node) return;
      string_item_text(is_node, scratch);
      cell.kind = CellKind::string;
      cell.text = scratch;
    } else if (type == "str" || type == "e") {
      if (!v) return;
      cell.kind = CellKind::string;
      if (value.find("_x") != std::string_view::npos) cell.text = decode_ooxml_escapes(value);
      else cell.text.assign(value);
    } else if (type == "b") {
      if (!v) return;
      cell.kind = CellKind::boolean;
      cell.boolean = value == "1" || value == "true";
    } else if (type == "d") {
      if (value.empty()) return;
      // A date text in some other shape is kept as a string, so nothing is lost.
      if (!parse_iso_cell(value, cell)) {
        cell.kind = CellKind::string;
        cell.text.assign(value);
      }
    } else {
      // "n" or absent: a number, shown as a date or time when its format says so.
      if (value.empty()) return;
      std::int64_t i;
      auto ri = std::from_chars(value.data(), value.data() + value.size(), i);
      // True only if the integer used up the whole text: "5" is an integer, while "5.0" and "1e3"
      // go on to the float branch, as does an integer beyond int64.
      bool integral = ri.ec == std::errc() && ri.ptr == value.data() + value.size();
      double d;
      if (integral) {
        d = static_cast<double>(i);
      } else {
        auto rd = std::from_chars(value.data(), value.data() + value.size(), d);
        if (rd.ec != std::errc() || rd.ptr != value.data() + value.size()) {
          cell.kind = CellKind::string;
          cell.text.assign(value);
          return;
        }
      }
      std::uint64_t style = 0;
      // An unreadable style counts as style 0, the same as a missing one.
      if (style_attr && !parse_uint(style_attr, style)) style = 0;
      FormatClass cls = style < xf_class.size() ? xf_class[style] : FormatClass::none;
      // If the serial is out of range, for example negative, the cell falls through and is given
      // as a plain number.
      if (cls != FormatClass::none && apply_date_format(cell, d, cls, date1904)) return;
      if (integral) {
        cell.kind = CellKind::integer;
        cell.integer = i;
      } else {
        cell.kind = CellKind::number;
        cell.number = d;
      }
    }
  }
};

Workbook::Workbook(const fs::path& path, ReadLimits limits) : impl_(std::make_unique<Impl>(path, limits)) {
  // impl_ is already complete here, so when load() throws it is still destroyed and the archive
  // closed.
  impl_->load();
}

Workbook::~Workbook() = default;

const std::vector<SheetInfo>& Workbook::sheets() const { return impl_->sheets; }
bool Workbook::date1904() const { return impl_->date1904; }

void Workbook::read_sheet(std::size_t index, const RowSink& sink) {
  try {
    impl_->read_sheet(index, sink);
  } catch (...) {
    try {
      // An error from the parser or the sink leaves the sheet's part open. It is closed now, and a
      // checksum error from closing is dropped so that the first error reaches the caller.
      impl_->archive.close();
    } catch (...) {
    }
    throw;
  }
}

}  // namespace tundrel::xlsx
