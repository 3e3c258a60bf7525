/*
 * Fixes the memory layouts and numeric codes that both sides of the driver table must agree on. A
 * property request names an object by ID and a property by address; the data is then read or
 * written as a plain number, a CF reference or one of the structs below, and the outcome is an
 * OSStatus. Many codes are four characters packed by four_cc, so they can be turned back into text
 * for a log. Field order, field width and code values are all part of the contract, and the static
 * assertions pin some of the sizes.
 */
#pragma once
// The audio-server plug-in interface types, as the plug-in and its host use them. On macOS this
// header is replaced by the system's CoreAudio headers; the names match so the code does not change.
#include <cstdint>
#include <sys/types.h>

#include "platform/cf/cf_types.h"
#include "platform/coreaudio/four_cc.h"

using OSStatus = int32_t;
using Boolean = uint8_t;
using UInt8 = uint8_t;
using UInt32 = uint32_t;
using SInt32 = int32_t;
using UInt64 = uint64_t;
using SInt64 = int64_t;
using Float32 = float;
using Float64 = double;
using AudioObjectID = uint32_t;
using AudioObjectPropertySelector = uint32_t;
using AudioObjectPropertyScope = uint32_t;
using AudioObjectPropertyElement = uint32_t;
using AudioFormatID = uint32_t;
using AudioFormatFlags = uint32_t;
using HRESULT = int32_t;
using ULONG = uint32_t;
using LPVOID = void*;
using REFIID = CFUUIDBytes;

// Names one property of an object: the selector says which property, the scope which side of the
// object, and the element which channel, with 0 for the object as a whole. All three take part in
// a match, so the same selector can have separate values for input and output.
struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

// An inclusive range. A single fixed value, such as one supported sample rate, is written with
// both ends equal.
struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
};

// For interleaved linear PCM the counts depend on each other: bytes per frame is channels times
// bytes per sample, and a packet is one frame. Stereo 32-bit float has 32 bits per channel, 2
// channels, 2 * 4 = 8 bytes per frame, 1 frame per packet and so 8 bytes per packet. Change one
// and the others must follow.
struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};

// One entry of a list of available formats: the format together with the sample rates it can run
// at.
struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
};

// One block of samples. mNumberChannels is the number of channels interleaved in mData, and
// mDataByteSize counts bytes, not frames.
struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
};

// A variable-length struct: mBuffers is declared with one element but mNumberBuffers of them
// follow in memory. With 64-bit pointers the space for n buffers is 8 + 16 * n bytes, so two
// buffers need 40, and sizeof alone is right only for one.
struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
};

// Its fields add up to 24 bytes with no padding, which keeps the flags that follow it in
// AudioTimeStamp at their expected offset.
struct SMPTETime {
  int16_t mSubframes;
  int16_t mSubframeDivisor;
  UInt32 mCounter;
  UInt32 mType;
  UInt32 mFlags;
  int16_t mHours;
  int16_t mMinutes;
  int16_t mSeconds;
  int16_t mFrames;
};

// One moment expressed on several clocks at once. mFlags tells which of the fields hold a valid
// value, so a reader must check it before using one. The size is 4 * 8 + 24 + 2 * 4 = 64 bytes.
struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  UInt32 mFlags;
  UInt32 mReserved;
};

static_assert(sizeof(AudioValueRange) == 16);
// One 8-byte rate and eight 4-byte fields: 8 + 32 = 40.
static_assert(sizeof(AudioStreamBasicDescription) == 40);
// The 40-byte format followed by the 16-byte range.
static_assert(sizeof(AudioStreamRangedDescription) == 56);
// 4 bytes of count, 4 of padding to align the pointer inside AudioBuffer, then one 16-byte buffer.
// This holds only where pointers are 8 bytes, so a 32-bit build stops here.
static_assert(sizeof(AudioBufferList) == 24);

// Object IDs, scopes and elements.
constexpr AudioObjectID kAudioObjectUnknown = 0;
// The plug-in object has this fixed ID, so the host can address it before it knows any other
// object; devices, streams and controls need IDs other than 0 and 1.
constexpr AudioObjectID kAudioObjectPlugInObject = 1;
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = kel::platform::four_cc("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = kel::platform::four_cc("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = kel::platform::four_cc("outp");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
// Matches any element in a change notice or a lookup; it is not the number of a real channel.
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu;

// Status codes.
constexpr OSStatus kAudioHardwareNoError = 0;
// four_cc gives an unsigned value, hence the cast to the signed status type. ASCII characters keep
// the top bit clear, so these errors are positive: "stop" becomes 0x73746F70. Test for failure
// with a comparison against 0, not with a check for negative values.
constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(kel::platform::four_cc("stop"));
constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(kel::platform::four_cc("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(kel::platform::four_cc("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(kel::platform::four_cc("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(kel::platform::four_cc("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(kel::platform::four_cc("!obj"));
constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(kel::platform::four_cc("!dev"));
constexpr OSStatus kAudioHardwareBadStreamError = OSStatus(kel::platform::four_cc("!str"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(kel::platform::four_cc("unop"));
constexpr OSStatus kAudioDeviceUnsupportedFormatError = OSStatus(kel::platform::four_cc("!dat"));
constexpr OSStatus kAudioDevicePermissionsError = OSStatus(kel::platform::four_cc("!hog"));
// Above the largest int32_t, so the cast yields the negative value -2147483644, unlike the
// four-character errors.
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80000004u);
constexpr HRESULT S_OK = 0;

// Classes.
constexpr uint32_t kAudioObjectClassID = kel::platform::four_cc("aobj");
constexpr uint32_t kAudioPlugInClassID = kel::platform::four_cc("aplg");
constexpr uint32_t kAudioDeviceClassID = kel::platform::four_cc("adev");
constexpr uint32_t kAudioStreamClassID = kel::platform::four_cc("astr");
constexpr uint32_t kAudioLevelControlClassID = kel::platform::four_cc("levl");
// A volume control is a kind of level control, so it reports this as its class and the level class
// as its base class.
constexpr uint32_t kAudioVolumeControlClassID = kel::platform::four_cc("vlme");
constexpr uint32_t kAudioBooleanControlClassID = kel::platform::four_cc("togl");
// Stands to the boolean control class as volume does to level.
constexpr uint32_t kAudioMuteControlClassID = kel::platform::four_cc("mute");

// Formats.
constexpr AudioFormatID kAudioFormatLinearPCM = kel::platform::four_cc("lpcm");
constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
// The flags are separate bits to be combined: packed float samples are 1 | 8 = 9.
constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
// The trailing space is part of the code, because four_cc accepts only literals of exactly four
// characters plus the terminator.
constexpr uint32_t kAudioDeviceTransportTypePCI = kel::platform::four_cc("pci ");
constexpr uint32_t kAudioDeviceClockAlgorithmRaw = kel::platform::four_cc("raww");
constexpr uint32_t kAudioStreamTerminalTypeMicrophone = kel::platform::four_cc("micr");
constexpr uint32_t kAudioStreamTerminalTypeSpeaker = kel::platform::four_cc("spkr");

// Property selectors.
constexpr uint32_t kAudioObjectPropertyBaseClass = kel::platform::four_cc("bcls");
constexpr uint32_t kAudioObjectPropertyClass = kel::platform::four_cc("clas");
constexpr uint32_t kAudioObjectPropertyOwner = kel::platform::four_cc("stdv");
constexpr uint32_t kAudioObjectPropertyName = kel::platform::four_cc("lnam");
constexpr uint32_t kAudioObjectPropertyManufacturer = kel::platform::four_cc("lmak");
constexpr uint32_t kAudioObjectPropertyElementName = kel::platform::four_cc("lchn");
constexpr uint32_t kAudioObjectPropertyOwnedObjects = kel::platform::four_cc("ownd");
constexpr uint32_t kAudioObjectPropertyControlList = kel::platform::four_cc("ctrl");
constexpr uint32_t kAudioPlugInPropertyDeviceList = kel::platform::four_cc("dev#");
// The UID to look up arrives as the qualifier of the property call, and the answer is an object
// ID.
constexpr uint32_t kAudioPlugInPropertyTranslateUIDToDevice = kel::platform::four_cc("uidd");
constexpr uint32_t kAudioPlugInPropertyResourceBundle = kel::platform::four_cc("rsrc");
constexpr uint32_t kAudioDevicePropertyDeviceUID = kel::platform::four_cc("uid ");
constexpr uint32_t kAudioDevicePropertyModelUID = kel::platform::four_cc("muid");
constexpr uint32_t kAudioDevicePropertyTransportType = kel::platform::four_cc("tran");
constexpr uint32_t kAudioDevicePropertyRelatedDevices = kel::platform::four_cc("akin");
constexpr uint32_t kAudioDevicePropertyClockDomain = kel::platform::four_cc("clkd");
constexpr uint32_t kAudioDevicePropertyClockAlgorithm = kel::platform::four_cc("clok");
constexpr uint32_t kAudioDevicePropertyClockIsStable = kel::platform::four_cc("cstb");
constexpr uint32_t kAudioDevicePropertyDeviceIsAlive = kel::platform::four_cc("livn");
constexpr uint32_t kAudioDevicePropertyDeviceIsRunning = kel::platform::four_cc("goin");
constexpr uint32_t kAudioDevicePropertyDeviceCanBeDefaultDevice = kel::platform::four_cc("dflt");
constexpr uint32_t kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = kel::platform::four_cc("sflt");
// Has the same value as kAudioStreamPropertyLatency, so the selector alone cannot tell the two
// apart. Code that handles them must first decide whether the object is a device or a stream, and
// one switch cannot have a case for both.
constexpr uint32_t kAudioDevicePropertyLatency = kel::platform::four_cc("ltnc");
constexpr uint32_t kAudioDevicePropertySafetyOffset = kel::platform::four_cc("saft");
constexpr uint32_t kAudioDevicePropertyIsHidden = kel::platform::four_cc("hidn");
constexpr uint32_t kAudioDevicePropertyNominalSampleRate = kel::platform::four_cc("nsrt");
constexpr uint32_t kAudioDevicePropertyAvailableNominalSampleRates = kel::platform::four_cc("nsr#");
constexpr uint32_t kAudioDevicePropertyBufferFrameSize = kel::platform::four_cc("fsiz");
constexpr uint32_t kAudioDevicePropertyBufferFrameSizeRange = kel::platform::four_cc("fsz#");
// The value is the process ID of the owner with exclusive access, or -1 when the device is free.
constexpr uint32_t kAudioDevicePropertyHogMode = kel::platform::four_cc("oink");
constexpr uint32_t kAudioDevicePropertyPreferredChannelsForStereo = kel::platform::four_cc("dch2");
// The number of frames between two successive zero time stamps, which ties it to what
// GetZeroTimeStamp reports.
constexpr uint32_t kAudioDevicePropertyZeroTimeStampPeriod = kel::platform::four_cc("ring");
constexpr uint32_t kAudioDevicePropertyStreams = kel::platform::four_cc("stm#");
// The data is an AudioBufferList, so its size varies with the number of streams.
constexpr uint32_t kAudioDevicePropertyStreamConfiguration = kel::platform::four_cc("slay");
constexpr uint32_t kAudioDevicePropertyIcon = kel::platform::four_cc("icon");
constexpr uint32_t kAudioDevicePropertyDiff = kel::platform::four_cc("diff");
constexpr uint32_t kAudioStreamPropertyIsActive = kel::platform::four_cc("sact");
constexpr uint32_t kAudioStreamPropertyDirection = kel::platform::four_cc("sdir");
constexpr uint32_t kAudioStreamPropertyTerminalType = kel::platform::four_cc("term");
constexpr uint32_t kAudioStreamPropertyStartingChannel = kel::platform::four_cc("schn");
constexpr uint32_t kAudioStreamPropertyLatency = kel::platform::four_cc("ltnc");
constexpr uint32_t kAudioStreamPropertyVirtualFormat = kel::platform::four_cc("sfmt");
constexpr uint32_t kAudioStreamPropertyPhysicalFormat = kel::platform::four_cc("pft ");
constexpr uint32_t kAudioStreamPropertyAvailableVirtualFormats = kel::platform::four_cc("sfma");
constexpr uint32_t kAudioStreamPropertyAvailablePhysicalFormats = kel::platform::four_cc("pfta");
constexpr uint32_t kAudioControlPropertyScope = kel::platform::four_cc("cscp");
constexpr uint32_t kAudioControlPropertyElement = kel::platform::four_cc("celm");
constexpr uint32_t kAudioLevelControlPropertyScalarValue = kel::platform::four_cc("lcsv");
constexpr uint32_t kAudioLevelControlPropertyDecibelValue = kel::platform::four_cc("lcdv");
constexpr uint32_t kAudioLevelControlPropertyDecibelRange = kel::platform::four_cc("lcdr");
// The conversion properties work in place: the caller's value goes in through the data buffer and
// the converted one comes back in the same buffer.
constexpr uint32_t kAudioLevelControlPropertyConvertScalarToDecibels = kel::platform::four_cc("lcsd");
constexpr uint32_t kAudioLevelControlPropertyConvertDecibelsToScalar = kel::platform::four_cc("lcds");
constexpr uint32_t kAudioBooleanControlPropertyValue = kel::platform::four_cc("bcvl");
