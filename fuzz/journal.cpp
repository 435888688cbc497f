// The job journal's reader: a file left by a crash, a full disk or anyone
// with access to the state directory.

#include <cstddef>
#include <cstdint>
#include <set>

#include "core/jobs/journal.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const auto read = agent_core::parse_journal(bytes);
  FUZZ_CHECK(read.valid_bytes <= bytes.size());
  FUZZ_CHECK(read.entries.size() <= agent_core::finished_jobs_limit);
  if (!read.store) {
    FUZZ_CHECK(read.entries.empty() && read.valid_bytes == 0 && read.records == 0);
    return 0;
  }
  std::set<std::string> ids;
  for (const auto& e : read.entries) FUZZ_CHECK(ids.insert(e.id).second);

  // The good prefix alone reads the same: nothing after the damage counts.
  const auto prefix = agent_core::parse_journal(bytes.substr(0, read.valid_bytes));
  FUZZ_CHECK(prefix.store == read.store && prefix.entries == read.entries && prefix.valid_bytes == read.valid_bytes);

  // What a compaction writes reads back as the same memory.
  const std::string again = agent_core::encode_journal(*read.store, read.entries);
  const auto reread = agent_core::parse_journal(again);
  FUZZ_CHECK(reread.store == read.store && reread.entries == read.entries && reread.valid_bytes == again.size());
  return 0;
}
