/*
 * Turns a box's reported text, channel counts and variant into a profile in two steps: a model id
 * is resolved, then the table row with that id is built at the given rate. The id comes from an
 * exact lookup or from the first row in priority order whose rules hold. When no row fits, a
 * generic profile is built instead.
 */
#include "driver/profiles/stagebox_profile_matcher.h"

#include "driver/profiles/contains_ignoring_case.h"
#include "driver/profiles/generic_profile.h"
#include "driver/profiles/profile_model_ids.h"
#include "driver/profiles/profile_row_builder.h"
#include "driver/profiles/profile_tables.h"

namespace kel::driver {
namespace {

// The four kinds of rule are alternatives, so one that holds is enough. Words and pairs ignore
// case, exact names don't, and the channel range needs both counts within its inclusive limits. An
// inputs_max of 0 switches the range off.
bool keywords_hold(const ProfileKeywords& k, std::string_view name, uint16_t in, uint16_t out) {
  for (std::string_view word : k.any) {
    if (!word.empty() && contains_ignoring_case(name, word)) return true;
  }
  for (const ProfileWordPair& pair : k.both) {
    if (!pair.first.empty() && contains_ignoring_case(name, pair.first) && contains_ignoring_case(name, pair.second)) {
      return true;
    }
  }
  for (std::string_view exact : k.exact) {
    if (!exact.empty() && name == exact) return true;
  }
  const ProfileChannelRange& c = k.channels;
  return c.inputs_max != 0 && in >= c.inputs_min && in <= c.inputs_max && out >= c.outputs_min && out <= c.outputs_max;
}

// Family, keywords and variant must all hold, but a part the row leaves out does not restrict it.
// A row without a variant also accepts calls that pass one, so a variant row sharing its keywords
// must come earlier in priority to be picked.
bool row_matches(const ProfileMatch& m, std::string_view name, uint16_t in, uint16_t out, std::string_view variant) {
  if (m.family && !keywords_hold(*m.family, name, in, out)) return false;
  if (!m.keywords.empty() && !keywords_hold(m.keywords, name, in, out)) return false;
  return m.variant.empty() || variant == m.variant || contains_ignoring_case(name, m.variant);
}

}  // namespace

std::string_view resolve_stagebox_profile_id(std::string_view name, uint16_t input_count,
                                             uint16_t output_count, std::string_view variant) {
  // Without this, an empty name could still match a row by its channel counts.
  if (name.empty()) return {};
  // Only an exact id names a row through the id map (every row fails the generic test); any
  // other text with a ':' falls through to the keywords.
  if (name.find(':') != std::string_view::npos) {
    if (const ProfileRow* row = find_profile_row(name)) return row->model_id;
  }
  for (const ProfileRow* row : profile_rows_by_priority()) {
    if (row_matches(row->match, name, input_count, output_count, variant)) return row->model_id;
  }
  return {};
}

StageboxProfile build_profile_by_id(std::string_view id, uint32_t rate, uint16_t input_count,
                                    uint16_t output_count) {
  if (const ProfileRow* row = find_profile_row(id)) return build_profile_row(*row, rate);
  return build_generic_profile(id, input_count, output_count);
}

StageboxProfile match_stagebox_profile(std::string_view name, uint32_t rate, uint16_t input_count,
                                       uint16_t output_count, std::string_view variant) {
  const std::string_view id = resolve_stagebox_profile_id(name, input_count, output_count, variant);
  // The generic profile has to carry the reported text, which the empty id no longer holds.
  if (id.empty()) return build_generic_profile(name, input_count, output_count);
  return build_profile_by_id(id, rate, input_count, output_count);
}

}  // namespace kel::driver
