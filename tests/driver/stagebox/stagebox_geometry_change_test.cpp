// A stagebox device following its box's geometry, a DAW's rate requests and buffer size changes,
// with a fake transport and a host that records what the device asks of the audio server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/profiles/stagebox_profile_matcher.h"
#include "driver/stagebox/stagebox_device.h"
#include "tests/driver/stagebox/transport_test_support.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_cancellable_wait.h"
#include "tests/support/fake_host_clock.h"
#include "tests/support/fake_stagebox_transport.h"

namespace {

using namespace kel::driver;
using kel::test::CapturedLog;
using kel::test::FakeCancellableWait;
using kel::test::FakeStageboxTransport;

// A host interface that records notifications and configuration-change requests.
class RecordingHost {
 public:
  // One PropertiesChanged call: the object it named and the addresses in the order given.
  struct Note {
    AudioObjectID object;
    std::vector<AudioObjectPropertyAddress> addresses;
  };

  // Only the two callbacks the device is expected to use here are filled in; the rest of the
  // interface stays null. The table stores the address of this object, so the host must stay where
  // it was built.
  RecordingHost() {
    table_.iface.PropertiesChanged = &changed;
    table_.iface.RequestDeviceConfigurationChange = &request;
    table_.self = this;
  }
  AudioServerPlugInHostRef ref() const { return &table_.iface; }
  // Returns a copy taken under the lock, because the device may notify from its rate wait thread
  // while the test reads.
  std::vector<Note> notes() const {
    std::lock_guard<std::mutex> l(mutex_);
    return notes_;
  }
  std::vector<std::pair<AudioObjectID, UInt64>> requests() const {
    std::lock_guard<std::mutex> l(mutex_);
    return requests_;
  }
  void clear() {
    std::lock_guard<std::mutex> l(mutex_);
    notes_.clear();
    requests_.clear();
  }

 private:
  // iface must stay the first member: the device gets only a pointer to it, and self_of casts that
  // pointer back to the whole table to find the recorder.
  struct Table {
    AudioServerPlugInHostInterface iface{};
    RecordingHost* self = nullptr;
  };
  static RecordingHost& self_of(AudioServerPlugInHostRef h) { return *reinterpret_cast<const Table*>(h)->self; }
  // The addresses are copied during the call, so the record does not depend on the caller's array
  // afterwards.
  static OSStatus changed(AudioServerPlugInHostRef h, AudioObjectID object, UInt32 count,
                          const AudioObjectPropertyAddress* a) {
    RecordingHost& self = self_of(h);
    std::lock_guard<std::mutex> l(self.mutex_);
    self.notes_.push_back({object, std::vector<AudioObjectPropertyAddress>(a, a + count)});
    return 0;
  }
  // Only records the request and answers with success. Nothing performs the change, so a test that
  // wants it applied must make the plug-in's calls itself.
  static OSStatus request(AudioServerPlugInHostRef h, AudioObjectID device, UInt64 action, void* info) {
    RecordingHost& self = self_of(h);
    EXPECT_EQ(info, nullptr);
    std::lock_guard<std::mutex> l(self.mutex_);
    self.requests_.emplace_back(device, action);
    return 0;
  }

  Table table_;
  mutable std::mutex mutex_;
  std::vector<Note> notes_;
  std::vector<std::pair<AudioObjectID, UInt64>> requests_;
};

// A wait whose time passes at once: every step moves the device's steady clock by its delay.
class AdvancingWait final : public ICancellableWait {
 public:
  // Keeps a reference to the clock, which therefore has to outlive the wait.
  explicit AdvancingWait(std::atomic<uint64_t>& clock) : clock_(clock) {}
  // Returns true when the delay passed and false when the wait was cancelled. The condition is
  // checked before the step and again after it, so a cancellation during the step wins over the
  // elapsed time, and a wait cancelled beforehand leaves the clock alone.
  bool wait(std::condition_variable&, std::unique_lock<std::mutex>&, uint64_t delay_ns,
            const std::function<bool()>& cancelled) override {
    if (cancelled()) return false;
    clock_.fetch_add(delay_ns);
    return !cancelled();
  }

 private:
  std::atomic<uint64_t>& clock_;
};

// A transport whose request answer and geometry rate the test sets from any thread.
class SettableTransport : public FakeStageboxTransport {
 public:
  // Atomic because the device's rate wait reads the geometry and sends its requests from another
  // thread while the test changes these values.
  std::atomic<bool> accept_rate{true};
  std::atomic<uint32_t> geometry_rate{0};
  // The base class records the call first, so a refused request is counted as well.
  bool request_sample_rate(uint32_t rate) override {
    FakeStageboxTransport::request_sample_rate(rate);
    return accept_rate.load();
  }
  // Only the rate is set; the channel counts keep their defaults. That is enough for the rate
  // wait, which compares rates.
  StageboxGeometry geometry() const override {
    StageboxGeometry g;
    g.rate = geometry_rate.load();
    return g;
  }
};

// kAdvancing lets a rate wait run through to its end without real time passing. kManual holds it
// until the test advances it or the wait is cancelled.
enum class RateWait { kAdvancing, kManual };

// The member order matters. steady_ns comes before advancing_wait, which refers to it, and device
// comes last so that it is destroyed first, while the log, clocks, waits and host it uses still
// exist.
struct GeometryRig {
  CapturedLog log;
  kel::test::FakeHostClock host_clock;
  FakeCancellableWait stop_wait;
  FakeCancellableWait manual_wait;
  std::atomic<uint64_t> steady_ns{1'000'000'000};
  AdvancingWait advancing_wait{steady_ns};
  RecordingHost host;
  SettableTransport* transport = nullptr;
  std::unique_ptr<StageboxDevice> device;

  explicit GeometryRig(bool with_host = true, RateWait wait = RateWait::kAdvancing, bool with_transport = true) {
    std::unique_ptr<IStageboxTransport> t;
    if (with_transport) {
      auto f = std::make_unique<SettableTransport>();
      // The raw pointer is taken before ownership moves to the device. It is valid as long as the
      // device lives, and stays null in a rig without a transport.
      transport = f.get();
      t = std::move(f);
    }
    StageboxDeviceCollaborators c;
    // Used when no transport is passed in: the device gets null and does not build a real one.
    c.make_transport = [](const std::string&, uint16_t, uint16_t) { return std::unique_ptr<IStageboxTransport>(); };
    c.host_clock = &host_clock;
    // The clock function holds the address of the rig, so a rig must not be moved or copied.
    c.steady_ns = [this] { return steady_ns.load(); };
    c.stop_wait = &stop_wait;
    // The cast gives both branches one pointer type; the two wait classes are unrelated apart from
    // their interface.
    c.rate_wait = wait == RateWait::kAdvancing ? static_cast<ICancellableWait*>(&advancing_wait) : &manual_wait;
    c.log = &log.log();
    device = std::make_unique<StageboxDevice>(0, StageboxObjectIds::for_slot(0), std::move(t), std::move(c));
    // Without a host the device has nobody to ask for a configuration change and applies new
    // geometry directly.
    if (with_host) device->set_host(host.ref());
  }
};

// Releases the string it is given, so it takes only owned strings, each of them once.
std::string text_of(CFStringRef s) {
  if (!s) return "<null>";
  char buffer[256] = {};
  CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
  CFRelease(s);
  return buffer;
}

// snprintf cuts long texts to the size of the fields and keeps them terminated. The rate mask and
// the counts per rate stay at their defaults, so the plain counts apply.
StageboxGeometry geometry(uint32_t rate, uint16_t inputs, uint16_t outputs, const char* model = "",
                          const char* card = "") {
  StageboxGeometry g;
  g.rate = rate;
  g.inputs = inputs;
  g.outputs = outputs;
  std::snprintf(g.model, sizeof g.model, "%s", model);
  std::snprintf(g.card_name, sizeof g.card_name, "%s", card);
  return g;
}

// A box running at 96 kHz with 8 in / 8 out there and 18 / 14 at 48 kHz.
StageboxGeometry box_at_96k() {
  // The plain counts say 18 and 14, but the entries for the running rate take precedence, so the
  // device reads this geometry as 8 in / 8 out. Mask 0x0A has bits 1 and 3 set, the same indexes
  // as the entries for 48 and 96 kHz.
  StageboxGeometry g = geometry(96000, 18, 14, "UltraLiteMk3", "MOTU UltraLite-mk3");
  g.rate_mask = 0x0A;
  g.per_rate_inputs[1] = 18;
  g.per_rate_outputs[1] = 14;
  g.per_rate_inputs[3] = 8;
  g.per_rate_outputs[3] = 8;
  return g;
}

// Polls for a result produced on another thread, for about two seconds at least. The last check
// covers a change that came during the final sleep.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// The array type accepts only literals of exactly four characters plus the terminator, so a
// mistyped code of another length does not compile.
AudioObjectPropertyAddress addr(const char (&selector)[5], const char (&scope)[5], uint32_t element) {
  return {kel::platform::four_cc(selector), kel::platform::four_cc(scope), element};
}

// The address struct is a plain C type without an equality operator, so its three fields are
// compared one by one.
bool same(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

// ---- Checking an announced geometry ----

TEST(StageboxGeometryChange, NewRateAndCountsAskTheAudioServerExactlyOnce) {
  // The second announcement has a new generation but the same content, and must not lead to
  // another request. The device keeps 48000 Hz and 18 inputs until the change is performed, while
  // box_rate already shows 96000.
  GeometryRig rig;
  const StageboxGeometry g = box_at_96k();
  rig.device->check_geometry(g, 1);
  rig.device->check_geometry(g, 2);  // the same announcement again
  const auto requests = rig.host.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Slot 0 has its device object at id 10.
  EXPECT_EQ(requests[0].first, 10u);
  EXPECT_EQ(requests[0].second, 1u);
  EXPECT_EQ(rig.log.count("StageboxDevice: коробка 8 in / 8 out @ 96000 Hz (объявлено 18 in / 14 out @ 48000 Hz) — "
                          "частоту и геометрию применит PerformDeviceConfigChange"),
            1u);
  EXPECT_EQ(rig.device->rate(), 48000u) << "nothing changes before the audio server performs the change";
  EXPECT_EQ(rig.device->inputs(), 18u);
  EXPECT_EQ(rig.device->box_rate(), 96000u);
  EXPECT_TRUE(rig.device->config_change_requested());
  EXPECT_TRUE(rig.host.notes().empty());
}

// take_pending_rate hands the rate over once and clears the request, so a second call gives 0.
TEST(StageboxGeometryChange, PerformedChangeRunsAtTheNewRateWithItsCounts) {
  GeometryRig rig;
  rig.device->check_geometry(box_at_96k(), 1);
  rig.transport->clear_calls();

  // What the plug-in does when the audio server performs the change.
  const uint32_t rate = rig.device->take_pending_rate();
  ASSERT_EQ(rate, 96000u);
  // The geometry goes first and makes 96000 the nominal rate. The rate call that follows then sets
  // the transport and sends no request to the box, as the exact call list below shows.
  rig.device->apply_pending_geometry();
  EXPECT_EQ(rig.device->apply_sample_rate(rate, true), 0);
  EXPECT_EQ(rig.device->take_pending_rate(), 0u);
  EXPECT_FALSE(rig.device->config_change_requested());

  EXPECT_EQ(rig.device->rate(), 96000u);
  EXPECT_EQ(rig.device->nominal_rate(), 96000.0);
  EXPECT_EQ(rig.device->inputs(), 8u);
  EXPECT_EQ(rig.device->outputs(), 8u);
  EXPECT_EQ(rig.transport->calls(), (std::vector<std::string>{"apply_geometry", "set_sample_rate 96000"}));
  EXPECT_TRUE(rig.log.has("StageboxDevice#0: геометрия UltraLiteMk3 — 8 in / 8 out, 96000 Hz"));
  EXPECT_TRUE(rig.log.has("StageboxDevice: apply_sample_rate 96000 Hz (in_ch=8)"));
  EXPECT_TRUE(rig.host.notes().empty()) << "the pending geometry is applied without notifications";
}

// The box went back to what the device already runs, so the waiting change is dropped and no
// second request is made. The three notifications are one for the device and one for each of its
// two streams.
TEST(StageboxGeometryChange, AnnouncementEqualToTheCurrentStateClearsAPendingRequest) {
  GeometryRig rig;
  rig.device->check_geometry(box_at_96k(), 1);
  ASSERT_TRUE(rig.device->config_change_requested());
  rig.device->check_geometry(geometry(48000, 18, 14, "UltraLiteMk3"), 2);
  EXPECT_FALSE(rig.device->config_change_requested());
  EXPECT_EQ(rig.device->take_pending_rate(), 0u);
  EXPECT_EQ(rig.host.requests().size(), 1u);
  EXPECT_EQ(rig.host.notes().size(), 3u) << "names and identity are applied and announced at once";
}

// Rate and counts are the same both times. The model text alone makes the announcement a different
// one, so the host is asked again.
TEST(StageboxGeometryChange, OnlyANewModelTextAsksAgainForTheSameChange) {
  GeometryRig rig;
  StageboxGeometry g = box_at_96k();
  rig.device->check_geometry(g, 1);
  std::snprintf(g.model, sizeof g.model, "%s", "UltraLite AVB");
  rig.device->check_geometry(g, 2);
  EXPECT_EQ(rig.host.requests().size(), 2u);
}

TEST(StageboxGeometryChange, EmptyAnnouncementIsIgnoredAndRateZeroCountsAsFortyEightKilohertz) {
  GeometryRig rig;
  rig.device->check_geometry(StageboxGeometry{}, 5);
  EXPECT_TRUE(rig.device->geometry_check_due(5)) << "an empty announcement is not even taken as seen";
  EXPECT_TRUE(rig.host.requests().empty());

  // Rate 0 is taken as 48000, which is also the current rate, so only the counts differ. The
  // pending rate is still 48000 and not 0, because 0 means that nothing is pending.
  rig.device->check_geometry(geometry(0, 8, 8, "M4"), 6);
  ASSERT_EQ(rig.host.requests().size(), 1u);
  EXPECT_TRUE(rig.log.has("StageboxDevice: коробка 8 in / 8 out @ 48000 Hz (объявлено 18 in / 14 out @ 48000 Hz) — "
                          "частоту и геометрию применит PerformDeviceConfigChange"));
  EXPECT_EQ(rig.device->take_pending_rate(), 48000u);
}

// With no host to perform the change, check_geometry does all of it within the call and leaves no
// request pending.
TEST(StageboxGeometryChange, WithoutAHostTheGeometryAndRateApplyAtOnce) {
  GeometryRig rig(false);
  rig.device->check_geometry(box_at_96k(), 1);
  EXPECT_EQ(rig.device->rate(), 96000u);
  EXPECT_EQ(rig.device->inputs(), 8u);
  EXPECT_EQ(rig.device->outputs(), 8u);
  EXPECT_FALSE(rig.device->config_change_requested());
  EXPECT_EQ(rig.transport->count("set_sample_rate 96000"), 1u);
}

// ---- Applying a geometry ----

TEST(StageboxGeometryChange, AppliedGeometryAnnouncesNameChannelsRatesAndFormats) {
  // The addresses are compared in order, so this pins both the set and the sequence. The device
  // object, 10, is announced first, then the streams 11 and 12 with four format addresses each.
  GeometryRig rig;
  rig.device->apply_geometry(geometry(48000, 4, 4, "Scarlett 4i4"), true);
  const auto notes = rig.host.notes();
  ASSERT_EQ(notes.size(), 3u);
  // Element 0xFFFFFFFF is the wildcard, so a single address covers the names of all channels in
  // its scope.
  const AudioObjectPropertyAddress device_addresses[9] = {
      addr("lnam", "glob", 0),          addr("muid", "glob", 0), addr("lchn", "inpt", 0xFFFFFFFF),
      addr("lchn", "outp", 0xFFFFFFFF), addr("nsrt", "glob", 0), addr("nsr#", "glob", 0),
      addr("slay", "inpt", 0),          addr("slay", "outp", 0), addr("diff", "glob", 0)};
  const AudioObjectPropertyAddress stream_addresses[4] = {addr("sfmt", "glob", 0), addr("pft ", "glob", 0),
                                                          addr("pfta", "glob", 0), addr("sfma", "glob", 0)};
  EXPECT_EQ(notes[0].object, 10u);
  ASSERT_EQ(notes[0].addresses.size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_TRUE(same(notes[0].addresses[i], device_addresses[i])) << i;
  for (size_t n = 1; n < 3; ++n) {
    EXPECT_EQ(notes[n].object, 10u + n);
    ASSERT_EQ(notes[n].addresses.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(same(notes[n].addresses[i], stream_addresses[i])) << n << "/" << i;
  }

  rig.host.clear();
  // The same geometry applied with the flag off must stay silent; the list was cleared so that
  // earlier notes do not count.
  rig.device->apply_geometry(geometry(48000, 4, 4, "Scarlett 4i4"), false);
  EXPECT_TRUE(rig.host.notes().empty());
}

// The current rate is listed even when the mask lacks it: mask 0x02 offers only 48000, and with
// the box at 44100 the list has both. No count is stored for 44100, so the plain 18 and 14 apply,
// while the stored 8 inputs for 96000 can still be looked up.
TEST(StageboxGeometryChange, RatesAndCountsOfTheGeometryBecomeTheDevicesOwn) {
  GeometryRig rig;
  StageboxGeometry g = box_at_96k();
  g.rate = 44100;
  g.rate_mask = 0x02;
  rig.device->apply_geometry(g, false);
  double rates[8];
  const size_t n = rig.device->rate_list(rates, 8);
  EXPECT_EQ(std::vector<double>(rates, rates + n), (std::vector<double>{44100, 48000}));
  EXPECT_EQ(rig.device->nominal_rate(), 44100.0);
  EXPECT_EQ(rig.device->rate_flags(), 0x02);
  EXPECT_EQ(rig.device->inputs_for_rate(96000), 8u);
  EXPECT_EQ(rig.device->inputs(), 18u);
  EXPECT_EQ(rig.device->outputs(), 14u);
  EXPECT_EQ(rig.transport->count("apply_geometry"), 1u);
}

// The model text is matched first. If it is unknown, the card name picks a profile only when the
// counts agree: with 4 in / 4 out the card's profile gives name and channels, with 6 in / 4 out
// the raw card text is shown and channel names are generic. The identity follows the model text in
// each case, never the card, and is "motu" without a model.
TEST(StageboxGeometryChange, NamesComeFromTheModelProfileOrTheCardWhenTheModelIsUnknown) {
  struct Case {
    const char* what;
    StageboxGeometry g;
    std::string name;
    std::string profile_text;  // whose channel names the device takes; empty: "In n" / "Out n"
    std::string identity;
  };
  const std::vector<Case> cases = {
      {"known model", geometry(48000, 4, 4, "Scarlett 4i4", "whatever"),
       "Kelvane Audio Stagebox (Focusrite Scarlett 4i4)", "Scarlett 4i4", "Scarlett 4i4"},
      {"unknown model, card with the same counts", geometry(48000, 4, 4, "USB-X", "UMC404HD 192k"),
       "Kelvane Audio Stagebox (Behringer UMC404HD)", "UMC404HD", "USB-X"},
      {"unknown model, card with other counts", geometry(48000, 6, 4, "USB-X", "UMC404HD 192k"),
       "Kelvane Audio Stagebox (UMC404HD 192k)", "USB-X", "USB-X"},
      {"unknown model, no card", geometry(48000, 6, 4, "USB-X", ""), "Kelvane Audio Stagebox (USB-X)", "USB-X",
       "USB-X"},
      {"no model", geometry(48000, 18, 14, "", ""), "Kelvane Audio Stagebox (MOTU UltraLite-mk3)", "UltraLiteMk3",
       "motu"},
  };
  for (const Case& c : cases) {
    GeometryRig rig;
    rig.device->apply_geometry(c.g, false);
    EXPECT_EQ(text_of(rig.device->device_name()), c.name) << c.what;
    EXPECT_EQ(text_of(rig.device->device_uid()), std::string(kStageboxUidPrefix) + c.identity) << c.what;
    EXPECT_EQ(text_of(rig.device->model_uid()), c.identity) << c.what;
    const StageboxProfile p = match_stagebox_profile(c.profile_text, 48000, c.g.inputs, c.g.outputs);
    // Goes through every name slot, also those past the box's channels, where the generic name is
    // expected. A longer profile must not lend names to channels the box does not have.
    for (uint32_t n = 1; n <= StageboxDevice::kNameSlots; ++n) {
      const std::string in = n <= c.g.inputs && n <= p.inputs.size() ? p.inputs[n - 1].name : "In " + std::to_string(n);
      const std::string out =
          n <= c.g.outputs && n <= p.outputs.size() ? p.outputs[n - 1].name : "Out " + std::to_string(n);
      ASSERT_EQ(rig.device->input_name(n), in) << c.what << " input " << n;
      ASSERT_EQ(rig.device->output_name(n), out) << c.what << " output " << n;
    }
  }
}

// One thread reads a name while another geometry is applied over and over. The reader may see the
// old name or the new one, but never a mixture.
TEST(StageboxGeometryChange, ChannelNamesAreCopiesThatANewGeometryLeavesAlone) {
  GeometryRig rig;
  rig.device->apply_geometry(geometry(48000, 4, 4, "Scarlett 4i4", ""), false);
  // Kept in the type the device returns, next to a std::string copy, so that the last check can
  // tell whether later geometries changed the value handed out.
  const auto held = rig.device->input_name(1);
  const std::string before = held;
  // Index 1 is the second channel, the one the reader asks for as output 2.
  const std::string profile_name = match_stagebox_profile("Scarlett 4i4", 48000, 4, 4).outputs.at(1).name;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string name = rig.device->output_name(2);
      ASSERT_TRUE(name == "Out 2" || name == profile_name) << name;
    }
  });
  // Alternates between a profile with names and an unknown model with generic ones, so output 2
  // switches between the two texts the reader accepts.
  for (int i = 0; i < 50; ++i) {
    rig.device->apply_geometry(i % 2 ? geometry(48000, 6, 4, "USB-X", "") : geometry(48000, 4, 4, "Scarlett 4i4", ""), false);
  }
  done.store(true);
  reader.join();
  rig.device->apply_geometry(geometry(48000, 6, 4, "USB-X", ""), false);
  EXPECT_EQ(rig.device->input_name(1), "In 1");
  EXPECT_EQ(std::string(held), before) << "a name handed out earlier stays what it was";
}

// The UID comes from the assigned node and not from the model, so another box model changes the
// model UID and the display name only.
TEST(StageboxGeometryChange, AssignedNodeKeepsTheUidWhileTheModelChanges) {
  GeometryRig rig;
  rig.device->set_identity("box-a");
  rig.device->apply_geometry(geometry(48000, 2, 2, "M2"), false);
  EXPECT_EQ(text_of(rig.device->device_uid()), std::string(kStageboxUidPrefix) + "box-a");
  EXPECT_EQ(text_of(rig.device->model_uid()), "M2");
  EXPECT_EQ(text_of(rig.device->device_name()), "Kelvane Audio Stagebox (MOTU M2)");
}

// A box with more channels than the device shows: the device and its transport carry the same
// first 64 channels, and the box's first 64 channels play.
TEST(StageboxGeometryChange, SixtyEightChannelBoxPlaysItsFirstChannelsOnDeviceAndTransport) {
  const uint32_t box = kel::test::ip(10, 0, 0, 9);
  kel::test::ManualRig transport_rig;
  transport_rig.sockets->interfaces = {{kel::test::ip(10, 0, 0, 2), kel::test::ip(255, 255, 255, 0), 3}};
  auto owned = transport_rig.make();
  UdpStageboxTransport* t = owned.get();
  CapturedLog log;
  StageboxDeviceCollaborators c;
  c.log = &log.log();
  // No host is set on this device, so each check_geometry below applies the geometry at once. The
  // pointer t stays usable because the device now owns the transport.
  StageboxDevice device(0, StageboxObjectIds::for_slot(0), std::move(owned), std::move(c));
  ASSERT_TRUE(t->start(48000, 256));

  const StageboxRateEntry rates[] = {{48000, 68, 68}, {96000, 66, 66}};
  StageboxStatusContent status;
  status.data_port = 6138;
  status.inputs = 68;
  status.outputs = 68;
  status.model = "XYZ-68";
  status.rates = rates;
  status.rate_count = 2;
  transport_rig.sockets->deliver(kel::test::status_bytes(status), box);
  // The order is needed: the turn takes the status from the socket into the transport's geometry,
  // and only then can the device check it.
  t->receiver().turn(false);
  device.check_geometry(t->geometry(), t->geometry_generation());
  EXPECT_EQ(device.inputs(), 64u);
  EXPECT_EQ(device.outputs(), 64u);
  EXPECT_EQ(t->settings().input_channels, device.inputs());
  EXPECT_EQ(t->sender().ring().channels(), device.outputs());
  EXPECT_EQ(t->playout().channels(), 64);

  // The box switches to 96 kHz (66 channels there): both stay at the cap.
  t->set_claim(true);
  t->receiver().turn(false);
  const uint16_t kFrames = 16;
  uint32_t sequence = 1;
  // One block is 68 channels cut into slices of at most 16: they start at 0, 16, 32 and 48, and
  // the last starts at 64 with 4 channels. The five datagrams share one sequence number, which
  // moves on only after the whole block.
  auto deliver_block = [&](float time) {
    for (uint16_t first = 0; first < 68; first += 16) {
      const uint16_t width = first + 16 <= 68 ? 16 : uint16_t(68 - first);
      transport_rig.sockets->deliver(
          kel::test::audio_bytes(sequence, width, kFrames, 96000, float(first) * 0.01f + time, first, 68), box);
    }
    ++sequence;
  };
  // A single block at 96000 Hz is enough for the transport to take the new rate, which the device
  // then follows through the same check.
  deliver_block(0.0f);
  t->receiver().turn(false);
  device.check_geometry(t->geometry(), t->geometry_generation());
  EXPECT_EQ(device.rate(), 96000u);
  EXPECT_EQ(device.inputs(), 64u);
  EXPECT_EQ(t->settings().input_channels, device.inputs());
  EXPECT_EQ(t->sender().ring().channels(), device.outputs());

  // 100 blocks of 16 frames are 1600 frames, more than the 256 the read below needs. The time term
  // grows with each block, so samples differ over time as well as between channels.
  for (int i = 0; i < 100; ++i) deliver_block(float(i) * 0.016f);
  for (int i = 0; i < 30; ++i) {
    t->receiver().turn(false);
    transport_rig.clock->advance_ms(1);
  }
  EXPECT_EQ(t->receiver().mismatch_rejects(), 0u);
  EXPECT_GE(t->playout().fill_frames(), 256u);
  // Starts at -9, far from the delivered samples, so that frames or channels left unwritten show
  // up in the comparison.
  std::vector<float> out(256 * 64, -9.0f);
  ASSERT_EQ(device.transport()->read_frames(out.data(), 256, device.inputs()), 256u);
  // Subtracting channel 0 of the same frame removes the time term, so the test need not know at
  // which frame playout began. Channel 17, from the second slice, must be 0.17 above channel 0; a
  // wrong slice offset or a stride other than 64 would break this.
  for (size_t f = 0; f < 256; ++f)
    for (size_t ch = 1; ch < 64; ++ch)
      ASSERT_NEAR(out[f * 64 + ch] - out[f * 64], float(ch) * 0.01f, 1e-4f) << f << "/" << ch;
}

// ---- The DAW's rate request ----

TEST(StageboxRateSwitchConcurrent, DawRateIsAskedOfTheBoxAndTheDeviceKeepsItsRate) {
  // The manual wait holds the resends back, so exactly one request is counted. The call succeeds
  // while the device stays at 48000 Hz, because the rate changes only when the box announces it.
  GeometryRig rig(true, RateWait::kManual);
  EXPECT_EQ(rig.device->apply_sample_rate(96000, true), 0);
  EXPECT_EQ(rig.transport->count("request_sample_rate 96000"), 1u);
  EXPECT_TRUE(rig.log.has("StageboxDevice: DAW просит 96000 Hz, отправлено коробке"));
  EXPECT_EQ(rig.device->rate(), 48000u);
  EXPECT_EQ(rig.device->nominal_rate(), 48000.0);
}

// Covers the ways to be refused: a rate the device does not offer, a rate missing from the mask of
// the box, a transport that declines, and no transport at all. With the mask, the request does not
// even reach the transport.
TEST(StageboxGeometryChange, DawRateTheBoxCannotTakeIsRefused) {
  const OSStatus bad = kAudioDeviceUnsupportedFormatError;
  {
    GeometryRig rig(true, RateWait::kManual);
    EXPECT_EQ(rig.device->apply_sample_rate(44100, true), bad);
    EXPECT_EQ(rig.device->apply_sample_rate(192000, true), bad);
    StageboxGeometry g = geometry(48000, 18, 14, "UltraLiteMk3");
    g.rate_mask = 0x02;  // 48000 only
    rig.device->apply_geometry(g, false);
    EXPECT_EQ(rig.device->apply_sample_rate(96000, true), bad);
    EXPECT_EQ(rig.transport->count("request_sample_rate 96000"), 0u);
  }
  {
    GeometryRig rig(true, RateWait::kManual);
    rig.transport->accept_rate.store(false);
    EXPECT_EQ(rig.device->apply_sample_rate(96000, true), bad);
    // The log line claims that the request went to the box, so it must not appear when the
    // transport declined.
    EXPECT_FALSE(rig.log.has("StageboxDevice: DAW просит 96000 Hz, отправлено коробке"));
  }
  {
    GeometryRig rig(true, RateWait::kManual, false);
    EXPECT_EQ(rig.device->request_box_rate(96000), bad) << "no transport to ask";
  }
}

// The wait goes in steps of half a second. Twelve steps make the 6 s; the first eleven end in a
// resend and the twelfth in the failure, which gives 1 + 11 = 12 requests.
TEST(StageboxRateSwitchConcurrent, BoxThatNeverSwitchesGetsElevenResendsThenOneFailureAndOneNotification) {
  GeometryRig rig;
  ASSERT_EQ(rig.device->request_box_rate(96000), 0);
  // The notification is the signal that the wait is over. The failure count is read right after
  // it, so the device must raise the count before it notifies.
  ASSERT_TRUE(eventually([&] { return rig.host.notes().size() >= 1; }));
  EXPECT_EQ(rig.device->rate_switch_failures(), 1u);
  EXPECT_EQ(rig.transport->count("request_sample_rate 96000"), 12u) << "the request and eleven re-sends";
  const auto notes = rig.host.notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].object, 10u);
  ASSERT_EQ(notes[0].addresses.size(), 1u);
  EXPECT_TRUE(same(notes[0].addresses[0], addr("nsrt", "glob", 0)));
  EXPECT_EQ(rig.steady_ns.load(), 1'000'000'000u + 6'000'000'000u) << "the wait lasted exactly its 6 s";
}

// The fake clock does not move here, so the announcement alone must end the wait: no resend
// follows and no failure is counted.
TEST(StageboxRateSwitchConcurrent, BoxAnnouncingAnotherRateEndsTheWaitAtOnce) {
  GeometryRig rig(true, RateWait::kManual);
  ASSERT_EQ(rig.device->request_box_rate(96000), 0);
  ASSERT_TRUE(rig.manual_wait.waits_reach(1));
  rig.device->check_geometry(box_at_96k(), 1);
  ASSERT_TRUE(rig.manual_wait.cancellations_reach(1));
  EXPECT_EQ(rig.device->rate_switch_failures(), 0u);
  EXPECT_EQ(rig.transport->count("request_sample_rate 96000"), 1u);
}

TEST(StageboxRateSwitchConcurrent, TransportGeometryAtTheAskedRateEndsTheWait) {
  GeometryRig rig(true, RateWait::kManual);
  ASSERT_EQ(rig.device->request_box_rate(96000), 0);
  ASSERT_TRUE(rig.manual_wait.waits_reach(1));
  rig.manual_wait.advance(500'000'000);  // one step: a re-send
  ASSERT_TRUE(rig.manual_wait.waits_reach(2));
  // No geometry is checked and no time passes after this. The wait ends because its cancel
  // condition looks at the transport's own geometry.
  rig.transport->geometry_rate.store(96000);
  ASSERT_TRUE(rig.manual_wait.cancellations_reach(1));
  EXPECT_EQ(rig.transport->count("request_sample_rate 96000"), 2u);
  EXPECT_EQ(rig.device->rate_switch_failures(), 0u);
}

TEST(StageboxRateSwitchConcurrent, NewDawRequestEndsThePreviousWait) {
  GeometryRig rig(true, RateWait::kManual);
  ASSERT_EQ(rig.device->request_box_rate(96000), 0);
  ASSERT_TRUE(rig.manual_wait.waits_reach(1));
  EXPECT_EQ(rig.device->apply_sample_rate(48000, false), 0) << "the nominal rate applies without asking the box";
  EXPECT_EQ(rig.device->request_box_rate(96000), 0);
  EXPECT_TRUE(rig.manual_wait.cancellations_reach(1));
  // The count of waits is a running total: the first wait and the one of the second request.
  EXPECT_TRUE(rig.manual_wait.waits_reach(2));
  EXPECT_EQ(rig.device->rate_switch_failures(), 0u);
}

// ---- Buffer size and rate application ----

TEST(StageboxGeometryChange, BufferSizeMustBeAPowerOfTwoUpTo2048) {
  // Sizes from 16 up to 128 in the table are sent as packets of the same size, while 256 and 2048
  // use packets of 64 frames. A refused size is stopped before the transport hears of it and
  // leaves the device at 256, so packet_frames in those rows is not compared.
  struct Case {
    uint32_t frames;
    OSStatus status;
    uint32_t packet_frames;
  };
  const OSStatus nope = kAudioHardwareIllegalOperationError;
  const std::vector<Case> cases = {{16, 0, 16},      {32, 0, 32},   {128, 0, 128},  {256, 0, 64},
                                   {2048, 0, 64},   {4096, nope, 0}, {8, nope, 0}, {100, nope, 0},
                                   {0, nope, 0},    {3000, nope, 0}};
  for (const Case& c : cases) {
    GeometryRig rig;
    EXPECT_EQ(rig.device->set_buffer_frames(c.frames, true), c.status) << c.frames;
    if (c.status == 0) {
      EXPECT_EQ(rig.device->buffer_frames(), c.frames);
      EXPECT_EQ(rig.transport->last_packet_frames.load(), c.packet_frames) << c.frames;
      EXPECT_EQ(rig.transport->last_host_buffer_frames.load(), c.frames);
      EXPECT_TRUE(rig.log.has("StageboxDevice: set_buffer_frames " + std::to_string(c.frames)));
    } else {
      EXPECT_EQ(rig.device->buffer_frames(), 256u) << c.frames;
      EXPECT_EQ(rig.transport->packet_frames_calls.load(), 0u);
    }
  }
}

// The host buffer is part of the reported latency, so a new size during IO has to be reported
// again, once.
TEST(StageboxGeometryChange, BufferSizeChangeDuringIoReportsTheHostLatencySegments) {
  GeometryRig rig;
  // Counts report lines for one buffer size. The search text includes the decimals, so 512 cannot
  // match a longer number that begins with the same digits.
  auto segment_lines = [&](uint32_t frames) {
    size_t n = 0;
    const std::string part = "\"id\":\"host_out_buffer\",\"frames\":" + std::to_string(frames) + ".000";
    for (const std::string& line : rig.log.lines())
      if (line.rfind("Stagebox#0 [LatencySeg] {", 0) == 0 && line.find(part) != std::string::npos) ++n;
    return n;
  };
  ASSERT_EQ(rig.device->set_buffer_frames(512, false), 0);
  EXPECT_EQ(segment_lines(512), 0u) << "no report while IO does not run";
  ASSERT_EQ(rig.device->start_client(1), 0);
  ASSERT_EQ(rig.device->set_buffer_frames(1024, false), 0);
  std::string all;
  for (const std::string& line : rig.log.lines()) all += line + "\n";
  EXPECT_EQ(segment_lines(1024), 1u) << all;
}

// The box already runs at 48000, so the rate call asks nothing of it and sets only the transport.
// The 18 inputs are the count stored for that rate.
TEST(StageboxGeometryChange, NominalRateAppliesWithTheStoredInputCountOfThatRate) {
  GeometryRig rig;
  StageboxGeometry g = box_at_96k();
  g.rate = 48000;
  rig.device->apply_geometry(g, false);
  // Drops the apply_geometry call, so that the exact comparison below sees only what the rate call
  // does.
  rig.transport->clear_calls();
  EXPECT_EQ(rig.device->apply_sample_rate(48000, false), 0);
  EXPECT_EQ(rig.device->inputs(), 18u);
  EXPECT_EQ(rig.transport->calls(), std::vector<std::string>{"set_sample_rate 48000"});
  EXPECT_TRUE(rig.log.has("StageboxDevice: apply_sample_rate 48000 Hz (in_ch=18)"));
}

}  // namespace
