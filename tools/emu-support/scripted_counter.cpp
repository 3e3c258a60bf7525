/*
 * Turns "NAME:STEP[@S]" texts into counter scripts and computes the values they give. A script
 * without a period adds its step to a stored total for its name whenever step_requests runs. One
 * with a period stores nothing and is worked out from the elapsed time on each call of value.
 * value sums both kinds, so several scripts for one name add up.
 */
#include "tools/emu-support/scripted_counter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kel::emu {

bool parse_scripted_counter(std::string_view text, const std::vector<std::string>& names, ScriptedCounter* out,
                            std::string* why) {
  // Filled in locally and moved to *out at the end, so a refused text leaves *out alone.
  ScriptedCounter c;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return *why = "not NAME:STEP[@S]", false;
  c.name = std::string(text.substr(0, colon));
  if (std::find(names.begin(), names.end(), c.name) == names.end()) return *why = "unknown counter", false;
  const std::string_view rest = text.substr(colon + 1);
  const size_t at = rest.find('@');
  const std::string_view step = rest.substr(0, at);
  // from_chars takes no sign for an unsigned type, so "-1" is refused, while a step of 0 passes.
  const auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), c.step);
  if (step.empty() || ec != std::errc() || end != step.data() + step.size() || c.step > 1'000'000'000)
    return *why = "not a step", false;
  if (at != std::string_view::npos) {
    const std::string seconds(rest.substr(at + 1));
    char* stop = nullptr;
    c.every_s = std::strtod(seconds.c_str(), &stop);
    if (seconds.empty() || stop != seconds.c_str() + seconds.size() || !std::isfinite(c.every_s) || c.every_s <= 0 ||
        c.every_s > 86'400)
      return *why = "not a period in seconds", false;
  }
  *out = std::move(c);
  return true;
}

CommandOption scripted_counter_option(const std::vector<std::string>& names, std::vector<ScriptedCounter>* to) {
  return {{"--script-counter"}, OptionValue::kRequired, [&names, to](std::string_view value, std::string* why) {
            ScriptedCounter c;
            if (!parse_scripted_counter(value, names, &c, why)) return false;
            to->push_back(std::move(c));
            return true;
          }};
}

ScriptedCounterValues::ScriptedCounterValues(const std::vector<ScriptedCounter>& counters, int64_t start_ns)
    : counters_(counters), start_ns_(start_ns) {}

void ScriptedCounterValues::step_requests(const std::function<bool(const std::string&)>& is_on_route) {
  // A period of 0, the default when no "@" was given, marks a per-request counter.
  for (const ScriptedCounter& c : counters_)
    if (c.every_s <= 0 && is_on_route(c.name)) per_request_[c.name] += c.step;
}

uint64_t ScriptedCounterValues::value(const std::string& name, int64_t now_ns) const {
  uint64_t value = 0;
  // Only whole periods count: a step of 5 every 2 s gives floor(7 / 2) * 5 = 15 after 7 s. now_ns
  // must not lie before start_ns, as a negative count has no unsigned value.
  const double elapsed_s = static_cast<double>(now_ns - start_ns_) / 1e9;
  for (const ScriptedCounter& c : counters_)
    if (c.name == name && c.every_s > 0) value += c.step * static_cast<uint64_t>(std::floor(elapsed_s / c.every_s));
  const auto it = per_request_.find(name);
  return value + (it == per_request_.end() ? 0 : it->second);
}

}  // namespace kel::emu
