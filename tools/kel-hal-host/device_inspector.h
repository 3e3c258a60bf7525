#pragma once
// Reads the plug-in object and its devices, streams and controls through their properties, the
// way the audio server learns about them after Initialize.
#include "tools/kel-hal-host/device_description.h"
#include "tools/kel-hal-host/property_reader.h"

namespace kel::halhost {

class DeviceInspector {
 public:
  static constexpr uint32_t kMaxNamedChannels = 256;

  explicit DeviceInspector(const PropertyReader& reader) : reader_(reader) {}

  // The plug-in object (ID 1): class, manufacturer and device list; failed reads go to problems.
  PlugInDescription read_plugin() const;
  // One device with its streams and controls; channel names too when asked. Failed reads go to
  // problems and leave their fields at defaults.
  DeviceDescription read_device(AudioObjectID id, bool with_channel_names) const;

 private:
  StreamDescription read_stream(AudioObjectID id, std::vector<PropertyProblem>* problems) const;
  ControlDescription read_control(AudioObjectID id, std::vector<PropertyProblem>* problems) const;

  const PropertyReader& reader_;
};

}  // namespace kel::halhost
