#pragma once
// The entries of the mixer emulator's xrun ledger: one record per counted xrun, newest last.
#include <cstdint>
#include <string>

namespace kel::mixeremu {

// The ",\"entries\":[...]" member of the ledger for the last of xruns counted xruns (at most
// max_entries), spaced 1 ms apart and ending at now_ns; the empty text when none is listed.
std::string xrun_ledger_entries_member(uint64_t xruns, uint32_t max_entries, int64_t now_ns);

}  // namespace kel::mixeremu
