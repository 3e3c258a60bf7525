#pragma once
// Counters the emulators' scripts raise: by a step on every request of the route that reports
// them, or by a step every so many seconds since the start.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/emu-support/option_table.h"

namespace kel::emu {

struct ScriptedCounter {
  std::string name;
  uint64_t step = 1;
  double every_s = 0;  // > 0: raised over time instead of per request
};

// Parses "NAME:STEP[@S]" with NAME one of names; false with *why.
bool parse_scripted_counter(std::string_view text, const std::vector<std::string>& names, ScriptedCounter* out,
                            std::string* why);

// The row of --script-counter NAME:STEP[@S] with NAME one of names (which must outlive the row):
// each one given is appended to *to.
CommandOption scripted_counter_option(const std::vector<std::string>& names, std::vector<ScriptedCounter>* to);

// The values of a set of scripted counters. Not locked: its owner guards it.
class ScriptedCounterValues {
 public:
  // The counters must outlive the values; time counts from start_ns.
  ScriptedCounterValues(const std::vector<ScriptedCounter>& counters, int64_t start_ns);
  // Raises every per-request counter whose name is_on_route accepts by its step.
  void step_requests(const std::function<bool(const std::string& name)>& is_on_route);
  // The value of name at now_ns (0 for a counter no script raises).
  uint64_t value(const std::string& name, int64_t now_ns) const;
  int64_t start_ns() const { return start_ns_; }

 private:
  const std::vector<ScriptedCounter>& counters_;
  const int64_t start_ns_;
  std::map<std::string, uint64_t> per_request_;
};

}  // namespace kel::emu
