/*
 * Drives one stagebox's audio device from the control side: it builds the transport, starts and
 * ends IO as clients come and go, and carries rates, channel layout and names between the box and
 * the audio server. A start resets the run's counters and takes the claim before io_running_ turns
 * true. When the last client leaves, the dumps run and the claim is released at once, while a
 * thread ends IO after the delay unless a newer stop generation cancels it. A geometry from the
 * box is first compared with the declared state, then either applied directly or parked until the
 * host performs a configuration change.
 */
#include "driver/stagebox/stagebox_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "common/config/driver_config.h"
#include "driver/core/driver_log.h"
#include "driver/core/mach_host_clock.h"
#include "driver/profiles/stagebox_profile_matcher.h"
#include "driver/stagebox/apply_driver_tuning.h"
#include "driver/stagebox/driver_tuning.h"
#include "driver/stagebox/interface_name_lookup.h"
#include "driver/stagebox/latency_report.h"
#include "driver/stagebox/make_default_transport.h"
#include "driver/stagebox/packet_frames_rule.h"
#include "driver/stagebox/stagebox_geometry_rule.h"
#include "driver/stagebox/stagebox_naming.h"
#include "driver/stagebox/steady_cancellable_wait.h"
#include "driver/stagebox/udp_stagebox_transport.h"

namespace kel::driver {

const char* const kStageboxUidPrefix = "com.kelvane.audio.stagebox-";

namespace {

// The position of a rate here is its slot in per_rate_inputs_: 96000 is at index 3, so
// inputs_for_rate reads slot 3. The order must therefore match the per_rate_inputs array that
// apply_geometry copies from the box.
constexpr uint32_t kRateTable[6] = {44100, 48000, 88200, 96000, 176400, 192000};

const char* return_state_word(ReturnState state) {
  switch (state) {
    case ReturnState::Owner:
      return "owner";
    case ReturnState::Denied:
      return "denied";
    default:
      return "unknown";
  }
}

// A dump sink line function: writes the line to the DriverLog given as context.
void log_dump_line(void* log, const char* line) { static_cast<DriverLog*>(log)->logf("%s", line); }

}  // namespace

// A null host clock, log, steady clock or stop wait falls back to the shared default. log_ and
// stop_wait_ are kept as plain pointers, and the destructor still logs through force_stop, so what
// they point to must outlive the device.
StageboxDevice::StageboxDevice(size_t index, StageboxObjectIds ids, std::unique_ptr<IStageboxTransport> transport,
                               StageboxDeviceCollaborators collaborators)
    : HalDeviceBase(collaborators.host_clock ? *collaborators.host_clock : default_mach_clock(), 48000, 16384, 1024),
      index_(index),
      ids_(ids),
      log_(collaborators.log ? collaborators.log : &DriverLog::instance()),
      steady_ns_(collaborators.steady_ns ? std::move(collaborators.steady_ns) : std::function<uint64_t()>(
                                                                                    platform::monotonic_ns)),
      stop_wait_(collaborators.stop_wait ? collaborators.stop_wait : &SteadyCancellableWait::instance()) {
  timebase_ = platform::host_timebase();
  telemetry_ = collaborators.telemetry;

  const DriverConfig config = load_driver_config("");
  std::string box_address;
  {
    std::lock_guard<std::mutex> l(lock_);
    box_address_ = config.stagebox_ip;
    // Both an empty setting and the word "auto" end up as an empty address, so later code has one
    // form to test. The local copy lets the transport be built after lock_ is released.
    if (box_address_.empty() || box_address_ == "auto") box_address_.clear();
    box_address = box_address_;
  }

  // Devices need distinct UDP ports on one host, so the index is added to the base: device 2 binds
  // 6134 + 2 = 6136.
  const uint16_t local_port = uint16_t(kFirstLocalPort + index_);
  if (transport)
    transport_ = std::move(transport);
  else if (collaborators.make_transport)
    transport_ = collaborators.make_transport(box_address, box_port_, local_port);
  else
    transport_ = make_default_transport(box_address, box_port_, local_port);
  // Both pointers are optional views of the object transport_ owns, null when it lacks the
  // interface or there is no transport. They own nothing and must not be used after transport_ is
  // reset.
  link_ = dynamic_cast<IStageboxBoxLink*>(transport_.get());
  diagnostics_ = dynamic_cast<IStageboxTransportDiagnostics*>(transport_.get());
  if (transport_) transport_->set_output_gain(&gain_);

  const StageboxProfile profile = match_stagebox_profile("UltraLiteMk3", 48000, 18, 14);
  // These names serve until apply_geometry replaces both tables. The 18 and 14 match the initial
  // inputs_ and outputs_; slots past them get numbered names, so slot index 18 reads "In 19".
  for (uint32_t n = 0; n < kNameSlots; ++n) {
    if (n < 18 && n < profile.inputs.size())
      std::snprintf(input_names_[n], kNameBytes, "%s", profile.inputs[n].name.c_str());
    else
      std::snprintf(input_names_[n], kNameBytes, "In %u", n + 1);
    if (n < 14 && n < profile.outputs.size())
      std::snprintf(output_names_[n], kNameBytes, "%s", profile.outputs[n].name.c_str());
    else
      std::snprintf(output_names_[n], kNameBytes, "Out %u", n + 1);
  }
  const std::string uid = std::string(kStageboxUidPrefix) + "motu";
  set_strings("Kelvane Audio Stagebox (MOTU UltraLite-mk3)", uid.c_str(), "MOTU-UltraLite-mk3");

  install_link_callbacks();

  tuning_path_ = collaborators.tuning_path.empty() ? driver_tuning_path() : collaborators.tuning_path;
  StageboxRateSwitch::Hooks hooks;
  hooks.box_rate = [this] { return box_rate_.load(); };
  hooks.transport_rate = [this] { return transport_ ? transport_->geometry().rate : 0u; };
  hooks.resend = [this](uint32_t rate) {
    if (transport_) transport_->request_sample_rate(rate);
  };
  // request_box_rate has already answered the host with success, so a box that does not follow has
  // to be reported afterwards. The notice makes the host read the nominal rate again and find the
  // one still in force.
  hooks.gave_up = [this] {
    AudioServerPlugInHostRef h = host();
    if (!h || !h->PropertiesChanged) return;
    const AudioObjectPropertyAddress nominal{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
    h->PropertiesChanged(h, ids_.device, 1, &nominal);
  };
  rate_switch_ = std::make_unique<StageboxRateSwitch>(
      std::move(hooks), collaborators.rate_wait ? *collaborators.rate_wait : SteadyCancellableWait::instance(),
      steady_ns_);
}

StageboxDevice::~StageboxDevice() {
  // The order matters: the rate switch goes first because its hooks use this device and its
  // transport. force_stop then needs a live transport, since the stop dumps send the remaining
  // output and read diagnostics through it. The borrowed pointers are cleared before the object
  // behind them is destroyed.
  rate_switch_->stop();
  force_stop();
  if (transport_) transport_->stop();
  link_ = nullptr;
  diagnostics_ = nullptr;
  transport_.reset();
  std::lock_guard<std::mutex> l(identity_lock_);
  if (device_name_) CFRelease(device_name_);
  if (device_uid_) CFRelease(device_uid_);
  if (model_uid_) CFRelease(model_uid_);
}

// The callbacks capture this. That holds because the device owns the transport and destroys it in
// the destructor's body, before the members the callbacks use.
void StageboxDevice::install_link_callbacks() {
  if (!link_) return;
  StageboxLinkCallbacks callbacks;
  callbacks.return_changed = [this](ReturnState state, const char* owner) { send_return_event(state, owner); };
  callbacks.interface_bound = [this](uint32_t interface_index) { on_interface_bound(interface_index); };
  link_->set_callbacks(std::move(callbacks));
}

void StageboxDevice::on_interface_bound(uint32_t interface_index) {
  const std::string name = InterfaceNameLookup{}.name(interface_index);
  if (interface_index != 0 && !name.empty())
    log_->logf("Stagebox#%zu: сокет привязан к интерфейсу %s (%u), где виден маячок коробки", index_, name.c_str(),
               interface_index);
  else
    log_->logf("Stagebox#%zu: сокет отвязан от интерфейса", index_);
}

// The device owns one reference to each string and drops the old one before storing the new. A
// failed creation leaves the field null, which the getters pass on as null.
void StageboxDevice::set_strings(const char* name, const char* uid, const char* model) {
  std::lock_guard<std::mutex> l(identity_lock_);
  if (device_name_) CFRelease(device_name_);
  if (device_uid_) CFRelease(device_uid_);
  if (model_uid_) CFRelease(model_uid_);
  device_name_ = CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8);
  device_uid_ = CFStringCreateWithCString(nullptr, uid, kCFStringEncodingUTF8);
  model_uid_ = CFStringCreateWithCString(nullptr, model, kCFStringEncodingUTF8);
}

CFStringRef StageboxDevice::device_name() const {
  std::lock_guard<std::mutex> l(identity_lock_);
  // The retain happens under the lock; otherwise a concurrent rename could release the string
  // between reading the pointer and retaining it. The caller owns the extra reference and must
  // release it. The two getters below work the same way.
  return device_name_ ? static_cast<CFStringRef>(CFRetain(device_name_)) : nullptr;
}

CFStringRef StageboxDevice::device_uid() const {
  std::lock_guard<std::mutex> l(identity_lock_);
  return device_uid_ ? static_cast<CFStringRef>(CFRetain(device_uid_)) : nullptr;
}

CFStringRef StageboxDevice::model_uid() const {
  std::lock_guard<std::mutex> l(identity_lock_);
  return model_uid_ ? static_cast<CFStringRef>(CFRetain(model_uid_)) : nullptr;
}

std::string StageboxDevice::node() const {
  std::lock_guard<std::mutex> l(identity_lock_);
  return node_;
}

// identity_lock_ is held just for the two field updates, so the link is called without it. With
// node "rack1" the UID becomes the prefix followed by "rack1". If the string cannot be created,
// the new node stays in place with the previous UID.
void StageboxDevice::set_identity(const std::string& node) {
  {
    std::lock_guard<std::mutex> l(identity_lock_);
    node_ = node;
  }
  if (link_) link_->set_node(node);
  if (node.empty()) return;
  const std::string uid = kStageboxUidPrefix + node;
  CFStringRef fresh = CFStringCreateWithCString(nullptr, uid.c_str(), kCFStringEncodingUTF8);
  if (!fresh) return;
  std::lock_guard<std::mutex> l(identity_lock_);
  if (device_uid_) CFRelease(device_uid_);
  device_uid_ = fresh;
}

size_t StageboxDevice::rate_list(double* out, size_t max) const {
  std::lock_guard<std::mutex> l(layout_lock_);
  size_t n = rate_count_ < max ? rate_count_ : max;
  for (size_t i = 0; i < n; ++i) out[i] = rate_list_[i];
  return n;
}

uint32_t StageboxDevice::inputs_for_rate(uint32_t rate) const {
  std::lock_guard<std::mutex> l(layout_lock_);
  for (size_t i = 0; i < 6; ++i)
    if (kRateTable[i] == rate) return per_rate_inputs_[i];
  return 0;
}

std::string StageboxDevice::input_name(uint32_t n) const {
  char name[kNameBytes];
  copy_channel_name(true, n, name, sizeof name);
  return name;
}

std::string StageboxDevice::output_name(uint32_t n) const {
  char name[kNameBytes];
  copy_channel_name(false, n, name, sizeof name);
  return name;
}

void StageboxDevice::copy_channel_name(bool input, uint32_t n, char* out, size_t size) const {
  if (!out || size == 0) return;
  // n is unsigned and 1-based, so 0 has to be refused before n - 1 is formed, where it would wrap
  // round. Channel 1 reads slot 0 and channel 64 the last slot; a small buffer gets a shortened,
  // terminated name.
  const bool known = n >= 1 && n <= kNameSlots;
  std::lock_guard<std::mutex> l(layout_lock_);
  std::snprintf(out, size, "%s", !known ? "" : input ? input_names_[n - 1] : output_names_[n - 1]);
}

OSStatus StageboxDevice::apply_sample_rate(uint32_t rate, bool send_event) {
  // nominal_rate_ follows the box's geometry, while rate_ is what this device's clock runs at.
  // With the box at 48000, asking for 96000 goes to the box and changes nothing here; the device
  // moves once the box announces 96000 and that geometry has been applied.
  if (rate != uint32_t(nominal_rate())) return request_box_rate(rate);
  rate_.store(rate, std::memory_order_relaxed);
  clock().reset(rate);
  const int i = StageboxGeometry::rate_index(rate);
  {
    std::lock_guard<std::mutex> l(layout_lock_);
    // A rate outside the table, or one with a stored count of 0, keeps the present input count
    // instead of declaring a device without inputs.
    if (i >= 0 && per_rate_inputs_[i] != 0)
      inputs_.store(capped_stagebox_channels(per_rate_inputs_[i]), std::memory_order_relaxed);
  }
  if (transport_) transport_->set_sample_rate(rate);
  log_->logf("StageboxDevice: apply_sample_rate %u Hz (in_ch=%u)", rate, inputs());
  if (send_event) send_hal_config_event(buffer_frames(), rate);
  return kAudioHardwareNoError;
}

OSStatus StageboxDevice::request_box_rate(uint32_t rate) {
  if (rate != 48000 && rate != 96000) return kAudioDeviceUnsupportedFormatError;
  const uint8_t flags = rate_flags();
  // Zero flags mean no list is known, so the request is let through for the box to decide.
  // Otherwise bit 0x02 must be set for 48000 and 0x08 for 96000: flags of 0x02 accept 48000 and
  // refuse 96000.
  if (flags != 0 && !(flags & (rate == 48000 ? 0x02 : 0x08))) return kAudioDeviceUnsupportedFormatError;
  if (!transport_ || !transport_->request_sample_rate(rate)) return kAudioDeviceUnsupportedFormatError;
  log_->logf("StageboxDevice: DAW просит %u Hz, отправлено коробке", rate);
  // The request has already gone to the box here, so a switch thread that does not start costs the
  // follow-up and the give-up notice, and the caller still gets success.
  if (!rate_switch_->start(rate)) log_->logf("StageboxDevice: rate switch thread not started");
  return kAudioHardwareNoError;
}

OSStatus StageboxDevice::set_buffer_frames(uint32_t frames, bool send_event) {
  // A power of two shares no bit with its predecessor: 256 & 255 is 0 and passes, while 384 & 383
  // is 256 and is refused.
  if (frames < 16 || frames > 2048 || (frames & (frames - 1)) != 0) return kAudioHardwareIllegalOperationError;
  buffer_frames_.store(frames, std::memory_order_relaxed);
  if (IStageboxTransport* t = transport_.get()) {
    // The packet size is set before the latency report below reads it back from the transport.
    // When IO is not running no report is made, and start_io_unlocked hands both sizes to the
    // transport again.
    t->set_packet_frames(packet_frames_for(frames));
    t->set_host_buffer_frames(frames);
    if (io_running() && diagnostics_) {
      const PlayoutMargin margin = diagnostics_->playout_margin(frames);
      HostLatencyInputs latency;
      latency.rate = rate();
      latency.host_buffer_frames = frames;
      latency.packet_frames = t->packet_frames();
      latency.margin_frames = margin.margin_frames;
      latency.quantum_frames = margin.quantum_frames;
      report_latency_segments(latency, buffer_stamp_seq_.fetch_add(1, std::memory_order_relaxed) + 1, *this);
    }
  }
  log_->logf("StageboxDevice: set_buffer_frames %u", frames);
  if (send_event) send_hal_config_event(frames, rate());
  return kAudioHardwareNoError;
}

// ---- Clients and IO state ----

size_t StageboxDevice::client_count() const {
  std::lock_guard<std::mutex> l(clients_lock_);
  return clients_.size();
}

uint64_t StageboxDevice::bump_stop_generation() {
  uint64_t generation;
  {
    // The count changes under stop_lock_ so that a waiter cannot test the old value and then fall
    // asleep past the notification. The returned number identifies this stop request: a later
    // start or stop makes it stale.
    std::lock_guard<std::mutex> s(stop_lock_);
    generation = stop_generation_.fetch_add(1) + 1;
  }
  stop_cv_.notify_all();
  return generation;
}

OSStatus StageboxDevice::start_client(uint32_t client_id) {
  std::lock_guard<std::mutex> l(clients_lock_);
  const size_t before = clients_.size();
  // clients_ is a set, so a client that starts twice counts once and one stop removes it. Raising
  // the generation next cancels a delayed stop that is still waiting.
  clients_.insert(client_id);
  bump_stop_generation();
  if (io_running_.load(std::memory_order_relaxed)) {
    if (before > 0) {
      log_->logf("StageboxDevice: start_client (client=%u, active=%zu, already running)", client_id,
                 clients_.size());
      return kAudioHardwareNoError;
    }
    // With no client before this one, IO was still running out its stop delay, and the dumps had
    // already released the claim. Clearing the flag makes start_io_unlocked do a full start, which
    // takes the claim again and rearms the dumps, instead of returning early.
    io_running_.store(false, std::memory_order_release);
  }
  return start_io_unlocked();
}

// Runs with clients_lock_ held by start_client, despite its name. The steps before io_running_ is
// set prepare the run, so a failure leaves the flag false and the next start_client repeats them,
// even when other clients are counted.
OSStatus StageboxDevice::start_io_unlocked() {
  if (io_running_.load(std::memory_order_relaxed)) {
    log_->logf("StageboxDevice: start_io (already running)");
    return kAudioHardwareNoError;
  }
  char tuning[256];
  apply_tuning_file(tuning, sizeof tuning);

  io_ops_.store(0, std::memory_order_relaxed);
  clock().rebase();
  if (link_) link_->use_steady_transmit_clock();

  IStageboxTransport* t = transport_.get();
  const uint32_t frames = buffer_frames();
  if (t) {
    t->set_packet_frames(packet_frames_for(frames));
    t->set_host_buffer_frames(frames);
    buffer_candidate_.store(0, std::memory_order_relaxed);
    buffer_confirmed_.store(0, std::memory_order_relaxed);
    // The release store comes after the two resets, so a thread that reads 1 here with acquire
    // also sees the candidate and the confirmation cleared.
    buffer_confirm_pending_.store(1, std::memory_order_release);
  }
  IStageboxBoxLink* link = box_link();
  // Ending IO does not stop the transport, so a restart usually finds it running and skips this.
  // With a box link the start does not wait for the box; otherwise the plain start is used.
  if (t && !t->is_running() && !(link ? link->start_without_waiting(rate(), frames) : t->start(rate(), frames))) {
    const std::string error = t->last_error();
    log_->logf("StageboxDevice: start_io ОТКАЗАНО — %s", !error.empty() ? error.c_str() : "транспорт не запустился");
    io_running_.store(false, std::memory_order_release);
    return kAudioHardwareNotRunningError;
  }
  {
    std::lock_guard<std::mutex> c(claim_lock_);
    // statistics_due tests these two marks and the stamp, so values left from the previous run
    // would be taken for news of this one.
    read_first_signal_.set.store(0, std::memory_order_relaxed);
    write_first_signal_.set.store(0, std::memory_order_relaxed);
    buffer_stamp_.store(0, std::memory_order_relaxed);
    if (t) {
      t->set_claim(true);
      t->arm_start_trace();
    }
  }
  input_cycles_.request_reset();
  output_cycles_.request_reset();
  io_epoch_.fetch_add(1, std::memory_order_relaxed);
  max_rx_gap_ns_.store(0, std::memory_order_relaxed);
  max_tx_gap_ns_.store(0, std::memory_order_relaxed);
  max_tx_call_ns_.store(0, std::memory_order_relaxed);
  max_callback_gap_ns_.store(0, std::memory_order_relaxed);
  // One start permits one set of stop dumps. The release store below makes this and the resets
  // above visible to a thread that sees io_running() true.
  stop_dumps_armed_.store(1, std::memory_order_relaxed);
  io_running_.store(true, std::memory_order_release);

  log_->logf("StageboxDevice: start_io");
  log_->logf("Stagebox#%zu настройки замера: %s", index_, tuning);
  if (link_) {
    // Just the first character counts: "1" turns the recorders on, "0" or "true" does not.
    const char* flight = std::getenv("KEL_ENABLE_FLIGHT_RECORDERS");
    if (flight && flight[0] == '1') link_->enable_flight_recorders();
  }
  if (t && diagnostics_) write_io_start_reports(diagnostics_->take_latency_mode_changed());
  publish_telemetry(true);
  return kAudioHardwareNoError;
}

// Works in two locked steps with a join between them. The old delay thread is moved out under the
// lock but joined outside it, because delayed_stop_main takes clients_lock_ too and joining with
// it held could deadlock.
void StageboxDevice::stop_client(uint32_t client_id) {
  std::thread previous;
  bool armed = false;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> l(clients_lock_);
    clients_.erase(client_id);
    log_->logf("StageboxDevice: stop_client (client=%u, remaining=%zu)", client_id, clients_.size());
    if (clients_.empty() && io_running_.load(std::memory_order_relaxed)) {
      // The dumps run now, so the claim is released without waiting out the delay. They disarm
      // themselves, and the call in stop_io_locked later does nothing unless a new start has
      // rearmed them.
      run_stop_dumps();
      generation = bump_stop_generation();
      armed = true;
      previous = std::move(stop_thread_);
    }
  }
  if (previous.joinable()) previous.join();
  if (!armed) return;

  std::lock_guard<std::mutex> l(clients_lock_);
  // The lock was free during the join, so a client may have started or another stop may have taken
  // over. If this stop armed generation 7 and the count is now 8, the newer call decides and no
  // thread is started here.
  if (!clients_.empty() || !io_running_.load(std::memory_order_relaxed) ||
      stop_generation_.load() != generation || stop_thread_.joinable())
    return;
  try {
    stop_thread_ = std::thread([this, generation] { delayed_stop_main(generation); });
  } catch (const std::system_error&) {
    log_->logf("StageboxDevice: delayed stop thread not started; stopping now");
    // Without the thread nobody would end IO later, so it ends here with no delay.
    stop_io_locked();
  }
}

// The wait holds stop_lock_ and lets it go before clients_lock_ is taken, which keeps to the lock
// order. A client can still start between the two, so generation, client set and running flag are
// tested again before IO ends.
void StageboxDevice::delayed_stop_main(uint64_t generation) {
  bool expired;
  {
    std::unique_lock<std::mutex> s(stop_lock_);
    expired = stop_wait_->wait(stop_cv_, s, kStopDelayNs, [this, generation] {
      return stop_generation_.load() != generation;
    });
  }
  if (!expired) return;
  std::lock_guard<std::mutex> l(clients_lock_);
  if (stop_generation_.load() == generation && clients_.empty() && io_running_.load(std::memory_order_relaxed))
    stop_io_locked();
}

void StageboxDevice::stop_io() {
  std::lock_guard<std::mutex> l(clients_lock_);
  stop_io_locked();
}

// The caller holds clients_lock_. The transport is left running, so the next start can resume
// quickly.
void StageboxDevice::stop_io_locked() {
  io_running_.store(false, std::memory_order_release);
  last_write_ns_.store(0, std::memory_order_relaxed);
  max_write_gap_ns_.store(0, std::memory_order_relaxed);
  run_stop_dumps();
  log_->logf("StageboxDevice: stop_io");
}

void StageboxDevice::force_stop() {
  std::thread previous;
  {
    std::lock_guard<std::mutex> l(clients_lock_);
    clients_.clear();
    // Clearing the clients and raising the generation first makes a waiting delay thread give up.
    // It is joined after the lock is released, since it may be about to take that lock itself.
    bump_stop_generation();
    stop_io_locked();
    previous = std::move(stop_thread_);
  }
  if (previous.joinable()) previous.join();
}

void StageboxDevice::run_stop_dumps() {
  // The exchange gives the work to the first stop path that arrives after a start; later ones
  // return here. Before the first start the flag is 0, so destroying an unused device dumps
  // nothing.
  if (stop_dumps_armed_.exchange(0, std::memory_order_relaxed) == 0) return;
  if (IStageboxTransport* t = transport_.get()) {
    // What the last cycles wrote leaves first: the counts reported and published below are then
    // final, and the release reaches the box after the last audio.
    if (t->is_running() && !t->send_written_output(kStopSendWaitNs))
      log_->logf("Stagebox#%zu: вывод последних циклов не ушёл за %u мс — счёт отправленного может быть меньше",
                 index_, unsigned(kStopSendWaitNs / 1'000'000));
    report_playout_summary();
    {
      // dump_lock_ keeps these lines from mixing with those of dump_diagnostics on another thread.
      // It is released between the two dumps.
      std::lock_guard<std::mutex> d(dump_lock_);
      dump_start_trace();
    }
    {
      std::lock_guard<std::mutex> d(dump_lock_);
      dump_events();
    }
    t->set_claim(false);
  }
  publish_telemetry(false);
}

// The file is read at every full IO start, so an edit takes effect with the next one. The values
// reach a UDP transport alone, but the summary for the log is formatted for other transports too.
void StageboxDevice::apply_tuning_file(char* summary, size_t size) {
  std::string refused;
  const DriverTuning tuning = read_driver_tuning(tuning_path_, &refused);
  if (!refused.empty())
    log_->logf("Stagebox#%zu: файл настройки %s пропущен (%s) — значения по умолчанию", index_, tuning_path_.c_str(),
               refused.c_str());
  if (auto* udp = dynamic_cast<UdpStageboxTransport*>(transport_.get())) apply_driver_tuning(*udp, tuning);
  std::snprintf(summary, size, "%s", format_driver_tuning(tuning).c_str());
}

void StageboxDevice::write_io_start_reports(bool latency_mode_changed) {
  (void)latency_mode_changed;
  report_latency_mode();
  report_playout_summary();
}

// ---- Events, dumps and periodic work ----

void StageboxDevice::send_return_event(ReturnState state, const char* owner) {
  if (event_socket() < 0) return;
  const unsigned port = link_ ? link_->bound_port() : 0u;
  char text[256];
  const int n = std::snprintf(text, sizeof text,
                              "{\"event\":\"stagebox_return\",\"state\":\"%s\",\"owner\":\"%s\",\"recv_port\":%u}",
                              return_state_word(state), owner ? owner : "", port);
  // snprintf returns the length the whole text needs. 255 characters still fit beside the
  // terminator; at 256 the JSON would be cut, so the event is dropped.
  if (n < 1 || n > 255) return;
  send_event_datagram(text, size_t(n));
}

// Host and port are copied under lock_ so that sending happens without it. A host of 64 characters
// or more is refused rather than shortened, text that is not dotted IPv4 fails inet_pton, and
// MSG_DONTWAIT drops the datagram instead of blocking on a full socket buffer.
void StageboxDevice::send_event_datagram(const char* text, size_t length) {
  char host[64];
  uint16_t port;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (event_host_.size() >= sizeof host) return;
    std::snprintf(host, sizeof host, "%s", event_host_.c_str());
    port = event_port_;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, host, &to.sin_addr) != 1) return;
  (void)sendto(event_socket(), text, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void StageboxDevice::follow_beacon(const BeaconFollower& follower, int64_t now_ns) {
  if (!link_) return;
  const BeaconFollowOutcome outcome = follower.follow(*link_, box_lost_, now_ns);
  if (outcome.learned)
    log_->logf("Stagebox#%zu: адрес коробки %s (узел %s) — из её маячка", index_, outcome.learned_address.c_str(),
               outcome.learned_node.c_str());
  if (outcome.lost)
    log_->logf(
        "Stagebox#%zu: маячок коробки не виден %u с — адрес назначения %s не подтверждён, звук на него может не "
        "доходить (проверьте кабель, питание коробки и порт в панели)",
        index_, outcome.lost_seconds, outcome.lost_address.c_str());
}

void StageboxDevice::report_first_audio() {
  int32_t first_audio_ms = -1;
  ReturnState state = ReturnState::Unknown;
  if (!link_ || !link_->take_first_audio(&first_audio_ms, &state)) return;
  char text[128];
  std::snprintf(text, sizeof text, "return: first datagram %u ms after IO start (state at start: %s)",
                unsigned(first_audio_ms), state == ReturnState::Owner ? "Owner" : state == ReturnState::Denied ? "Denied" : "Unknown");
  log_->logf("Stagebox#%zu %s", index_, text);
}

// Callers hold dump_lock_, and the same goes for dump_events. The sink passes log_ as the context
// that log_dump_line casts back.
void StageboxDevice::dump_start_trace() {
  if (diagnostics_) diagnostics_->dump_start_trace(index_, DumpSink{&log_dump_line, log_});
}

void StageboxDevice::dump_events() {
  if (diagnostics_) diagnostics_->dump_events(index_, DumpSink{&log_dump_line, log_});
}

void StageboxDevice::dump_diagnostics() {
  if (!diagnostics_) return;
  {
    std::lock_guard<std::mutex> d(dump_lock_);
    dump_start_trace();
  }
  std::lock_guard<std::mutex> d(dump_lock_);
  dump_events();
}

bool StageboxDevice::geometry_check_due(uint64_t generation) const {
  // A generation is compared for difference, not order. The flag adds what
  // notice_geometry_generation has seen from the IO thread.
  return generation != geometry_seen_.load(std::memory_order_relaxed) ||
         geometry_recheck_.load(std::memory_order_relaxed) != 0;
}

void StageboxDevice::check_geometry(const StageboxGeometry& geometry, uint64_t generation) {
  // An empty geometry returns before its generation is recorded, so the check stays due.
  if (geometry.empty()) return;
  const EffectiveGeometry e = effective_geometry(geometry);
  // The new rate is stored before the wake, so the rate switch finds it when it reads box_rate
  // through its hook.
  if (box_rate_.exchange(e.rate) != e.rate) rate_switch_->wake();
  geometry_seen_.store(generation, std::memory_order_relaxed);
  geometry_recheck_.store(0, std::memory_order_relaxed);

  if (e.rate == rate() && e.inputs == inputs() && e.outputs == outputs()) {
    // The box matches what is declared, so a change asked for earlier is withdrawn:
    // apply_pending_geometry and take_pending_rate then find nothing. The geometry is still
    // applied, since names or the rate list may differ.
    config_change_requested_.store(0);
    pending_rate_.store(0);
    apply_geometry(geometry, true);
    return;
  }
  if (host()) {
    request_config_change(geometry, e.rate, e.inputs, e.outputs);
    return;
  }
  // apply_geometry has to come first because it sets nominal_rate_. With the device at 48000 and
  // the box at 96000, calling apply_sample_rate first would see a foreign rate and send the box a
  // request instead of switching the device.
  apply_geometry(geometry, false);
  if (e.rate != rate()) apply_sample_rate(e.rate, true);
}

void StageboxDevice::request_config_change(const StageboxGeometry& geometry, uint32_t rate, uint32_t inputs,
                                           uint32_t outputs) {
  {
    std::lock_guard<std::mutex> l(pending_lock_);
    const bool same = config_change_requested_.load() != 0 && pending_rate_.load() == rate &&
                      pending_inputs_ == inputs && pending_outputs_ == outputs &&
                      std::strncmp(geometry.card_name, pending_geometry_.card_name, sizeof geometry.card_name) == 0;
    // The model is compared before the pending copy is overwritten. The copy is refreshed even for
    // a repeated announcement, so the change applies the latest data, but the host is asked again
    // just when numbers, card name or model differ.
    const bool same_model = std::strncmp(geometry.model, pending_geometry_.model, sizeof geometry.model) == 0;
    pending_geometry_ = geometry;
    if (same && same_model) return;
    pending_inputs_ = inputs;
    pending_outputs_ = outputs;
    config_change_requested_.store(1);
    pending_rate_.store(rate);
  }
  log_->logf(
      "StageboxDevice: коробка %u in / %u out @ %u Hz (объявлено %u in / %u out @ %u Hz) — частоту и геометрию "
      "применит PerformDeviceConfigChange",
      inputs, outputs, rate, this->inputs(), this->outputs(), this->rate());
  // pending_lock_ is already released here, because performing the change leads to
  // apply_pending_geometry, which takes it.
  AudioServerPlugInHostRef h = host();
  if (h && h->RequestDeviceConfigurationChange) h->RequestDeviceConfigurationChange(h, ids_.device, 1, nullptr);
}

void StageboxDevice::apply_pending_geometry() {
  // Taking the flag lets one change consume the request, and a withdrawn one does nothing. No
  // notice follows, since the host reads the device anew after a configuration change.
  if (config_change_requested_.exchange(0) == 0) return;
  StageboxGeometry pending;
  {
    std::lock_guard<std::mutex> l(pending_lock_);
    pending = pending_geometry_;
  }
  apply_geometry(pending, false);
}

void StageboxDevice::apply_geometry(const StageboxGeometry& geometry, bool notify) {
  const EffectiveGeometry e = effective_geometry(geometry);
  const StageboxNaming naming = name_stagebox(geometry, e);
  {
    std::lock_guard<std::mutex> l(layout_lock_);
    // This changes the nominal rate but not rate_ or the clock; apply_sample_rate does that as a
    // separate step.
    nominal_rate_.store(double(e.rate), std::memory_order_relaxed);
    std::copy(std::begin(geometry.per_rate_inputs), std::end(geometry.per_rate_inputs), per_rate_inputs_);
    rate_flags_.store(geometry.rate_mask, std::memory_order_relaxed);
    rate_count_ = stagebox_rate_list(geometry.rate_mask, e.rate, rate_list_);
    std::memcpy(input_names_, naming.input_names, sizeof input_names_);
    std::memcpy(output_names_, naming.output_names, sizeof output_names_);
  }
  {
    CFStringRef name = CFStringCreateWithCString(nullptr, naming.device_name.c_str(), kCFStringEncodingUTF8);
    CFStringRef model = CFStringCreateWithCString(nullptr, naming.identity.c_str(), kCFStringEncodingUTF8);
    const std::string uid_text = kStageboxUidPrefix + naming.identity;
    std::lock_guard<std::mutex> l(identity_lock_);
    // The UID is made under the lock because it depends on node_. A device assigned to a node
    // keeps the UID from set_identity, so the model's identity names it just while it is
    // unassigned.
    CFStringRef uid =
        node_.empty() ? CFStringCreateWithCString(nullptr, uid_text.c_str(), kCFStringEncodingUTF8) : nullptr;
    // Takes over the reference in fresh. A null, from a failed creation or the deliberately
    // skipped UID, keeps the old string.
    auto replace = [](CFStringRef& field, CFStringRef fresh) {
      if (!fresh) return;
      if (field) CFRelease(field);
      field = fresh;
    };
    replace(device_name_, name);
    replace(device_uid_, uid);
    replace(model_uid_, model);
  }
  inputs_.store(e.inputs, std::memory_order_relaxed);
  outputs_.store(e.outputs, std::memory_order_relaxed);
  if (transport_) transport_->apply_geometry(geometry);
  log_->logf("StageboxDevice#%zu: геометрия %s — %u in / %u out, %g Hz", index_, naming.identity.c_str(), e.inputs,
             e.outputs, nominal_rate());
  if (notify && host()) announce_geometry_change();
}

void StageboxDevice::announce_geometry_change() {
  notify_properties_changed(ids_.device, ids_.input_stream, ids_.output_stream);
}

void StageboxDevice::notice_geometry_generation(uint64_t generation) {
  // Leaves just a relaxed flag, so the IO thread takes no lock here; check_geometry does the work
  // when the control side finds it due.
  if (generation != geometry_seen_.load(std::memory_order_relaxed))
    geometry_recheck_.store(1, std::memory_order_relaxed);
}

bool StageboxDevice::statistics_due() const {
  // Looks without clearing, so it stays true until the marks are consumed or the next start resets
  // them.
  return buffer_stamp_.load(std::memory_order_relaxed) != 0 ||
         read_first_signal_.set.load(std::memory_order_acquire) != 0 ||
         write_first_signal_.set.load(std::memory_order_acquire) != 0;
}

void StageboxDevice::report_io_notices() {
  // However many notices have gathered, one line is logged. Its text is the transport's last error
  // at this moment, not the one at the time of a notice.
  if (ownership_notices_.exchange(0, std::memory_order_relaxed) == 0) return;
  const std::string error = transport_ ? transport_->last_error() : std::string();
  log_->logf("StageboxDevice: выходы у другого хозяина — %s", error.c_str());
}

}  // namespace kel::driver
