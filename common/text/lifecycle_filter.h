#pragma once
// The filter that picks the driver's lifecycle lines out of its log (start-up, IO start and stop,
// rate and buffer changes, latency reports, flight incidents). The command-line tool's diagnostic
// bundle uses the same table.
#include <cstddef>

namespace kel::driver {

inline constexpr std::size_t kLifecycleKeywordCount = 18;

// The substrings that mark a lifecycle line, matched case-sensitively in this order (UTF-8).
extern const char* const lifecycle_keywords[kLifecycleKeywordCount];

// True when the text contains at least one lifecycle keyword; false for a null or empty text.
bool is_lifecycle_line(const char* text);

}  // namespace kel::driver
