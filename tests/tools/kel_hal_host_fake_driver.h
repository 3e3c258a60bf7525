/*
 * Stands in for an audio plug-in by filling a C interface table whose static functions reach the
 * one live object through a shared static pointer. Their answers come from public fields that a
 * test sets, so a new rate or channel count shows up in property reads, timestamps and IO buffers
 * alike. Recorded calls land in a fixed array through one atomic index, whichever thread makes
 * them. Chosen ReadInput cycles call back into the host, which may then return through the table
 * to change the configuration. The host pointer for this arrives with Initialize, and without it
 * the callbacks are skipped.
 */
#pragma once
// A driver interface table for tests of the host: one device (10) with an input stream (11) and
// an output stream (12), zero timestamps from a given clock, and a record of every call in a
// preallocated array (so IO calls allocate nothing).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/coreaudio/plugin_interface.h"
#include "tools/kel-hal-host/i_io_clock.h"

namespace kel::halhost::test {

using kel::platform::four_cc;

// One recorded call. Fields that a call does not supply keep their zeros, so has_cycle_info is
// what tells cycle 0 from no cycle at all. For 'DoIO' the object is the stream, while the begin
// and end calls carry the device; for 'Perf' the op field holds the change action.
struct FakeCall {
  uint32_t what = 0;  // 'Init', 'Will', 'Begn', 'DoIO', 'End ', 'ZTS ', 'Strt', 'Stop', 'AddC', 'RemC', 'Perf'
  uint32_t op = 0;
  AudioObjectID object = 0;
  uint64_t cycle = 0;
  double input_sample = 0.0;
  double output_sample = 0.0;
  uint64_t device_host = 0;
  uint32_t frames = 0;
  bool has_cycle_info = false;
  bool has_secondary = false;
};

// Only one instance can be live at a time, because the table functions find their object through
// current().
class FakeDriver {
 public:
  static constexpr AudioObjectID kDevice = 10;
  static constexpr AudioObjectID kInputStream = 11;
  static constexpr AudioObjectID kOutputStream = 12;
  // A cycle that reads and writes leaves at least six entries (begin, do and end for each
  // operation), so this holds at most about 66,000 such cycles. Later calls are still counted but
  // not stored.
  static constexpr size_t kMaxCalls = 400000;

  // The record is allocated here in full so that record() never has to grow it. The clock is kept
  // as a plain pointer and must outlive the driver's last timestamp call.
  explicit FakeDriver(IIoClock* clock) : clock_(clock), calls_(kMaxCalls) {
    table_.QueryInterface = &query_interface;
    table_.AddRef = &add_ref;
    table_.Release = &release;
    table_.Initialize = &initialize;
    table_.CreateDevice = &create_device;
    table_.DestroyDevice = &destroy_device;
    table_.AddDeviceClient = &add_client;
    table_.RemoveDeviceClient = &remove_client;
    table_.PerformDeviceConfigurationChange = &perform;
    table_.AbortDeviceConfigurationChange = &abort_change;
    table_.HasProperty = &has_property;
    table_.IsPropertySettable = &is_settable;
    table_.GetPropertyDataSize = &get_size;
    table_.GetPropertyData = &get_data;
    table_.SetPropertyData = &set_data;
    table_.StartIO = &start_io;
    table_.StopIO = &stop_io;
    table_.GetZeroTimeStamp = &zero_timestamp;
    table_.WillDoIOOperation = &will_do;
    table_.BeginIOOperation = &begin_io;
    table_.DoIOOperation = &do_io;
    table_.EndIOOperation = &end_io;
    current() = this;
  }
  // Clears the shared pointer, so no table function may be called after this.
  ~FakeDriver() { current() = nullptr; }
  // A copy would carry a table_pointer_ aimed at the other object's table, and current() would
  // still name the original.
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  // A driver reference is a pointer to a pointer to the table, hence the address of the member
  // that points at table_.
  AudioServerPlugInDriverRef ref() { return &table_pointer_; }

  // Device state, changed by tests only while IO is stopped.
  uint32_t rate = 48000;
  uint32_t buffer = 256;
  uint32_t inputs = 2;
  uint32_t outputs = 2;
  uint32_t period = 16384;
  float input_value = 0.0f;
  // Returned by StartIO after the call has been recorded, so a refused start still appears among
  // the calls.
  OSStatus start_status = 0;
  // Returned once the pending values have been applied, so a failing status does not undo the
  // change.
  OSStatus perform_status = 0;
  // Applied by PerformDeviceConfigurationChange.
  uint32_t pending_rate = 0;
  uint32_t pending_inputs = 0;
  // Applied (and announced) by AddDeviceClient, as a plug-in whose device changes between the
  // host's reading of it and StartIO (0: unchanged).
  uint32_t rate_at_add_client = 0;
  uint32_t inputs_at_add_client = 0;
  uint32_t outputs_at_add_client = 0;
  // ReadInput of this cycle asks the host for a configuration change (-1: never).
  int64_t request_change_at_cycle = -1;
  // ReadInput of this cycle sends PropertiesChanged for 'nsrt' on the device (-1: never).
  int64_t notify_at_cycle = -1;
  // ReadInput of this cycle takes the device out of the device list and says so (-1: never).
  int64_t remove_device_at_cycle = -1;
  std::atomic<bool> device_listed{true};

  // Goes up by one with each performed configuration change and is reported with every zero
  // timestamp. Tests may also store a value directly to imitate a new timeline.
  std::atomic<uint64_t> seed{0};
  // Counts recorded calls of any kind that arrive while a configuration change is being applied.
  // The 'Perf' call itself is recorded before that window opens and is not counted.
  std::atomic<uint64_t> io_calls_during_perform{0};
  // The float peak is kept as its bit pattern in an integer atomic. It describes the latest
  // WriteMix call alone, not the loudest so far.
  std::atomic<uint32_t> last_write_peak_bits{0};
  AudioServerPlugInHostRef host = nullptr;
  pid_t client_pid = 0;
  UInt32 client_id = 0;
  std::string client_bundle;
  // Tells a null bundle ID from an empty one, as client_bundle is an empty string in both cases.
  bool client_bundle_null = true;
  uint32_t buffer_set_to = 0;

  // The calls recorded so far.
  std::vector<FakeCall> calls() const {
    // The index runs on past the array once it is full, so it is clamped here. Read the record
    // when IO is stopped: an index is taken before its entry is filled in.
    const size_t n = std::min(call_count_.load(), kMaxCalls);
    return std::vector<FakeCall>(calls_.begin(), calls_.begin() + long(n));
  }
  // An op of 0 matches every operation. Each use copies the whole record first, so keep it out of
  // tight loops.
  size_t count(uint32_t what, uint32_t op = 0) const {
    size_t c = 0;
    for (const FakeCall& call : calls())
      if (call.what == what && (op == 0 || call.op == op)) ++c;
    return c;
  }
  float last_write_peak() const {
    const uint32_t b = last_write_peak_bits.load();
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
  }

 private:
  // The table's functions receive no pointer to this class, so the live object is held in a
  // function-local static. The constructor sets it and the destructor clears it.
  static FakeDriver*& current() {
    static FakeDriver* d = nullptr;
    return d;
  }
  static FakeDriver& self() { return *current(); }

  // Takes a slot with one atomic increment, so calls from several threads get different entries
  // without a lock. It neither allocates nor waits, which lets tests count the allocations of the
  // IO path.
  void record(uint32_t what, uint32_t op = 0, AudioObjectID object = 0, const AudioServerPlugInIOCycleInfo* info = nullptr,
              uint32_t frames = 0, bool secondary = false) {
    if (in_perform_.load()) io_calls_during_perform.fetch_add(1);
    const size_t i = call_count_.fetch_add(1);
    if (i >= kMaxCalls) return;
    FakeCall& c = calls_[i];
    c.what = what;
    c.op = op;
    c.object = object;
    c.frames = frames;
    c.has_secondary = secondary;
    c.has_cycle_info = info != nullptr;
    if (info) {
      c.cycle = info->mIOCycleCounter;
      c.input_sample = info->mInputTime.mSampleTime;
      c.output_sample = info->mOutputTime.mSampleTime;
      c.device_host = info->mDeviceHostTime.mHostTime;
    }
  }

  // Copies a property value out, or answers '!siz' and leaves both outputs untouched if the
  // caller's buffer is too small. A larger buffer is fine: out_size reports the bytes really
  // written.
  static OSStatus put(const void* value, UInt32 size, UInt32 in_size, UInt32* out_size, void* out) {
    if (in_size < size) return OSStatus(four_cc("!siz"));
    std::memcpy(out, value, size);
    *out_size = size;
    return 0;
  }

  // Interleaved 32-bit float with one frame per packet. With 2 channels, packets and frames are
  // both 4 * 2 = 8 bytes.
  AudioStreamBasicDescription format(bool input) const {
    AudioStreamBasicDescription f{};
    const uint32_t ch = input ? inputs : outputs;
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    f.mBytesPerPacket = 4 * ch;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 4 * ch;
    f.mChannelsPerFrame = ch;
    f.mBitsPerChannel = 32;
    return f;
  }

  // Any interface ID gets the same table, and no reference is counted: the test owns the object,
  // so AddRef and Release return constants.
  static HRESULT query_interface(void*, REFIID, LPVOID* out) {
    *out = self().ref();
    return S_OK;
  }
  static ULONG add_ref(void*) { return 2; }
  static ULONG release(void*) { return 0; }
  static OSStatus initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) {
    self().host = host;
    self().record(four_cc("Init"));
    return 0;
  }
  static OSStatus create_device(AudioServerPlugInDriverRef, CFTypeRef, const AudioServerPlugInClientInfo*,
                                AudioObjectID*) {
    return OSStatus(four_cc("unop"));
  }
  static OSStatus destroy_device(AudioServerPlugInDriverRef, AudioObjectID) { return OSStatus(four_cc("unop")); }
  static OSStatus add_client(AudioServerPlugInDriverRef, AudioObjectID device, const AudioServerPlugInClientInfo* c) {
    FakeDriver& d = self();
    d.record(four_cc("AddC"), 0, device);
    d.client_pid = c->mProcessID;
    d.client_id = c->mClientID;
    d.client_bundle_null = c->mBundleID == nullptr;
    char text[256] = "";
    if (c->mBundleID) CFStringGetCString(c->mBundleID, text, sizeof text, kCFStringEncodingUTF8);
    d.client_bundle = text;
    // The new values take effect before the host is told, so a host that reads them again from
    // inside the notification already sees them. A zero leaves that value as it was.
    if (d.rate_at_add_client) d.rate = d.rate_at_add_client;
    if (d.inputs_at_add_client) d.inputs = d.inputs_at_add_client;
    if (d.outputs_at_add_client) d.outputs = d.outputs_at_add_client;
    if (d.host && (d.rate_at_add_client || d.inputs_at_add_client || d.outputs_at_add_client)) {
      const AudioObjectPropertyAddress a[2] = {
          {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0},
          {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeGlobal, 0}};
      // Both addresses go out in one notification, even if just one of the values was changed.
      d.host->PropertiesChanged(d.host, kDevice, 2, a);
    }
    return 0;
  }
  static OSStatus remove_client(AudioServerPlugInDriverRef, AudioObjectID device, const AudioServerPlugInClientInfo*) {
    self().record(four_cc("RemC"), 0, device);
    return 0;
  }
  // Applies the pending values, then moves to a new seed and drops the timestamp anchor, so the
  // next zero timestamp starts again at sample 0. Clearing change_pending_ ends the slow cycles
  // that began with the request.
  static OSStatus perform(AudioServerPlugInDriverRef, AudioObjectID device, UInt64 action, void*) {
    FakeDriver& d = self();
    d.record(four_cc("Perf"), uint32_t(action), device);
    d.in_perform_.store(true);
    if (d.pending_rate) d.rate = d.pending_rate;
    if (d.pending_inputs) d.inputs = d.pending_inputs;
    d.seed.fetch_add(1);
    d.zts_anchored_ = false;
    d.change_pending_.store(false);
    d.in_perform_.store(false);
    return d.perform_status;
  }
  static OSStatus abort_change(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) { return 0; }
  static Boolean has_property(AudioServerPlugInDriverRef, AudioObjectID, pid_t, const AudioObjectPropertyAddress*) {
    return 0;
  }
  static OSStatus is_settable(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                              const AudioObjectPropertyAddress* a, Boolean* out) {
    *out = object == kDevice && a->mSelector == kAudioDevicePropertyBufferFrameSize;
    return 0;
  }
  // Sizes are given for the two list properties alone. An unlisted device makes the device list 0
  // bytes long; the stream list is 8 bytes in global scope (two IDs) and 4 in any other.
  static OSStatus get_size(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                           const AudioObjectPropertyAddress* a, UInt32, const void*, UInt32* out) {
    if (object == kAudioObjectPlugInObject && a->mSelector == kAudioPlugInPropertyDeviceList) {
      *out = self().device_listed.load() ? 4 : 0;
      return 0;
    }
    if (object == kDevice && a->mSelector == kAudioDevicePropertyStreams) {
      *out = a->mScope == kAudioObjectPropertyScopeGlobal ? 8 : 4;
      return 0;
    }
    return OSStatus(four_cc("who?"));
  }
  static OSStatus get_data(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                           const AudioObjectPropertyAddress* a, UInt32, const void*, UInt32 in_size, UInt32* out_size,
                           void* out) {
    FakeDriver& d = self();
    const uint32_t sel = a->mSelector;
    if (object == kAudioObjectPlugInObject) {
      if (sel == kAudioPlugInPropertyDeviceList) {
        const AudioObjectID id = kDevice;
        if (!d.device_listed.load()) {
          *out_size = 0;
          return 0;
        }
        return put(&id, 4, in_size, out_size, out);
      }
      if (sel == kAudioObjectPropertyClass) {
        const uint32_t c = kAudioPlugInClassID;
        return put(&c, 4, in_size, out_size, out);
      }
    } else if (object == kDevice) {
      if (sel == kAudioObjectPropertyName) {
        // Each read creates a new string that passes to the caller, who releases it. The quotes in
        // the name exercise escaping wherever the name is printed.
        CFStringRef s = CFStringCreateWithCString(nullptr, "Fake \"Device\"", kCFStringEncodingUTF8);
        return put(&s, 8, in_size, out_size, out);
      }
      if (sel == kAudioDevicePropertyBufferFrameSize) return put(&d.buffer, 4, in_size, out_size, out);
      if (sel == kAudioDevicePropertyZeroTimeStampPeriod) return put(&d.period, 4, in_size, out_size, out);
      if (sel == kAudioDevicePropertyNominalSampleRate) {
        const double r = d.rate;
        return put(&r, 8, in_size, out_size, out);
      }
      if (sel == kAudioDevicePropertyStreams) {
        const AudioObjectID both[2] = {kInputStream, kOutputStream};
        if (a->mScope == kAudioObjectPropertyScopeInput) return put(&both[0], 4, in_size, out_size, out);
        if (a->mScope == kAudioObjectPropertyScopeOutput) return put(&both[1], 4, in_size, out_size, out);
        return put(both, 8, in_size, out_size, out);
      }
      if (sel == kAudioDevicePropertyStreamConfiguration) {
        AudioBufferList l{};
        l.mNumberBuffers = 1;
        // Input scope gives the input channels; every other scope, global included, gives the
        // output channels.
        l.mBuffers[0].mNumberChannels = a->mScope == kAudioObjectPropertyScopeInput ? d.inputs : d.outputs;
        return put(&l, sizeof l, in_size, out_size, out);
      }
    } else if (object == kInputStream || object == kOutputStream) {
      const bool input = object == kInputStream;
      if (sel == kAudioStreamPropertyDirection) {
        // Core Audio's convention is 1 for an input stream and 0 for an output stream.
        const uint32_t dir = input ? 1 : 0;
        return put(&dir, 4, in_size, out_size, out);
      }
      if (sel == kAudioStreamPropertyVirtualFormat || sel == kAudioStreamPropertyPhysicalFormat) {
        const AudioStreamBasicDescription f = d.format(input);
        return put(&f, sizeof f, in_size, out_size, out);
      }
    }
    return OSStatus(four_cc("who?"));
  }
  static OSStatus set_data(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                           const AudioObjectPropertyAddress* a, UInt32, const void*, UInt32 in_size,
                           const void* data) {
    FakeDriver& d = self();
    if (object != kDevice || a->mSelector != kAudioDevicePropertyBufferFrameSize || in_size < 4)
      return OSStatus(four_cc("who?"));
    uint32_t frames;
    std::memcpy(&frames, data, 4);
    // Sizes from 16 to 4096 frames are accepted, both ends included. Outside that range the buffer
    // stays as it was and the host hears nothing.
    if (frames < 16 || frames > 4096) return OSStatus(four_cc("unop"));
    d.buffer = frames;
    d.buffer_set_to = frames;
    // The host is told from inside its own set call, after the new size is stored, with the same
    // address it passed in.
    if (d.host) d.host->PropertiesChanged(d.host, kDevice, 1, a);
    return 0;
  }
  static OSStatus start_io(AudioServerPlugInDriverRef, AudioObjectID device, UInt32) {
    self().record(four_cc("Strt"), 0, device);
    return self().start_status;
  }
  static OSStatus stop_io(AudioServerPlugInDriverRef, AudioObjectID device, UInt32) {
    self().record(four_cc("Stop"), 0, device);
    return 0;
  }
  // Reports the latest period boundary at or before now, counted from the first call. At 48000 Hz
  // with a period of 16384 a period lasts about 341.33 ms, so 400 ms after the anchor the answer
  // is sample 16384 at anchor + 341,333,333.
  static OSStatus zero_timestamp(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, Float64* sample,
                                 UInt64* host, UInt64* seed) {
    FakeDriver& d = self();
    d.record(four_cc("ZTS "), 0, device);
    const uint64_t now = d.clock_->now();
    // The anchor takes the same reading of the clock as the calculation below, so the first call
    // gives sample 0 at exactly now.
    if (!d.zts_anchored_) {
      d.zts_anchor_ = now;
      d.zts_anchored_ = true;
    }
    // Takes one clock tick as a nanosecond, so the clock must run at 1e9 ticks per second.
    const double ticks_per_period = 1e9 / d.rate * d.period;
    const double periods = std::floor(double(now - d.zts_anchor_) / ticks_per_period);
    *sample = periods * d.period;
    *host = d.zts_anchor_ + uint64_t(periods * ticks_per_period);
    *seed = d.seed.load();
    return 0;
  }
  static OSStatus will_do(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, UInt32 op, Boolean* will,
                          Boolean* in_place) {
    self().record(four_cc("Will"), op, device);
    const bool yes = op == kAudioServerPlugInIOOperationReadInput || op == kAudioServerPlugInIOOperationWriteMix;
    *will = yes;
    *in_place = yes;
    return 0;
  }
  static OSStatus begin_io(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, UInt32 op, UInt32 frames,
                           const AudioServerPlugInIOCycleInfo* info) {
    self().record(four_cc("Begn"), op, device, info, frames);
    return 0;
  }
  static OSStatus do_io(AudioServerPlugInDriverRef, AudioObjectID, AudioObjectID stream, UInt32, UInt32 op,
                        UInt32 frames, const AudioServerPlugInIOCycleInfo* info, void* main, void* secondary) {
    FakeDriver& d = self();
    d.record(four_cc("DoIO"), op, stream, info, frames, secondary != nullptr);
    float* buf = static_cast<float*>(main);
    if (op == kAudioServerPlugInIOOperationReadInput) {
      for (size_t i = 0; i < size_t(frames) * d.inputs; ++i) buf[i] = d.input_value;
      const int64_t cycle = int64_t(info->mIOCycleCounter);
      if (cycle == d.request_change_at_cycle && d.host) {
        // Set before the request goes out: if the host performs the change at once, perform()
        // clears the flag, and setting it afterwards would leave the cycles slow.
        d.change_pending_.store(true);
        d.host->RequestDeviceConfigurationChange(d.host, kDevice, 1, nullptr);
      }
      // Until the host has reacted, cycles go slowly so that it does so while IO runs.
      if (d.change_pending_.load() || !d.device_listed.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (cycle == d.remove_device_at_cycle && d.host) {
        // Taken off the list before the notification, so a host that reads the list in response
        // finds it empty. Nothing here lists the device again, so later read cycles stay slow.
        d.device_listed.store(false);
        const AudioObjectPropertyAddress a{kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal, 0};
        d.host->PropertiesChanged(d.host, kAudioObjectPlugInObject, 1, &a);
      }
      if (cycle == d.notify_at_cycle && d.host) {
        const AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
        d.host->PropertiesChanged(d.host, kDevice, 1, &a);
      }
    } else if (op == kAudioServerPlugInIOOperationWriteMix) {
      float peak = 0.0f;
      // A NaN sample leaves the peak alone, because std::max keeps its first argument when the
      // comparison with NaN is false.
      for (size_t i = 0; i < size_t(frames) * d.outputs; ++i) peak = std::max(peak, std::fabs(buf[i]));
      uint32_t bits;
      std::memcpy(&bits, &peak, sizeof bits);
      d.last_write_peak_bits.store(bits);
    }
    return 0;
  }
  static OSStatus end_io(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, UInt32 op, UInt32 frames,
                         const AudioServerPlugInIOCycleInfo* info) {
    self().record(four_cc("End "), op, device, info, frames);
    return 0;
  }

  IIoClock* clock_;
  AudioServerPlugInDriverInterface table_{};
  AudioServerPlugInDriverInterface* table_pointer_ = &table_;
  std::vector<FakeCall> calls_;
  std::atomic<size_t> call_count_{0};
  // True just while perform() applies the pending values; record() reads it to count calls that
  // overlap.
  std::atomic<bool> in_perform_{false};
  std::atomic<bool> change_pending_{false};
  bool zts_anchored_ = false;
  uint64_t zts_anchor_ = 0;
};

}  // namespace kel::halhost::test
