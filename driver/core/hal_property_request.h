#pragma once
#include <cstdint>

#include "platform/coreaudio/audio_types.h"

namespace kel::driver {

// One property call of the audio server, as every accessor sees it.
struct HalPropertyRequest {
  const AudioObjectPropertyAddress* address = nullptr;
  const void* qualifier = nullptr;  // only in GetPropertyData
  uint64_t qualifier_size = 0;      // only in GetPropertyData
  uint32_t client_pid = 0;          // the calling client's process in SetPropertyData on a device

  AudioObjectPropertyScope scope() const { return address ? address->mScope : kAudioObjectPropertyScopeGlobal; }
  AudioObjectPropertyElement element() const { return address ? address->mElement : 0; }
};

// One row of a static property table: the selector and the accessors that answer it.
template <class Context>
struct HalPropertyRow {
  uint32_t selector;
  uint8_t settable;
  uint32_t (*size)(Context& context, const HalPropertyRequest& request);
  OSStatus (*get)(Context& context, const HalPropertyRequest& request, uint32_t in_size, void* out_data,
                  uint32_t* out_size);
  OSStatus (*set)(Context& context, const HalPropertyRequest& request, uint32_t in_size, const void* in_data);
};

// Finds the first row of a table whose selector matches; null when there is none.
template <class Context, std::size_t N>
const HalPropertyRow<Context>* find_property_row(const HalPropertyRow<Context> (&table)[N], uint32_t selector) {
  for (const auto& row : table)
    if (row.selector == selector) return &row;
  return nullptr;
}

}  // namespace kel::driver
