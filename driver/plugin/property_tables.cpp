/*
 * Answers Core Audio property requests for the plug-in object, the main device, the stagebox
 * devices, their streams and the stagebox volume and mute controls. The tables at the end bind
 * property selectors to small getter, setter, count and fill functions, passed as template
 * arguments, and those functions read or change the live object they are given. List properties
 * use a count function and a fill function that have to agree on the same request. Hog mode,
 * volume and mute live in atomics owned by the device, while rate and buffer changes are handed to
 * the device's own methods, whose status goes back to the requester.
 */
#include "driver/plugin/property_tables.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/text/utf8_repair.h"
#include "driver/plugin/kelvane_device.h"
#include "driver/stagebox/stagebox_registry.h"

namespace kel::driver {
namespace {

using kel::platform::four_cc;
using Req = HalPropertyRequest;
constexpr OSStatus kOk = kAudioHardwareNoError;

// ---- shared getters ----

template <class Ctx, uint32_t V>
OSStatus get_constant_u32(Ctx&, const Req&, uint32_t* out) {
  *out = V;
  return kOk;
}

template <class Ctx>
const char* get_manufacturer_text(Ctx&, const Req&) {
  return "Kelvane Audio";
}

template <class Ctx>
const char* get_empty_text(Ctx&, const Req&) {
  return "";
}

// Pairs with fill_no_objects for properties that exist but hold an empty list, such as the control
// list of the main device. The property is still answered, with zero entries.
template <class Ctx>
uint32_t count_no_objects(Ctx&, const Req&) {
  return 0;
}

template <class Ctx>
uint32_t fill_no_objects(Ctx&, const Req&, uint32_t*, uint32_t) {
  return 0;
}

CFStringRef constant_string(const char* text) { return kel::platform::cf_constant_string(text); }

// ---- plug-in object ----

uint32_t count_plugin_devices(PlugInObject& p, const Req&) {
  uint32_t n = 0;
  for (size_t k = 0; k < kMaxStageboxDevices; ++k)
    if (p.registry && p.registry->device_at(k)) ++n;
  return n;
}

// Walks the slots in the same order as count_plugin_devices and packs the ids without gaps. With
// devices in slots 0 and 3, out[0] and out[1] are written and the result is 2. The walk stops once
// max ids are stored, so a short buffer receives the first ones.
uint32_t fill_plugin_devices(PlugInObject& p, const Req&, uint32_t* out, uint32_t max) {
  uint32_t n = 0;
  for (size_t k = 0; k < kMaxStageboxDevices && n < max; ++k)
    if (StageboxDevice* d = p.registry ? p.registry->device_at(k) : nullptr) out[n++] = d->ids().device;
  return n;
}

// Finds the stagebox device whose UID equals the CFString passed as the qualifier. A missing or
// short qualifier, a null string, a plug-in without a registry and an unknown UID all end in
// success with id 0, so a caller has to test the id and not only the status.
OSStatus get_translate_uid(PlugInObject& p, const Req& r, uint32_t* out) {
  *out = 0;
  if (!r.qualifier || r.qualifier_size < sizeof(CFStringRef) || !p.registry) return kOk;
  CFStringRef wanted;
  // The qualifier is raw bytes that contain a string reference. Copying it out avoids assuming
  // that the buffer is aligned for a pointer.
  std::memcpy(&wanted, r.qualifier, sizeof wanted);
  if (!wanted) return kOk;
  for (size_t k = 0; k < kMaxStageboxDevices; ++k) {
    StageboxDevice* d = p.registry->device_at(k);
    if (!d) continue;
    CFStringRef uid = d->device_uid();
    // The comparison has to come before the release, since device_uid() hands over a reference
    // that this loop gives back on every pass, match or not. CFEqual compares the text, so two
    // separate string objects with the same characters match.
    const bool match = uid && CFEqual(uid, wanted);
    if (uid) CFRelease(uid);
    if (match) {
      *out = d->ids().device;
      return kOk;
    }
  }
  return kOk;
}

// ---- devices (both kinds) ----

const char* get_bridge_element_name(KelvaneDevice& device, const Req& r) {
  thread_local char buffer[64];
  // The buffer still holds the name from the previous call on this thread. Without this reset a
  // device with no hook would return that old name.
  buffer[0] = 0;
  const bool input = r.scope() == kAudioObjectPropertyScopeInput;
  if (ChannelNameHook hook = device.channel_name_hook()) {
    try {
      const std::string name = hook(device, r.element(), input);
      // The name is copied into the fixed buffer while the string is still alive, so the returned
      // pointer never refers to the hook's own memory.
      clean_network_text(name.data(), name.size(), buffer, sizeof buffer);
    } catch (...) {
      // Building or cleaning the name may fail part of the way through. Emptying the buffer
      // discards partial text, selects the numbered label below and keeps the exception from
      // leaving the getter.
      buffer[0] = 0;
    }
  }
  // Element 3 in the input scope becomes "In 3". Any scope other than input gives the "Out" label.
  if (!buffer[0]) std::snprintf(buffer, sizeof buffer, "%s %u", input ? "In" : "Out", r.element());
  return buffer;
}

// The stagebox counterpart of get_bridge_element_name, with the same per-thread buffer lifetime.
// The name comes from the device itself, and an empty result is replaced by a label such as "Out
// 5".
const char* get_stagebox_element_name(StageboxDevice& d, const Req& r) {
  thread_local char buffer[64];
  const bool input = r.scope() == kAudioObjectPropertyScopeInput;
  const uint32_t e = r.element();
  d.copy_channel_name(input, e, buffer, sizeof buffer);
  if (buffer[0]) return buffer;
  std::snprintf(buffer, sizeof buffer, "%s %u", input ? "In" : "Out", e);
  return buffer;
}

OSStatus get_main_name(KelvaneDevice&, const Req&, CFStringRef* out) {
  // The string is made on the first request, and the same reference is handed out from then on.
  // Initialisation of a local static is thread-safe, so simultaneous first requests still create a
  // single string.
  static CFStringRef s = constant_string("KelvaneAudio Audio");
  *out = s;
  return kOk;
}
OSStatus get_main_uid(KelvaneDevice&, const Req&, CFStringRef* out) {
  static CFStringRef s = constant_string(kMainDeviceUid);
  *out = s;
  return kOk;
}
OSStatus get_main_model_uid(KelvaneDevice&, const Req&, CFStringRef* out) {
  static CFStringRef s = constant_string("KelvaneAudiov1");
  *out = s;
  return kOk;
}
OSStatus get_stagebox_name(StageboxDevice& d, const Req&, CFStringRef* out) {
  *out = d.device_name();
  return kOk;
}
OSStatus get_stagebox_uid(StageboxDevice& d, const Req&, CFStringRef* out) {
  *out = d.device_uid();
  return kOk;
}
OSStatus get_stagebox_model_uid(StageboxDevice& d, const Req&, CFStringRef* out) {
  *out = d.model_uid();
  return kOk;
}
// The cached string belongs to the template instance, so the main device and the stagebox devices
// each get one static for their type.
template <class D>
OSStatus get_manufacturer(D&, const Req&, CFStringRef* out) {
  static CFStringRef s = constant_string("Kelvane Audio");
  *out = s;
  return kOk;
}

// Returns the device's own id. The volume and mute tables use the same getter for their owner
// property, because a control is owned by the device that serves as its context.
OSStatus get_stagebox_related(StageboxDevice& d, const Req&, uint32_t* out) {
  *out = d.ids().device;
  return kOk;
}

template <class D>
OSStatus get_device_is_running(D& d, const Req&, uint32_t* out) {
  *out = d.io_running() ? 1 : 0;
  return kOk;
}

// Input scope answers 0 and every other scope 1, so a stagebox can be offered as a default for
// output but not for input. The default device and default system device rows share this answer.
OSStatus get_stagebox_can_be_default(StageboxDevice&, const Req& r, uint32_t* out) {
  *out = r.scope() == kAudioObjectPropertyScopeInput ? 0 : 1;
  return kOk;
}

OSStatus get_main_rate(KelvaneDevice& d, const Req&, double* out) {
  *out = double(d.rate());
  return kOk;
}
// The requested rate arrives as a double and is cut to whole hertz, so 44100.7 is passed on as
// 44100. Accepting or refusing the rate is left to apply_sample_rate, whose status is returned
// unchanged.
OSStatus set_main_rate(KelvaneDevice& d, const Req&, const double& v) {
  return d.apply_sample_rate(uint32_t(v), true);
}
OSStatus get_stagebox_rate(StageboxDevice& d, const Req&, double* out) {
  *out = d.nominal_rate();
  return kOk;
}
OSStatus set_stagebox_rate(StageboxDevice& d, const Req&, const double& v) {
  return d.apply_sample_rate(uint32_t(v), true);
}

template <class D>
OSStatus get_buffer_frames(D& d, const Req&, uint32_t* out) {
  *out = d.buffer_frames();
  return kOk;
}
OSStatus set_main_buffer_frames(KelvaneDevice& d, const Req&, const uint32_t& v) { return d.set_buffer_frames(v, true); }
OSStatus set_stagebox_buffer_frames(StageboxDevice& d, const Req&, const uint32_t& v) {
  return d.set_buffer_frames(v, true);
}

template <class D>
OSStatus get_hog_mode(D& d, const Req&, int32_t* out) {
  *out = d.hog_pid().load(std::memory_order_relaxed);
  return kOk;
}

// Release (-1) by the owner, by nobody in particular (pid 0) or when free; any other value takes
// hog mode when it is free and gives it back when the owner asks again.
template <class D>
OSStatus set_hog_mode(D& d, const Req& r, const int32_t& v) {
  const int32_t c = int32_t(r.client_pid);
  auto& owner = d.hog_pid();
  // The loop works from this copy. A failed exchange writes the current owner back into it, which
  // is why it is loaded once, outside the loop.
  int32_t o = owner.load(std::memory_order_acquire);
  for (;;) {
    int32_t next;
    if (v == -1) {
      if (!(o == c || c == 0 || o == -1)) return kAudioHardwareIllegalOperationError;
      next = -1;
    } else if (o == c) {
      next = -1;
    } else if (o == -1) {
      // A real client is recorded under its own pid, whatever value it sent. Only when the request
      // carries no positive pid is the written value itself taken as the owner.
      next = c > 0 ? c : v;
    } else {
      return kAudioHardwareIllegalOperationError;
    }
    // The weak exchange may fail because another client got in first or for no reason at all.
    // Either way the rules above run again on the fresh owner, so a client that lost the race gets
    // the refusal instead of overwriting the winner.
    if (owner.compare_exchange_weak(o, next, std::memory_order_acq_rel)) return kOk;
  }
}

template <class D, uint32_t Max>
OSStatus get_buffer_frame_size_range(D&, const Req&, AudioValueRange* out) {
  *out = AudioValueRange{16.0, double(Max)};
  return kOk;
}

template <class D>
uint32_t count_preferred_channels(D&, const Req&) {
  return 2;
}
template <class D>
uint32_t fill_preferred_channels(D&, const Req&, uint32_t* out, uint32_t max) {
  uint32_t n = 0;
  if (n < max) out[n++] = 1;
  if (n < max) out[n++] = 2;
  return n;
}

// These four rates are advertised both as device rates and as stream formats. A change here has to
// be matched in the two count functions that return a literal 4 and in the rate test of
// set_stream_format, or the lists and the accepted rates drift apart.
constexpr double kMainRates[4] = {44100.0, 48000.0, 88200.0, 96000.0};

uint32_t count_kelvane_sample_rates(KelvaneDevice&, const Req&) { return 4; }
uint32_t fill_kelvane_sample_rates(KelvaneDevice&, const Req&, AudioValueRange* out, uint32_t max) {
  uint32_t n = 0;
  for (double r : kMainRates)
    if (n < max) out[n++] = AudioValueRange{r, r};
  return n;
}
// The rates depend on the device, so they are fetched on each request into a local array of eight.
// The array size and the capacity passed to rate_list must change together, here and in the other
// functions that use the list.
uint32_t count_stagebox_sample_rates(StageboxDevice& d, const Req&) {
  double rates[8];
  return uint32_t(d.rate_list(rates, 8));
}
// Fetches the list again instead of relying on the earlier count. The loop is bounded by both the
// fresh count and max, so a list that has grown in between cannot run past the caller's buffer.
uint32_t fill_stagebox_sample_rates(StageboxDevice& d, const Req&, AudioValueRange* out, uint32_t max) {
  double rates[8];
  const size_t count = d.rate_list(rates, 8);
  uint32_t n = 0;
  for (size_t i = 0; i < count && n < max; ++i) out[n++] = AudioValueRange{rates[i], rates[i]};
  return n;
}

// Streams of a device by scope: input {in}; output {out}; global or any other scope {in, out}.
uint32_t count_streams_for_scope(const Req& r) {
  const uint32_t s = r.scope();
  return (s == kAudioObjectPropertyScopeInput || s == kAudioObjectPropertyScopeOutput) ? 1 : 2;
}
// Has to follow the same scope rule as count_streams_for_scope. In the global scope the input
// stream comes first, so with max equal to 1 only the input id is returned.
uint32_t fill_streams_for_scope(const Req& r, uint32_t in, uint32_t out_id, uint32_t* out, uint32_t max) {
  const uint32_t s = r.scope();
  uint32_t n = 0;
  if (s == kAudioObjectPropertyScopeInput) {
    if (n < max) out[n++] = in;
  } else if (s == kAudioObjectPropertyScopeOutput) {
    if (n < max) out[n++] = out_id;
  } else {
    if (n < max) out[n++] = in;
    if (n < max) out[n++] = out_id;
  }
  return n;
}
uint32_t count_main_streams(KelvaneDevice&, const Req& r) { return count_streams_for_scope(r); }
// Serves both the stream list and the owned objects of the main device. The two can share it
// because the device's control list is empty and its streams are all it reports as owned.
uint32_t fill_main_streams(KelvaneDevice&, const Req& r, uint32_t* out, uint32_t max) {
  return fill_streams_for_scope(r, kMainInputStreamId, kMainOutputStreamId, out, max);
}
uint32_t count_stagebox_streams(StageboxDevice&, const Req& r) { return count_streams_for_scope(r); }
uint32_t fill_stagebox_streams(StageboxDevice& d, const Req& r, uint32_t* out, uint32_t max) {
  return fill_streams_for_scope(r, d.ids().input_stream, d.ids().output_stream, out, max);
}

uint32_t count_stagebox_owned_objects(StageboxDevice&, const Req& r) {
  const uint32_t s = r.scope();
  if (s == kAudioObjectPropertyScopeGlobal) return 4;
  if (s == kAudioObjectPropertyScopeInput) return 1;
  return 3;
}
// Collects the ids for the scope in a local list and then copies as many as fit. Volume and mute
// appear beside the output stream and not beside the input stream, which agrees with the output
// scope reported by the control tables.
uint32_t fill_stagebox_owned_objects(StageboxDevice& d, const Req& r, uint32_t* out, uint32_t max) {
  const auto& ids = d.ids();
  const uint32_t s = r.scope();
  // Four is the longest case: both streams and both controls. Another owned object would need a
  // larger array as well as a new count.
  uint32_t list[4];
  uint32_t count;
  if (s == kAudioObjectPropertyScopeInput) {
    list[0] = ids.input_stream;
    count = 1;
  } else if (s == kAudioObjectPropertyScopeOutput) {
    list[0] = ids.output_stream;
    list[1] = ids.volume;
    list[2] = ids.mute;
    count = 3;
  } else {
    list[0] = ids.input_stream;
    list[1] = ids.output_stream;
    list[2] = ids.volume;
    list[3] = ids.mute;
    count = 4;
  }
  uint32_t n = 0;
  for (; n < count && n < max; ++n) out[n] = list[n];
  return n;
}

// Describes one interleaved buffer holding all the channels of the scope. AudioBufferList has room
// for exactly one buffer inline, so a second one would not fit the fixed-size value this row
// returns. Scopes other than input report the output channels.
OSStatus get_main_stream_configuration(KelvaneDevice& d, const Req& r, AudioBufferList* out) {
  out->mNumberBuffers = 1;
  out->mBuffers[0].mNumberChannels =
      r.scope() == kAudioObjectPropertyScopeInput ? d.input_channels() : d.output_channels();
  out->mBuffers[0].mDataByteSize = 0;
  // Only the layout is being described, so there is no audio memory behind the buffer and its byte
  // size is zero.
  out->mBuffers[0].mData = nullptr;
  return kOk;
}
OSStatus get_stagebox_stream_configuration(StageboxDevice& d, const Req& r, AudioBufferList* out) {
  out->mNumberBuffers = 1;
  out->mBuffers[0].mNumberChannels = r.scope() == kAudioObjectPropertyScopeInput ? d.inputs() : d.outputs();
  out->mBuffers[0].mDataByteSize = 0;
  out->mBuffers[0].mData = nullptr;
  return kOk;
}

uint32_t count_stagebox_controls(StageboxDevice&, const Req&) { return 2; }
uint32_t fill_stagebox_controls(StageboxDevice& d, const Req&, uint32_t* out, uint32_t max) {
  uint32_t n = 0;
  if (n < max) out[n++] = d.ids().volume;
  if (n < max) out[n++] = d.ids().mute;
  return n;
}

template <class D>
OSStatus get_icon_unavailable(D&, const Req&, CFURLRef*) {
  return kAudioHardwareUnknownPropertyError;
}

// ---- streams ----

AudioStreamBasicDescription make_format(double rate, uint32_t channels) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  f.mBytesPerPacket = 4 * channels;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 4 * channels;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = 32;
  f.mReserved = 0;
  return f;
}

// The owner is read from the stream because the one stream table serves streams of the main device
// and of stageboxes alike.
OSStatus get_stream_owner(StreamObject& s, const Req&, uint32_t* out) {
  *out = s.owner;
  return kOk;
}
OSStatus get_stream_is_active(StreamObject&, const Req&, uint32_t* out) {
  *out = 1;
  return kOk;
}
// Accepts a write and stores nothing. The matching getter goes on reporting 1, so a stream cannot
// be switched off through this property.
OSStatus set_stream_is_active(StreamObject&, const Req&, const uint32_t&) { return kOk; }
OSStatus get_stream_direction(StreamObject& s, const Req&, uint32_t* out) {
  *out = s.is_input ? 1 : 0;
  return kOk;
}
// Stagebox streams report what their playout or transmit path holds; the main device's streams 0.
OSStatus get_stream_latency(StreamObject& s, const Req&, uint32_t* out) {
  *out = 0;
  if (s.stagebox) *out = s.is_input ? s.stagebox->input_latency_frames() : s.stagebox->output_latency_frames();
  return kOk;
}
OSStatus get_stream_terminal_type(StreamObject& s, const Req&, uint32_t* out) {
  *out = s.is_input ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeSpeaker;
  return kOk;
}
// Formats are derived from the owning device's current rate and channel count, not kept per
// stream. A rate change on the device therefore shows up in its input and output streams at once.
// A stream attached to neither kind of device is a bad stream.
OSStatus get_stream_format(StreamObject& s, const Req&, AudioStreamBasicDescription* out) {
  if (s.main) {
    *out = make_format(double(s.main->rate()), s.is_input ? s.main->input_channels() : s.main->output_channels());
  } else if (s.stagebox) {
    *out = make_format(s.stagebox->nominal_rate(), s.is_input ? s.stagebox->inputs() : s.stagebox->outputs());
  } else {
    return kAudioHardwareBadStreamError;
  }
  return kOk;
}

// A format the device cannot take is refused whole: nothing of it is stored.
OSStatus set_stream_format(StreamObject& s, const Req&, const AudioStreamBasicDescription& f) {
  if (f.mFormatID != kAudioFormatLinearPCM || f.mChannelsPerFrame == 0) return kAudioDeviceUnsupportedFormatError;
  // Fractions are dropped before any comparison, so 48000.5 is treated as 48000.
  const uint32_t rate = uint32_t(f.mSampleRate);
  if (s.main) {
    KelvaneDevice& d = *s.main;
    const uint32_t configured = s.is_input ? d.input_channels() : d.output_channels();
    // Fewer channels than the device offers are allowed on the main device, more are not. A
    // 2-channel format passes on an 8-channel stream, and a 10-channel one is refused.
    if (f.mChannelsPerFrame > configured) return kAudioDeviceUnsupportedFormatError;
    if (rate != 44100 && rate != 48000 && rate != 88200 && rate != 96000)
      return kAudioHardwareUnsupportedOperationError;
    const OSStatus status = d.apply_sample_rate(rate, true);
    // The channel count is stored only after the new rate has been accepted. Storing it first
    // would leave a changed channel count behind when the rate change fails.
    if (status != kOk) return status;
    if (s.is_input)
      d.set_active_input_channels(f.mChannelsPerFrame);
    else
      d.set_active_output_channels(f.mChannelsPerFrame);
    return kOk;
  }
  if (s.stagebox) {
    StageboxDevice& d = *s.stagebox;
    const uint32_t current = s.is_input ? d.inputs() : d.outputs();
    // A stagebox input may have a different channel count at another rate. Both the present count
    // and the one stored for the requested rate are accepted: with 64 inputs now and 32 stored for
    // 96000, a request for 96000 may name 64 or 32. A stored count of zero means there is no
    // separate value, so only the present count passes.
    uint32_t allowed = current;
    if (s.is_input) {
      const uint32_t stored = d.inputs_for_rate(rate);
      if (stored) allowed = stored;
    }
    if (f.mChannelsPerFrame != current && f.mChannelsPerFrame != allowed) return kAudioDeviceUnsupportedFormatError;
    // The channel count was only checked. The rate is the one part of the format handed to the
    // device.
    return d.apply_sample_rate(rate, true);
  }
  return kAudioHardwareBadStreamError;
}

uint32_t count_stream_formats(StreamObject& s, const Req&) {
  if (s.main) return 4;
  if (s.stagebox) {
    double rates[8];
    return uint32_t(s.stagebox->rate_list(rates, 8));
  }
  return 0;
}
// Offers one format per rate. For a stagebox input the channel count is looked up for each rate,
// with the same fallback as set_stream_format, so an advertised format also passes the channel
// check there. A stream without a device yields an empty list.
uint32_t fill_stream_formats(StreamObject& s, const Req&, AudioStreamRangedDescription* out, uint32_t max) {
  uint32_t n = 0;
  if (s.main) {
    const uint32_t c = s.is_input ? s.main->input_channels() : s.main->output_channels();
    for (double r : kMainRates)
      if (n < max) out[n++] = AudioStreamRangedDescription{make_format(r, c), AudioValueRange{r, r}};
  } else if (s.stagebox) {
    double rates[8];
    const size_t count = s.stagebox->rate_list(rates, 8);
    for (size_t i = 0; i < count && n < max; ++i) {
      uint32_t c = s.stagebox->outputs();
      if (s.is_input) {
        const uint32_t stored = s.stagebox->inputs_for_rate(uint32_t(rates[i]));
        c = stored ? stored : s.stagebox->inputs();
      }
      out[n++] = AudioStreamRangedDescription{make_format(rates[i], c), AudioValueRange{rates[i], rates[i]}};
    }
  }
  return n;
}

// ---- volume and mute ----

OSStatus get_volume_scalar(StageboxDevice& d, const Req&, float* out) {
  *out = d.gain().volume_scalar.load(std::memory_order_relaxed);
  return kOk;
}
// Keeps the stored gain within 0 to 1: 1.3 becomes 1 and -0.2 becomes 0.
float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }
OSStatus set_volume_scalar(StageboxDevice& d, const Req&, const float& v) {
  d.gain().volume_scalar.store(clamp01(v), std::memory_order_relaxed);
  return kOk;
}
OSStatus get_volume_decibels(StageboxDevice& d, const Req&, float* out) {
  *out = volume_scalar_to_decibels(d.gain().volume_scalar.load(std::memory_order_relaxed));
  return kOk;
}
// Converts to the stored scalar, so the two views of the volume cannot disagree. Writing -32 dB
// stores 0.125, and a later scalar read returns 0.125.
OSStatus set_volume_decibels(StageboxDevice& d, const Req&, const float& v) {
  d.gain().volume_scalar.store(clamp01(volume_decibels_to_scalar(v)), std::memory_order_relaxed);
  return kOk;
}
OSStatus get_volume_decibel_range(StageboxDevice&, const Req&, AudioValueRange* out) {
  *out = AudioValueRange{-64.0, 0.0};
  return kOk;
}
OSStatus get_mute_value(StageboxDevice& d, const Req&, uint32_t* out) {
  *out = d.gain().mute.load(std::memory_order_relaxed);
  return kOk;
}
OSStatus set_mute_value(StageboxDevice& d, const Req&, const uint32_t& v) {
  // Any nonzero value is stored as 1, so a write of 7 reads back as 1.
  d.gain().mute.store(v != 0 ? 1 : 0, std::memory_order_relaxed);
  return kOk;
}

template <class D>
using Rows = HalPropertyRow<D>;

}  // namespace

// Maps the 0 to 1 scalar onto -64 to 0 dB along a cube-root curve. For 0.125 the cube root is 0.5,
// which gives -64 times 0.5, or -32 dB. Out-of-range input is pinned to the nearest end, and the
// formula reaches the same values at 0 and 1, so there is no jump.
float volume_scalar_to_decibels(float v) {
  if (v <= 0.0f) return -64.0f;
  if (v >= 1.0f) return 0.0f;
  return -64.0f * (1.0f - std::cbrt(v));
}

// The inverse of volume_scalar_to_decibels. At -32 dB the linear position is 1 - 0.5 = 0.5, and
// its cube is 0.125. The bottom of the range gives exactly 0, which is silence and not just a very
// small gain.
float volume_decibels_to_scalar(float d) {
  if (d <= -64.0f) return 0.0f;
  if (d >= 0.0f) return 1.0f;
  const float x = 1.0f + d / 64.0f;
  return x * x * x;
}

using P = PlugInObject;
using K = KelvaneDevice;
using S = StageboxDevice;
using T = StreamObject;

// The owned objects and the device list share one pair of functions, so both properties name the
// same ids in the same order. Owner 0 is the unknown object, as nothing stands above the plug-in.
const HalPropertyRow<P> kPlugInTable[8] = {
    ObjectIdentity<kAudioObjectPropertyBaseClass, P, kAudioObjectClassID>::row,
    ObjectIdentity<kAudioObjectPropertyClass, P, kAudioPlugInClassID>::row,
    ObjectIdentity<kAudioObjectPropertyOwner, P, 0>::row,
    ReadOnlyCFString<kAudioObjectPropertyManufacturer, P, &get_manufacturer_text<P>>::row,
    ReadOnlyArray<kAudioObjectPropertyOwnedObjects, P, uint32_t, &count_plugin_devices, &fill_plugin_devices>::row,
    ReadOnlyArray<kAudioPlugInPropertyDeviceList, P, uint32_t, &count_plugin_devices, &fill_plugin_devices>::row,
    ReadOnlyScalar<kAudioPlugInPropertyTranslateUIDToDevice, P, uint32_t, &get_translate_uid>::row,
    ReadOnlyCFString<kAudioPlugInPropertyResourceBundle, P, &get_empty_text<P>>::row,
};

// The array size is written out, so a row added or removed here needs the number changed too.
// Owner 1 is Core Audio's fixed id for the plug-in object. Fixed properties use get_constant_u32,
// and the rows that can change at run time call functions that read the device.
const HalPropertyRow<K> kKelvaneDeviceTable[33] = {
    ObjectIdentity<kAudioObjectPropertyBaseClass, K, kAudioObjectClassID>::row,
    ObjectIdentity<kAudioObjectPropertyClass, K, kAudioDeviceClassID>::row,
    ObjectIdentity<kAudioObjectPropertyOwner, K, 1>::row,
    ReadOnlyCFString<kAudioObjectPropertyElementName, K, &get_bridge_element_name>::row,
    ReadOnlyScalar<kAudioObjectPropertyName, K, CFStringRef, &get_main_name>::row,
    ReadOnlyScalar<kAudioObjectPropertyManufacturer, K, CFStringRef, &get_manufacturer<K>>::row,
    ReadOnlyScalar<kAudioDevicePropertyDeviceUID, K, CFStringRef, &get_main_uid>::row,
    ReadOnlyScalar<kAudioDevicePropertyModelUID, K, CFStringRef, &get_main_model_uid>::row,
    ReadOnlyScalar<kAudioDevicePropertyTransportType, K, uint32_t, &get_constant_u32<K, kAudioDeviceTransportTypePCI>>::row,
    ReadOnlyScalar<kAudioDevicePropertyRelatedDevices, K, uint32_t, &get_constant_u32<K, 2>>::row,
    ReadOnlyScalar<kAudioDevicePropertyClockDomain, K, uint32_t, &get_constant_u32<K, 0>>::row,
    ReadOnlyScalar<kAudioDevicePropertyClockAlgorithm, K, uint32_t, &get_constant_u32<K, kAudioDeviceClockAlgorithmRaw>>::row,
    ReadOnlyScalar<kAudioDevicePropertyClockIsStable, K, uint32_t, &get_constant_u32<K, 1>>::row,
    ReadOnlyScalar<kAudioDevicePropertyDeviceIsAlive, K, uint32_t, &get_constant_u32<K, 1>>::row,
    ReadOnlyScalar<kAudioDevicePropertyDeviceIsRunning, K, uint32_t, &get_device_is_running<K>>::row,
    ReadOnlyScalar<kAudioDevicePropertyDeviceCanBeDefaultDevice, K, uint32_t, &get_constant_u32<K, 0>>::row,
    ReadOnlyScalar<kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, K, uint32_t, &get_constant_u32<K, 0>>::row,
    ReadOnlyScalar<kAudioDevicePropertyLatency, K, uint32_t, &get_constant_u32<K, 0>>::row,
    ReadOnlyScalar<kAudioDevicePropertySafetyOffset, K, uint32_t, &get_constant_u32<K, 0>>::row,
    ReadOnlyScalar<kAudioDevicePropertyIsHidden, K, uint32_t, &get_constant_u32<K, 0>>::row,
    WritableScalar<kAudioDevicePropertyNominalSampleRate, K, double, &get_main_rate, &set_main_rate>::row,
    WritableScalar<kAudioDevicePropertyBufferFrameSize, K, uint32_t, &get_buffer_frames<K>, &set_main_buffer_frames>::row,
    WritableScalar<kAudioDevicePropertyHogMode, K, int32_t, &get_hog_mode<K>, &set_hog_mode<K>>::row,
    ReadOnlyScalar<kAudioDevicePropertyBufferFrameSizeRange, K, AudioValueRange, &get_buffer_frame_size_range<K, 4096>>::row,
    ReadOnlyArray<kAudioDevicePropertyPreferredChannelsForStereo, K, uint32_t, &count_preferred_channels<K>, &fill_preferred_channels<K>>::row,
    ReadOnlyScalar<kAudioDevicePropertyZeroTimeStampPeriod, K, uint32_t, &get_constant_u32<K, 16384>>::row,
    ReadOnlyScalar<kAudioDevicePropertyDiff, K, uint32_t, &get_constant_u32<K, 0>>::row,
    ReadOnlyArray<kAudioDevicePropertyAvailableNominalSampleRates, K, AudioValueRange, &count_kelvane_sample_rates, &fill_kelvane_sample_rates>::row,
    ReadOnlyArray<kAudioDevicePropertyStreams, K, uint32_t, &count_main_streams, &fill_main_streams>::row,
    ReadOnlyArray<kAudioObjectPropertyOwnedObjects, K, uint32_t, &count_main_streams, &fill_main_streams>::row,
    ReadOnlyScalar<kAudioDevicePropertyStreamConfiguration, K, AudioBufferList, &get_main_stream_configuration>::row,
    ReadOnlyArray<kAudioObjectPropertyControlList, K, uint32_t, &count_no_objects<K>, &fill_no_objects<K>>::row,
    ReadOnlyScalar<kAudioDevicePropertyIcon, K, CFURLRef, &get_icon_unavailable<K>>::row,
};

// Carries the same selectors as the main device's table, with per-device functions for names,
// UIDs, rates, streams and controls. A selector added to only one of the tables would be answered
// by only one kind of device.
const HalPropertyRow<S> kStageboxDeviceTable[33] = {
    ObjectIdentity<kAudioObjectPropertyBaseClass, S, kAudioObjectClassID>::row,
    ObjectIdentity<kAudioObjectPropertyClass, S, kAudioDeviceClassID>::row,
    ObjectIdentity<kAudioObjectPropertyOwner, S, 1>::row,
    ReadOnlyCFString<kAudioObjectPropertyElementName, S, &get_stagebox_element_name>::row,
    ReadOnlyScalar<kAudioObjectPropertyName, S, CFStringRef, &get_stagebox_name>::row,
    ReadOnlyScalar<kAudioObjectPropertyManufacturer, S, CFStringRef, &get_manufacturer<S>>::row,
    ReadOnlyScalar<kAudioDevicePropertyDeviceUID, S, CFStringRef, &get_stagebox_uid>::row,
    ReadOnlyScalar<kAudioDevicePropertyModelUID, S, CFStringRef, &get_stagebox_model_uid>::row,
    ReadOnlyScalar<kAudioDevicePropertyTransportType, S, uint32_t, &get_constant_u32<S, kAudioDeviceTransportTypePCI>>::row,
    ReadOnlyScalar<kAudioDevicePropertyRelatedDevices, S, uint32_t, &get_stagebox_related>::row,
    ReadOnlyScalar<kAudioDevicePropertyClockDomain, S, uint32_t, &get_constant_u32<S, 0>>::row,
    ReadOnlyScalar<kAudioDevicePropertyClockAlgorithm, S, uint32_t, &get_constant_u32<S, kAudioDeviceClockAlgorithmRaw>>::row,
    ReadOnlyScalar<kAudioDevicePropertyClockIsStable, S, uint32_t, &get_constant_u32<S, 1>>::row,
    ReadOnlyScalar<kAudioDevicePropertyDeviceIsAlive, S, uint32_t, &get_constant_u32<S, 1>>::row,
    ReadOnlyScalar<kAudioDevicePropertyDeviceIsRunning, S, uint32_t, &get_device_is_running<S>>::row,
    ReadOnlyScalar<kAudioDevicePropertyDeviceCanBeDefaultDevice, S, uint32_t, &get_stagebox_can_be_default>::row,
    ReadOnlyScalar<kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, S, uint32_t, &get_stagebox_can_be_default>::row,
    ReadOnlyScalar<kAudioDevicePropertyLatency, S, uint32_t, &get_constant_u32<S, 0>>::row,
    ReadOnlyScalar<kAudioDevicePropertySafetyOffset, S, uint32_t, &get_constant_u32<S, 0>>::row,
    ReadOnlyScalar<kAudioDevicePropertyIsHidden, S, uint32_t, &get_constant_u32<S, 0>>::row,
    WritableScalar<kAudioDevicePropertyNominalSampleRate, S, double, &get_stagebox_rate, &set_stagebox_rate>::row,
    WritableScalar<kAudioDevicePropertyBufferFrameSize, S, uint32_t, &get_buffer_frames<S>, &set_stagebox_buffer_frames>::row,
    WritableScalar<kAudioDevicePropertyHogMode, S, int32_t, &get_hog_mode<S>, &set_hog_mode<S>>::row,
    ReadOnlyScalar<kAudioDevicePropertyBufferFrameSizeRange, S, AudioValueRange, &get_buffer_frame_size_range<S, 2048>>::row,
    ReadOnlyArray<kAudioDevicePropertyPreferredChannelsForStereo, S, uint32_t, &count_preferred_channels<S>, &fill_preferred_channels<S>>::row,
    ReadOnlyScalar<kAudioDevicePropertyZeroTimeStampPeriod, S, uint32_t, &get_constant_u32<S, 16384>>::row,
    ReadOnlyScalar<kAudioDevicePropertyDiff, S, uint32_t, &get_constant_u32<S, 0>>::row,
    ReadOnlyArray<kAudioDevicePropertyAvailableNominalSampleRates, S, AudioValueRange, &count_stagebox_sample_rates, &fill_stagebox_sample_rates>::row,
    ReadOnlyArray<kAudioDevicePropertyStreams, S, uint32_t, &count_stagebox_streams, &fill_stagebox_streams>::row,
    ReadOnlyArray<kAudioObjectPropertyOwnedObjects, S, uint32_t, &count_stagebox_owned_objects, &fill_stagebox_owned_objects>::row,
    ReadOnlyScalar<kAudioDevicePropertyStreamConfiguration, S, AudioBufferList, &get_stagebox_stream_configuration>::row,
    ReadOnlyArray<kAudioObjectPropertyControlList, S, uint32_t, &count_stagebox_controls, &fill_stagebox_controls>::row,
    ReadOnlyScalar<kAudioDevicePropertyIcon, S, CFURLRef, &get_icon_unavailable<S>>::row,
};

// Virtual and physical formats share the same getter, setter and lists, so writing either one
// changes both and they always read alike.
const HalPropertyRow<T> kStreamTable[12] = {
    ObjectIdentity<kAudioObjectPropertyBaseClass, T, kAudioObjectClassID>::row,
    ObjectIdentity<kAudioObjectPropertyClass, T, kAudioStreamClassID>::row,
    ReadOnlyScalar<kAudioObjectPropertyOwner, T, uint32_t, &get_stream_owner>::row,
    WritableScalar<kAudioStreamPropertyIsActive, T, uint32_t, &get_stream_is_active, &set_stream_is_active>::row,
    ReadOnlyScalar<kAudioStreamPropertyDirection, T, uint32_t, &get_stream_direction>::row,
    ReadOnlyScalar<kAudioStreamPropertyTerminalType, T, uint32_t, &get_stream_terminal_type>::row,
    ReadOnlyScalar<kAudioStreamPropertyStartingChannel, T, uint32_t, &get_constant_u32<T, 1>>::row,
    ReadOnlyScalar<kAudioStreamPropertyLatency, T, uint32_t, &get_stream_latency>::row,
    WritableScalar<kAudioStreamPropertyVirtualFormat, T, AudioStreamBasicDescription, &get_stream_format, &set_stream_format>::row,
    WritableScalar<kAudioStreamPropertyPhysicalFormat, T, AudioStreamBasicDescription, &get_stream_format, &set_stream_format>::row,
    ReadOnlyArray<kAudioStreamPropertyAvailableVirtualFormats, T, AudioStreamRangedDescription, &count_stream_formats, &fill_stream_formats>::row,
    ReadOnlyArray<kAudioStreamPropertyAvailablePhysicalFormats, T, AudioStreamRangedDescription, &count_stream_formats, &fill_stream_formats>::row,
};

// The context is the stagebox device itself, because its gain state holds the volume. The two
// conversion rows call the same functions as the decibel getter and setter, so a converted value
// matches what a real write would give. Element 0 means one control for the whole output, not one
// per channel.
const HalPropertyRow<S> kVolumeControlTable[11] = {
    ObjectIdentity<kAudioObjectPropertyBaseClass, S, kAudioLevelControlClassID>::row,
    ObjectIdentity<kAudioObjectPropertyClass, S, kAudioVolumeControlClassID>::row,
    ReadOnlyScalar<kAudioObjectPropertyOwner, S, uint32_t, &get_stagebox_related>::row,
    ReadOnlyArray<kAudioObjectPropertyOwnedObjects, S, uint32_t, &count_no_objects<S>, &fill_no_objects<S>>::row,
    ObjectIdentity<kAudioControlPropertyScope, S, kAudioObjectPropertyScopeOutput>::row,
    ObjectIdentity<kAudioControlPropertyElement, S, 0>::row,
    WritableScalar<kAudioLevelControlPropertyScalarValue, S, float, &get_volume_scalar, &set_volume_scalar>::row,
    WritableScalar<kAudioLevelControlPropertyDecibelValue, S, float, &get_volume_decibels, &set_volume_decibels>::row,
    ReadOnlyScalar<kAudioLevelControlPropertyDecibelRange, S, AudioValueRange, &get_volume_decibel_range>::row,
    InPlaceScalar<kAudioLevelControlPropertyConvertScalarToDecibels, S, &volume_scalar_to_decibels>::row,
    InPlaceScalar<kAudioLevelControlPropertyConvertDecibelsToScalar, S, &volume_decibels_to_scalar>::row,
};

// Shares its context type, owner getter, scope and element with the volume control. Mute is a
// separate value in the gain state, so switching it leaves the stored volume untouched.
const HalPropertyRow<S> kMuteControlTable[7] = {
    ObjectIdentity<kAudioObjectPropertyBaseClass, S, kAudioBooleanControlClassID>::row,
    ObjectIdentity<kAudioObjectPropertyClass, S, kAudioMuteControlClassID>::row,
    ReadOnlyScalar<kAudioObjectPropertyOwner, S, uint32_t, &get_stagebox_related>::row,
    ReadOnlyArray<kAudioObjectPropertyOwnedObjects, S, uint32_t, &count_no_objects<S>, &fill_no_objects<S>>::row,
    ObjectIdentity<kAudioControlPropertyScope, S, kAudioObjectPropertyScopeOutput>::row,
    ObjectIdentity<kAudioControlPropertyElement, S, 0>::row,
    WritableScalar<kAudioBooleanControlPropertyValue, S, uint32_t, &get_mute_value, &set_mute_value>::row,
};

}  // namespace kel::driver
