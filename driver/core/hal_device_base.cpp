/*
 * Sends event texts as UDP datagrams and tells the audio server which device and stream properties
 * changed. One socket serves the object's whole life; if it could not be opened, the send methods
 * return at once. A configuration event is formatted on the stack and handed to send_event_text,
 * which looks up the destination for each send. Property notifications go through the host pointer
 * instead and do not take lock_.
 */
#include "driver/core/hal_device_base.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace kel::driver {

HalDeviceBase::HalDeviceBase(const IHostClock& host_clock, uint32_t rate, uint32_t period, uint32_t update_frames)
    : clock_(host_clock, rate, period, update_frames) {
  event_socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (event_socket_ >= 0) {
    const int flags = fcntl(event_socket_, F_GETFL, 0);
    fcntl(event_socket_, F_SETFL, flags | O_NONBLOCK);
  }
}

HalDeviceBase::~HalDeviceBase() {
  if (event_socket_ >= 0) close(event_socket_);
}

std::string HalDeviceBase::event_host() const {
  std::lock_guard<std::mutex> l(lock_);
  return event_host_;
}

uint16_t HalDeviceBase::event_port() const {
  std::lock_guard<std::mutex> l(lock_);
  return event_port_;
}

void HalDeviceBase::set_event_host(const std::string& host) {
  std::lock_guard<std::mutex> l(lock_);
  event_host_ = host;
}

void HalDeviceBase::send_event_text(const char* text, size_t length) {
  if (event_socket_ < 0 || !text || length == 0) return;
  std::string host;
  uint16_t port;
  {
    // Host and port are copied together, and the lock ends with this block so that parsing and
    // sending never hold up other users of lock_.
    std::lock_guard<std::mutex> l(lock_);
    host = event_host_;
    port = event_port_;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // inet_pton takes only dotted IPv4 text, so a name such as localhost is not resolved and the
  // event is dropped.
  if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return;
  (void)sendto(event_socket_, text, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void HalDeviceBase::send_hal_config_event(uint32_t buffer_frames, uint32_t rate) {
  if (event_socket_ < 0) return;
  char text[128];
  const int n = std::snprintf(text, sizeof text, "{\"event\":\"hal_config\",\"buffer_size\":%u,\"sample_rate\":%u}",
                              buffer_frames, rate);
  // snprintf returns the length it needed, so 128 or more means the text was cut; such an event is
  // not sent.
  if (n < 1 || n > 127) return;
  send_event_text(text, size_t(n));
}

void HalDeviceBase::notify_properties_changed(AudioObjectID device, AudioObjectID input_stream,
                                              AudioObjectID output_stream) {
  // Loaded once, so that the checks and the three calls below use the same host even if set_host
  // runs meanwhile.
  AudioServerPlugInHostRef h = host();
  if (!h || !h->PropertiesChanged) return;
  const AudioObjectPropertyAddress device_addresses[9] = {
      {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0},
      {kAudioDevicePropertyModelUID, kAudioObjectPropertyScopeGlobal, 0},
      {kAudioObjectPropertyElementName, kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementWildcard},
      {kAudioObjectPropertyElementName, kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementWildcard},
      {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0},
      {kAudioDevicePropertyAvailableNominalSampleRates, kAudioObjectPropertyScopeGlobal, 0},
      {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput, 0},
      {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput, 0},
      {kAudioDevicePropertyDiff, kAudioObjectPropertyScopeGlobal, 0},
  };
  const AudioObjectPropertyAddress stream_addresses[4] = {
      {kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, 0},
      {kAudioStreamPropertyPhysicalFormat, kAudioObjectPropertyScopeGlobal, 0},
      {kAudioStreamPropertyAvailablePhysicalFormats, kAudioObjectPropertyScopeGlobal, 0},
      {kAudioStreamPropertyAvailableVirtualFormats, kAudioObjectPropertyScopeGlobal, 0},
  };
  // The literal counts must match the array sizes above, since they tell the host how many
  // addresses to read.
  h->PropertiesChanged(h, device, 9, device_addresses);
  h->PropertiesChanged(h, input_stream, 4, stream_addresses);
  h->PropertiesChanged(h, output_stream, 4, stream_addresses);
}

}  // namespace kel::driver
