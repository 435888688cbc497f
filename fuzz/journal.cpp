// The job journal's reader: a file left by a crash, a full disk, a newer
// agent or anyone with access to the state directory.

#include <cstddef>
#include <cstdint>
#include <set>

#include "core/jobs/journal.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const auto read = agent_core::parse_journal(bytes);
  FUZZ_CHECK(read.damaged_bytes <= bytes.size());
  std::size_t acknowledged = 0;
  std::set<std::string> ids;
  for (const auto& e : read.entries) {
    FUZZ_CHECK(ids.insert(e.id).second);
    if (e.acknowledged) ++acknowledged;
  }
  // Jobs never acknowledged are never forgotten; acknowledged ones are.
  FUZZ_CHECK(acknowledged <= agent_core::finished_jobs_limit);
  std::set<std::string> flying;
  for (const auto& h : read.in_flight) {
    FUZZ_CHECK(flying.insert(h.id).second);
    FUZZ_CHECK(!ids.contains(h.id));  // an outcome ends its hand-over
  }
  if (!bytes.starts_with("CBJRNL1\n")) {
    FUZZ_CHECK(read.entries.empty() && read.in_flight.empty() && read.records == 0);
    return 0;
  }

  // What a rewrite writes reads back as the same memory, with no damage;
  // records of unknown types come through unchanged.
  const agent_core::StoreIdentity store = read.store.value_or(agent_core::StoreIdentity{"a", "b", "c"});
  const std::string again = agent_core::encode_journal(store, read);
  const auto reread = agent_core::parse_journal(again);
  FUZZ_CHECK(reread.store == store);
  FUZZ_CHECK(reread.entries == read.entries);
  FUZZ_CHECK(reread.unknown == read.unknown);
  FUZZ_CHECK(reread.damaged_bytes == 0);
  FUZZ_CHECK(reread.in_flight.size() == read.in_flight.size());
  for (std::size_t i = 0; i < read.in_flight.size(); ++i) {
    FUZZ_CHECK(reread.in_flight[i].id == read.in_flight[i].id);
    FUZZ_CHECK(reread.in_flight[i].job.id == read.in_flight[i].job.id);
    FUZZ_CHECK(reread.in_flight[i].job.name == read.in_flight[i].job.name);
  }

  // Records appended to a file read whole are read too. (After damage a
  // forged frame could legitimately swallow them, so only then.)
  if (read.damaged_bytes == 0) {
    const std::string tail = agent_core::encode_journal(store, {agent_core::JournalEntry{"fuzz-tail", {}, false}});
    const auto appended = agent_core::parse_journal(std::string(bytes) + tail.substr(8));
    bool found = false;
    for (const auto& e : appended.entries) found = found || e.id == "fuzz-tail";
    FUZZ_CHECK(found);
  }
  return 0;
}
