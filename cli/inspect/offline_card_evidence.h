#pragma once
// The offline card pass: what the collector took from a stagebox boot card mounted on this
// computer (its SHA-256 verification record and its boot reports).
#include <string_view>

#include "cli/inspect/inspection_context.h"

namespace kel::cli {

// True for "offline_flash/<card>/stagebox/reports/<file>" where the file name is a boot report
// name as the collector takes it ("boot-*.txt").
bool is_offline_boot_report_entry(std::string_view name);

// A failed verification and each boot report become a finding, an evidence sentence and an
// offline timeline event; a record that checked no file is a blind spot instead.
void scan_offline_card(InspectionContext& c);

}  // namespace kel::cli
