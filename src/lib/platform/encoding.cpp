/*
 * Converts whole strings between UTF-8 and a named code page with iconv. Both directions share one
 * strict routine that yields either the complete result or nullopt, never a partial text.
 */
#include "lib/platform/encoding.h"

#include <iconv.h>

#include <cerrno>

#include "lib/base/utf8.h"

namespace tundrel::platform {

namespace {

// Runs one iconv conversion over the whole input; nullopt on any invalid or
// unrepresentable sequence (no transliteration, no skipping).
std::optional<std::string> convert(std::string_view in, const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // A first guess that is often enough: 3 input bytes get 3 * 2 + 16 = 22. The E2BIG branch covers
  // the rest.
  out.resize(in.size() * 2 + 16);
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  std::size_t produced = 0;
  bool ok = true;
  while (src_left > 0) {
    // Taken afresh on each round, because growing out may move its buffer.
    char* dst = out.data() + produced;
    std::size_t dst_left = out.size() - produced;
    std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    produced = out.size() - dst_left;
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) {
        // iconv has already advanced src past what it converted, so the next round carries on from
        // there behind the produced bytes.
        out.resize(out.size() * 2);
        continue;
      }
      ok = false;
      break;
    }
    if (r > 0) {  // irreversible conversions count as failures
      ok = false;
      break;
    }
  }
  if (ok) {
    char* dst = out.data() + produced;
    std::size_t dst_left = out.size() - produced;
    // A call without input lets iconv write whatever it still holds for the end of the text.
    if (iconv(cd, nullptr, nullptr, &dst, &dst_left) == static_cast<std::size_t>(-1)) ok = false;
    produced = out.size() - dst_left;
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(produced);
  return out;
}

const char* iconv_name(const char* codepage) {
  std::string_view cp(codepage);
  if (cp == "cp936" || cp == "CP936") return "CP936";
  if (cp == "gbk" || cp == "GBK") return "GBK";
  if (cp == "gb18030" || cp == "GB18030") return "GB18030";
  // Other spellings go to iconv as they are; a name it does not know makes iconv_open fail and the
  // conversion return nullopt.
  return codepage;
}

}  // namespace

std::optional<std::string> encode_utf8_to_codepage(std::string_view utf8, const char* codepage) {
  if (!is_valid_utf8(utf8)) return std::nullopt;
  return convert(utf8, iconv_name(codepage), "UTF-8");
}

std::optional<std::string> decode_codepage_to_utf8(std::string_view bytes, const char* codepage) {
  return convert(bytes, "UTF-8", iconv_name(codepage));
}

}  // namespace tundrel::platform
