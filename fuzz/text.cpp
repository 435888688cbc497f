// The text helpers applied to bytes from outside (tool output, node names).
//
// Properties: utf8_lossy always gives valid UTF-8, leaves valid text as it is
// and so is idempotent; trim gives a white-space-free-ended part of its input
// and is idempotent; split_whitespace gives non-empty words without white
// space that re-split to themselves; log_safe gives valid UTF-8 without
// control characters, leaves text that has none as it is and so is
// idempotent.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

bool holds_space(std::string_view s) {
  // Valid UTF-8 only: decode naively, the helpers' own decoder is under test.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    std::size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c < 0xE0) {
      n = 2;
      cp = c & 0x1F;
    } else if (c < 0xF0) {
      n = 3;
      cp = c & 0x0F;
    } else {
      n = 4;
      cp = c & 0x07;
    }
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (agent_core::is_unicode_space(cp)) return true;
    i += n;
  }
  return false;
}

bool starts_or_ends_with_space(std::string_view s) {
  if (s.empty()) return false;
  // The first and last code points, each at most 4 bytes.
  std::size_t last = s.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
  std::size_t first_len = 1;
  while (first_len < s.size() && (static_cast<unsigned char>(s[first_len]) & 0xC0) == 0x80) ++first_len;
  return holds_space(s.substr(0, first_len)) || holds_space(s.substr(last));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent_core;
  const std::string_view bytes = fuzz::as_text(data, size);

  const std::string lossy = utf8_lossy(bytes);
  FUZZ_CHECK(is_valid_utf8(lossy));
  FUZZ_CHECK(utf8_lossy(lossy) == lossy);
  FUZZ_CHECK(is_valid_utf8(bytes) == (lossy == bytes));
  // One replacement (3 bytes) per invalid byte at most.
  FUZZ_CHECK(lossy.size() <= 3 * bytes.size());

  const std::string_view trimmed = trim(lossy);
  FUZZ_CHECK(trimmed.data() >= lossy.data() && trimmed.data() + trimmed.size() <= lossy.data() + lossy.size());
  FUZZ_CHECK(is_valid_utf8(trimmed));
  FUZZ_CHECK(trim(trimmed) == trimmed);
  FUZZ_CHECK(!starts_or_ends_with_space(trimmed));

  const std::vector<std::string_view> words = split_whitespace(lossy);
  std::string joined;
  for (const auto w : words) {
    FUZZ_CHECK(!w.empty());
    FUZZ_CHECK(is_valid_utf8(w));
    FUZZ_CHECK(!holds_space(w));
    if (!joined.empty()) joined += ' ';
    joined.append(w);
  }
  const auto resplit = split_whitespace(joined);
  FUZZ_CHECK(resplit.size() == words.size());
  for (std::size_t i = 0; i < words.size(); ++i) FUZZ_CHECK(resplit[i] == words[i]);
  // Text without white space is one word, or none when empty.
  FUZZ_CHECK(words.empty() == trimmed.empty());

  const std::string safe = log_safe(bytes);
  FUZZ_CHECK(is_valid_utf8(safe));
  for (const char c : safe) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  FUZZ_CHECK(safe.find("\xC2\x9B") == std::string::npos);  // the 8-bit CSI
  FUZZ_CHECK(log_safe(safe) == safe);
  // Every escaped byte takes four characters, every other byte one.
  FUZZ_CHECK(safe.size() <= 4 * bytes.size());

  // Raw bytes are outside the contract of trim and split_whitespace, but a
  // careless caller must still not make them read out of bounds.
  const std::string_view raw_trimmed = trim(bytes);
  FUZZ_CHECK(raw_trimmed.size() <= bytes.size());
  for (const auto w : split_whitespace(bytes)) FUZZ_CHECK(!w.empty());
  return 0;
}
