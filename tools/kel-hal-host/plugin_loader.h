#pragma once
// Loads the plug-in the way the audio server does: dlopen, the exported factory asked for the
// AudioServerPlugIn type, QueryInterface for the driver interface, and the factory's reference
// given back. The plug-in is never unloaded: its threads and exit handlers live with the process.
#include <string>

#include "platform/coreaudio/plugin_interface.h"

namespace kel::halhost {

class PluginLoader {
 public:
  static constexpr const char* kFactoryName = "KelvaneAudioDriverFactory";

  // Loads the plug-in at path and obtains its driver interface; false with an error text.
  bool load(const std::string& path, std::string* error);
  // Gives back the driver reference; returns the plug-in's reference count after it.
  ULONG release();

  AudioServerPlugInDriverRef driver() const { return driver_; }
  // The count the plug-in reported when the factory's own reference was given back.
  ULONG count_after_load() const { return count_after_load_; }

 private:
  void* handle_ = nullptr;
  AudioServerPlugInDriverRef driver_ = nullptr;
  ULONG count_after_load_ = 0;
};

}  // namespace kel::halhost
