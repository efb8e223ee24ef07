#include "lib/platform/encoding.h"

#include <iconv.h>

#include <cerrno>

namespace tundrel::platform {

namespace {

// Runs one iconv conversion over the whole input; nullopt on any invalid or
// unrepresentable sequence (no transliteration, no skipping).
std::optional<std::string> convert(std::string_view in, const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.resize(in.size() * 2 + 16);
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  std::size_t produced = 0;
  bool ok = true;
  while (src_left > 0) {
    char* dst = out.data() + produced;
    std::size_t dst_left = out.size() - produced;
    std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    produced = out.size() - dst_left;
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) {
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

// Decodes one code point at i; returns length, or 0 when invalid.
int utf8_sequence_length(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  int len;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (int k = 1; k < len; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    int n = utf8_sequence_length(s, i, cp);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

std::string replace_invalid_utf8(std::string_view s) {
  std::size_t bad = first_invalid_utf8(s);
  if (bad == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s.substr(0, bad));
  std::size_t i = bad;
  while (i < s.size()) {
    char32_t cp;
    int n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8_sequence_length(s, i, cp);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) { return first_invalid_utf8(s) == std::string_view::npos; }

std::u32string utf8_to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    int n = utf8_sequence_length(s, i, cp);
    if (n == 0) {
      out.push_back(U'\uFFFD');
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace tundrel::platform
