/*
 * Turns property reads on the plug-in object, its devices, streams and controls into plain
 * description structs. Values are fetched through the shared PropertyReader and the status goes to
 * note(), which files a failure in the description's problem list, so one failing property costs
 * its own field and the rest is still read. read_device collects the ID lists first, then descends
 * into read_stream and read_control and lends them its own problem list. The inspector keeps no
 * results between calls, so a caller that needs the current state simply reads again.
 */
#include "tools/kel-hal-host/device_inspector.h"

namespace kel::halhost {
namespace {


// The scopes under short names, typed to match the uint32_t scope parameters used below.
constexpr uint32_t kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr uint32_t kInput = kAudioObjectPropertyScopeInput;
constexpr uint32_t kOutput = kAudioObjectPropertyScopeOutput;

// Records a failed read; passes the status through.
OSStatus note(std::vector<PropertyProblem>* problems, AudioObjectID object, uint32_t selector, uint32_t scope,
              OSStatus st) {
  // Successes leave no entry, so an empty list means that no noted read failed.
  if (st != 0) problems->push_back(PropertyProblem{object, selector, scope, st});
  return st;
}

}  // namespace

// None of these reads depends on another: a plug-in that fails its resource bundle still yields
// its device list.
PlugInDescription DeviceInspector::read_plugin() const {
  PlugInDescription p;
  const AudioObjectID id = kAudioObjectPlugInObject;
  // Points into p itself, so the problems travel with the returned description.
  auto* pr = &p.problems;
  note(pr, id, kAudioObjectPropertyClass, kGlobal, reader_.get(id, kAudioObjectPropertyClass, &p.class_id));
  note(pr, id, kAudioObjectPropertyBaseClass, kGlobal, reader_.get(id, kAudioObjectPropertyBaseClass, &p.base_class));
  note(pr, id, kAudioObjectPropertyManufacturer, kGlobal,
       reader_.get_string(id, kAudioObjectPropertyManufacturer, &p.manufacturer));
  note(pr, id, kAudioPlugInPropertyResourceBundle, kGlobal,
       reader_.get_string(id, kAudioPlugInPropertyResourceBundle, &p.resource_bundle));
  note(pr, id, kAudioPlugInPropertyDeviceList, kGlobal,
       reader_.get_array(id, kAudioPlugInPropertyDeviceList, &p.devices));
  note(pr, id, kAudioObjectPropertyOwnedObjects, kGlobal,
       reader_.get_array(id, kAudioObjectPropertyOwnedObjects, &p.owned_objects));
  return p;
}

// The order matters in two places: the stream and control ID lists must be filled before the loops
// that walk them, and the channel counts before the channel names. Problems of streams and
// controls also end up in d.problems, each under the ID of the object that was asked.
DeviceDescription DeviceInspector::read_device(AudioObjectID id, bool with_channel_names) const {
  DeviceDescription d;
  d.id = id;
  auto* pr = &d.problems;
  // Reads one 32-bit property into its field and files a failure under the same selector and
  // scope. The scope is global unless a caller names a direction.
  auto u32 = [&](uint32_t selector, uint32_t* out, uint32_t scope = kGlobal) {
    note(pr, id, selector, scope, reader_.get(id, selector, out, scope));
  };
  u32(kAudioObjectPropertyClass, &d.class_id);
  u32(kAudioObjectPropertyBaseClass, &d.base_class);
  u32(kAudioObjectPropertyOwner, &d.owner);
  note(pr, id, kAudioObjectPropertyName, kGlobal,
       reader_.get_string(id, kAudioObjectPropertyName, &d.name, kGlobal, 0, &d.name_null));
  note(pr, id, kAudioObjectPropertyManufacturer, kGlobal,
       reader_.get_string(id, kAudioObjectPropertyManufacturer, &d.manufacturer));
  note(pr, id, kAudioDevicePropertyDeviceUID, kGlobal,
       reader_.get_string(id, kAudioDevicePropertyDeviceUID, &d.uid, kGlobal, 0, &d.uid_null));
  note(pr, id, kAudioDevicePropertyModelUID, kGlobal, reader_.get_string(id, kAudioDevicePropertyModelUID, &d.model_uid));
  u32(kAudioDevicePropertyTransportType, &d.transport_type);
  u32(kAudioDevicePropertyRelatedDevices, &d.related_device);
  u32(kAudioDevicePropertyClockDomain, &d.clock_domain);
  u32(kAudioDevicePropertyClockAlgorithm, &d.clock_algorithm);
  u32(kAudioDevicePropertyClockIsStable, &d.clock_is_stable);
  u32(kAudioDevicePropertyDeviceIsAlive, &d.is_alive);
  u32(kAudioDevicePropertyDeviceIsRunning, &d.is_running);
  // Default-device eligibility and the safety offset can differ by direction, so one selector is
  // read per scope into separate fields.
  u32(kAudioDevicePropertyDeviceCanBeDefaultDevice, &d.can_be_default_output, kOutput);
  u32(kAudioDevicePropertyDeviceCanBeDefaultDevice, &d.can_be_default_input, kInput);
  u32(kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, &d.can_be_default_system, kOutput);
  u32(kAudioDevicePropertyLatency, &d.latency);
  u32(kAudioDevicePropertySafetyOffset, &d.safety_offset_input, kInput);
  u32(kAudioDevicePropertySafetyOffset, &d.safety_offset_output, kOutput);
  u32(kAudioDevicePropertyIsHidden, &d.is_hidden);
  u32(kAudioDevicePropertyZeroTimeStampPeriod, &d.zero_timestamp_period);
  u32(kAudioDevicePropertyBufferFrameSize, &d.buffer_frames);
  note(pr, id, kAudioDevicePropertyNominalSampleRate, kGlobal,
       reader_.get(id, kAudioDevicePropertyNominalSampleRate, &d.nominal_rate));
  note(pr, id, kAudioDevicePropertyBufferFrameSizeRange, kGlobal,
       reader_.get(id, kAudioDevicePropertyBufferFrameSizeRange, &d.buffer_frame_range));
  note(pr, id, kAudioDevicePropertyHogMode, kGlobal, reader_.get(id, kAudioDevicePropertyHogMode, &d.hog_pid));
  // These two queries return the answer itself rather than a status, so they add nothing to the
  // problem list.
  d.rate_settable = reader_.settable(id, kAudioDevicePropertyNominalSampleRate);
  d.buffer_settable = reader_.settable(id, kAudioDevicePropertyBufferFrameSize);
  note(pr, id, kAudioDevicePropertyPreferredChannelsForStereo, kGlobal,
       reader_.get_array(id, kAudioDevicePropertyPreferredChannelsForStereo, &d.preferred_stereo));
  note(pr, id, kAudioDevicePropertyAvailableNominalSampleRates, kGlobal,
       reader_.get_array(id, kAudioDevicePropertyAvailableNominalSampleRates, &d.available_rates));

  // The struct as declared has room for one AudioBuffer, and the count comes from that buffer
  // alone: one buffer of 2 channels gives input_channels = 2. It is looked at only after a
  // successful read that reports at least one buffer; otherwise the count keeps its default.
  AudioBufferList layout{};
  if (note(pr, id, kAudioDevicePropertyStreamConfiguration, kInput,
           reader_.get(id, kAudioDevicePropertyStreamConfiguration, &layout, kInput)) == 0 &&
      layout.mNumberBuffers >= 1)
    d.input_channels = layout.mBuffers[0].mNumberChannels;
  // Cleared so that the output read does not start from the input's answer.
  layout = AudioBufferList{};
  if (note(pr, id, kAudioDevicePropertyStreamConfiguration, kOutput,
           reader_.get(id, kAudioDevicePropertyStreamConfiguration, &layout, kOutput)) == 0 &&
      layout.mNumberBuffers >= 1)
    d.output_channels = layout.mBuffers[0].mNumberChannels;

  note(pr, id, kAudioDevicePropertyStreams, kInput,
       reader_.get_array(id, kAudioDevicePropertyStreams, &d.input_stream_ids, kInput));
  note(pr, id, kAudioDevicePropertyStreams, kOutput,
       reader_.get_array(id, kAudioDevicePropertyStreams, &d.output_stream_ids, kOutput));
  note(pr, id, kAudioObjectPropertyOwnedObjects, kGlobal,
       reader_.get_array(id, kAudioObjectPropertyOwnedObjects, &d.owned_objects));
  note(pr, id, kAudioObjectPropertyControlList, kGlobal,
       reader_.get_array(id, kAudioObjectPropertyControlList, &d.control_ids));

  // Asks the plug-in object to turn the UID just read back into an object ID, which can then be
  // compared with d.id. A null or empty UID leaves nothing to look up.
  if (!d.uid_null && !d.uid.empty()) {
    CFStringRef uid = CFStringCreateWithCString(kCFAllocatorDefault, d.uid.c_str(), kCFStringEncodingUTF8);
    // The qualifier is the CFStringRef itself, so its address and the size of a pointer are
    // passed, not the characters. A failure is filed under the plug-in object because that is the
    // object asked, not the device.
    note(pr, kAudioObjectPlugInObject, kAudioPlugInPropertyTranslateUIDToDevice, kGlobal,
         reader_.get_fixed(kAudioObjectPlugInObject, kAudioPlugInPropertyTranslateUIDToDevice, kGlobal, 0,
                           &d.uid_translates_to, sizeof d.uid_translates_to, &uid, sizeof uid));
    // The create call hands over a reference that must be released here; CFRelease does not accept
    // null, which creation returns on failure.
    if (uid) CFRelease(uid);
  }

  // Input streams go in before output streams, and the engine layout HalHost builds from d.streams
  // keeps this order.
  for (AudioObjectID s : d.input_stream_ids) d.streams.push_back(read_stream(s, pr));
  for (AudioObjectID s : d.output_stream_ids) d.streams.push_back(read_stream(s, pr));
  for (AudioObjectID c : d.control_ids) d.controls.push_back(read_control(c, pr));

  if (with_channel_names) {
    // Element 0 is the object's main element, so channels start at 1: a count of 2 reads elements
    // 1 and 2. A failed read still appends an entry, which keeps out[i] the name of channel i + 1.
    auto names = [&](uint32_t scope, uint32_t count, std::vector<std::string>* out) {
      // Bounds the driver calls for a device that reports a huge channel count: 1000 channels
      // yield 256 names.
      if (count > kMaxNamedChannels) count = kMaxNamedChannels;
      for (uint32_t e = 1; e <= count; ++e) {
        std::string name;
        note(pr, id, kAudioObjectPropertyElementName, scope,
             reader_.get_string(id, kAudioObjectPropertyElementName, &name, scope, e));
        out->push_back(name);
      }
    };
    names(kInput, d.input_channels, &d.input_names);
    names(kOutput, d.output_channels, &d.output_names);
  }
  return d;
}

// pr belongs to the calling read_device, so a failure here shows up in the device's list under
// this stream's ID.
StreamDescription DeviceInspector::read_stream(AudioObjectID id, std::vector<PropertyProblem>* pr) const {
  StreamDescription s;
  s.id = id;
  auto u32 = [&](uint32_t selector, uint32_t* out) { note(pr, id, selector, kGlobal, reader_.get(id, selector, out)); };
  u32(kAudioObjectPropertyClass, &s.class_id);
  u32(kAudioObjectPropertyOwner, &s.owner);
  u32(kAudioStreamPropertyDirection, &s.direction);
  u32(kAudioStreamPropertyTerminalType, &s.terminal_type);
  u32(kAudioStreamPropertyStartingChannel, &s.starting_channel);
  u32(kAudioStreamPropertyLatency, &s.latency);
  u32(kAudioStreamPropertyIsActive, &s.is_active);
  // Core Audio reports direction 1 for input and 0 for output. After a failed read this follows
  // from the default of direction.
  s.input = s.direction == 1;
  // The virtual format is the one HalHost checks and sizes its IO streams from; the physical
  // format does not enter that layout.
  note(pr, id, kAudioStreamPropertyVirtualFormat, kGlobal,
       reader_.get(id, kAudioStreamPropertyVirtualFormat, &s.virtual_format));
  note(pr, id, kAudioStreamPropertyPhysicalFormat, kGlobal,
       reader_.get(id, kAudioStreamPropertyPhysicalFormat, &s.physical_format));
  note(pr, id, kAudioStreamPropertyAvailableVirtualFormats, kGlobal,
       reader_.get_array(id, kAudioStreamPropertyAvailableVirtualFormats, &s.available_virtual));
  note(pr, id, kAudioStreamPropertyAvailablePhysicalFormats, kGlobal,
       reader_.get_array(id, kAudioStreamPropertyAvailablePhysicalFormats, &s.available_physical));
  return s;
}

// The common properties come first because base_class, read here, decides which value properties
// are asked for afterwards.
ControlDescription DeviceInspector::read_control(AudioObjectID id, std::vector<PropertyProblem>* pr) const {
  ControlDescription c;
  c.id = id;
  auto u32 = [&](uint32_t selector, uint32_t* out) { note(pr, id, selector, kGlobal, reader_.get(id, selector, out)); };
  u32(kAudioObjectPropertyClass, &c.class_id);
  u32(kAudioObjectPropertyBaseClass, &c.base_class);
  u32(kAudioObjectPropertyOwner, &c.owner);
  u32(kAudioControlPropertyScope, &c.scope);
  u32(kAudioControlPropertyElement, &c.element);
  // The base class is tested because a concrete control, such as a volume control, has a class ID
  // of its own and the level control only as its base. With any other base class no value is read
  // and the value fields keep their defaults.
  if (c.base_class == kAudioLevelControlClassID) {
    note(pr, id, kAudioLevelControlPropertyScalarValue, kGlobal,
         reader_.get(id, kAudioLevelControlPropertyScalarValue, &c.scalar));
    note(pr, id, kAudioLevelControlPropertyDecibelValue, kGlobal,
         reader_.get(id, kAudioLevelControlPropertyDecibelValue, &c.decibels));
    note(pr, id, kAudioLevelControlPropertyDecibelRange, kGlobal,
         reader_.get(id, kAudioLevelControlPropertyDecibelRange, &c.decibel_range));
  } else if (c.base_class == kAudioBooleanControlClassID) {
    // A mute control comes this way, since its base class is the boolean control.
    u32(kAudioBooleanControlPropertyValue, &c.value);
  }
  return c;
}

}  // namespace kel::halhost
