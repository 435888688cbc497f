#include "core/text.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace agent_core {

namespace {

// Decodes one code point at `i`. Returns its length in bytes, or 0 with
// `invalid_len` set to the length of the maximal invalid subpart.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, std::size_t& invalid_len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  invalid_len = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      invalid_len = k;
      return 0;
    }
    const unsigned char cc = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) {
      invalid_len = k;
      return 0;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = decode_one(bytes, i, cp, bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = decode_one(bytes, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

namespace {

// Length of the white-space code point starting at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  std::size_t bad = 0;
  const std::size_t n = decode_one(s, i, cp, bad);
  return n > 0 && is_unicode_space(cp) ? n : 0;
}

// Length of the white-space code point ending just before `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  std::size_t start = end;
  for (int k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  const std::size_t n = space_at(s, start);
  return start + n == end ? n : 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e) {
    const std::size_t n = space_at(text, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    const std::size_t n = space_before(text, e);
    if (n == 0) break;
    e -= n;
  }
  return text.substr(b, e - b);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    const std::size_t n = space_at(text, i);
    if (n > 0) {
      if (in_word) words.push_back(text.substr(start, i - start));
      in_word = false;
      i += n;
    } else {
      if (!in_word) start = i;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string log_safe(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escape = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 0x0F];
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = decode_one(text, i, cp, bad);
    if (n == 0) {
      for (std::size_t k = 0; k < bad; ++k) escape(static_cast<unsigned char>(text[i + k]));
      i += bad;
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      // C1 controls (U+0080..U+009F) include CSI, which some terminals obey.
      for (std::size_t k = 0; k < n; ++k) escape(static_cast<unsigned char>(text[i + k]));
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string cut_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  static constexpr std::string_view ellipsis = "\u2026";
  if (max_bytes < ellipsis.size()) return {};
  std::size_t cut = max_bytes - ellipsis.size();
  // Back to the first byte of the sequence that would be split (at most three
  // continuation bytes; bytes that are not UTF-8 at all are cut anywhere).
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++k) --cut;
  std::string out(text.substr(0, cut));
  out += ellipsis;
  return out;
}

namespace {
// strerror_r is the GNU one (returns the text, maybe not in the buffer) with
// _GNU_SOURCE, as under g++ on Linux, and the XSI one (returns 0 or an error
// number, text in the buffer) elsewhere, such as on macOS.
[[maybe_unused]] std::string strerror_r_result(const char* text, const char* /*buffer*/) { return text; }
[[maybe_unused]] std::string strerror_r_result(int rc, const char* buffer) {
  return rc == 0 ? std::string(buffer) : std::string();
}
}  // namespace

std::string system_error_text(int err) {
  std::array<char, 256> buffer{};
  std::string text = strerror_r_result(::strerror_r(err, buffer.data(), buffer.size()), buffer.data());
  if (text.empty()) text = "Unknown error " + std::to_string(err);
  return text;
}

}  // namespace agent_core
