// Carbon services: result codes, Gestalt, file references (FSRef/FSSpec),
// special folders, and time (UpTime and durations).
//
// Gestalt: one process-wide table from four-character codes to long values,
// kept in the platform library so every library of the process shares it.
// On this LP64 port a value is a long, wide enough to hold a pointer.
// Thread-safe. Preset selectors: 'sysv' (0xMMmb BCD-style, from the setting
// XKT_SYSTEM_VERSION "major.minor.bugfix", default 10.6.8), 'sys1', 'sys2',
// 'sys3' (its parts).
//
// FSRef (80 opaque bytes) encoding: a magic word, the device and inode of
// the item, whether it is a folder, and the id of its absolute path in a
// process-wide table of interned paths (symbolic links resolved). An FSRef is
// valid within the process that made it; FSRefMakePath answers fnfErr when
// the item at that path is no longer the same file (device and inode differ)
// or is gone. Equal items give byte-identical FSRefs.
//
// Node ids (FSCatalogInfo.nodeID, FSSpec.parID): 2 for the root folder of a
// volume ("/" or a mount point), 1 for the parent of a volume root, and for
// other items their inode folded to 32 bits (kept clear of 0, 1 and 2),
// stable for the item. Volume reference numbers are negative, one per
// device, numbered in order of first use (-100, -101, ...).
//
// FSSpec names and HFSUniStr255 names use the Carbon convention: a ':' in a
// POSIX name appears as '/' and the other way round. FSSpec names are UTF-8
// Pascal strings (Str63); a name longer than 63 bytes is shortened to a
// prefix plus "#<node id in hex>", which FSpMakeFSRef resolves again.
//
// Special folders (FSFindFolder): 'fram' (frameworks) is the setting
// XKT_FRAMEWORKS_DIR when set, otherwise the build's Frameworks folder when
// it exists, otherwise the installed one; 'temp' is $TMPDIR or /tmp; 'pref'
// is $XDG_CONFIG_HOME or ~/.config. The same folder answers for every domain.
//
// Time: AbsoluteTime counts nanoseconds of the monotonic clock (so
// AbsoluteToNanoseconds is the identity). UnsignedWide has the host's byte
// order (lo first on little-endian), bit-compatible with a UInt64.
//
// ExitToShell flushes every stdio stream and ends the process at once with
// status 0 (std::_Exit): static destructors and atexit handlers do not run,
// since other threads of the application may still be using them.
//
// Name mapping: the Carbon C names are kept as they are (C linkage).
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFURL.h>

#include <cstdint>

typedef SInt32 OSStatus;
typedef SInt16 OSErr;
typedef UInt32 FourCharCode;
typedef FourCharCode OSType;
typedef FourCharCode ResType;
typedef unsigned long UniCharCount;
typedef unsigned long ItemCount;
typedef UInt32 TextEncoding;
typedef unsigned char Str255[256];
typedef unsigned char Str63[64];
typedef unsigned char Str31[32];
typedef unsigned char* StringPtr;
typedef const unsigned char* ConstStringPtr;
typedef const unsigned char* ConstStr255Param;
typedef const unsigned char* ConstStr63Param;
typedef SInt16 FSVolumeRefNum;

enum : OSErr {
  noErr = 0,
  nsvErr = -35,        // no such volume
  ioErr = -36,
  bdNamErr = -37,      // bad name
  fnfErr = -43,        // file not found
  dupFNErr = -48,      // already exists
  paramErr = -50,
  permErr = -54,
  memFullErr = -108,
  dirNFErr = -120,     // folder not found, or not a folder
  diffVolErr = -1303,  // items on different volumes
  errFSBadFSRef = -1401,
  errFSBadBuffer = -1403,
  errFSRefsDifferent = -1420,
  gestaltUnknownErr = -5550,
  gestaltUndefSelectorErr = -5551,
  gestaltDupSelectorErr = -5552,
};

// A four-character code from a string literal: XKTFourCharCode("fram").
constexpr OSType XKTFourCharCode(const char (&s)[5]) {
  return (static_cast<OSType>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<OSType>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<OSType>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<OSType>(static_cast<unsigned char>(s[3]));
}

// ---- Gestalt -------------------------------------------------------------

enum : OSType {
  gestaltSystemVersion = 0x73797376,       // 'sysv'
  gestaltSystemVersionMajor = 0x73797331,  // 'sys1'
  gestaltSystemVersionMinor = 0x73797332,  // 'sys2'
  gestaltSystemVersionBugFix = 0x73797333, // 'sys3'
};

extern "C" {
// gestaltUndefSelectorErr when the selector has no value; paramErr for a
// NULL response.
XKT_EXPORT OSErr Gestalt(OSType selector, long* response);
// Sets the value, whether or not the selector had one.
XKT_EXPORT OSErr SetGestaltValue(OSType selector, long value);
// gestaltDupSelectorErr when the selector already has a value.
XKT_EXPORT OSErr NewGestaltValue(OSType selector, long value);
// gestaltUndefSelectorErr when the selector has no value.
XKT_EXPORT OSErr ReplaceGestaltValue(OSType selector, long value);
XKT_EXPORT OSErr DeleteGestaltValue(OSType selector);
}

// ---- Files ---------------------------------------------------------------

struct FSRef {
  UInt8 hidden[80];
};
static_assert(sizeof(FSRef) == 80, "FSRef is 80 opaque bytes");
typedef FSRef* FSRefPtr;

#pragma pack(push, 2)
struct FSSpec {
  FSVolumeRefNum vRefNum;
  SInt32 parID;
  Str63 name;
};
struct UTCDateTime {
  UInt16 highSeconds;  // seconds since 1904-01-01 00:00:00 UTC: bits 32...47
  UInt32 lowSeconds;   // bits 0...31
  UInt16 fraction;     // 1/65536 seconds
};
#pragma pack(pop)
static_assert(sizeof(FSSpec) == 70, "FSSpec keeps the packed layout");
static_assert(sizeof(UTCDateTime) == 8, "UTCDateTime keeps the packed layout");
typedef FSSpec* FSSpecPtr;

struct HFSUniStr255 {
  UInt16 length;
  UniChar unicode[255];
};
static_assert(sizeof(HFSUniStr255) == 512, "HFSUniStr255 is 512 bytes");

typedef UInt32 FSCatalogInfoBitmap;
enum : FSCatalogInfoBitmap {
  kFSCatInfoNone = 0x00000000,
  kFSCatInfoTextEncoding = 0x00000001,
  kFSCatInfoNodeFlags = 0x00000002,
  kFSCatInfoVolume = 0x00000004,
  kFSCatInfoParentDirID = 0x00000008,
  kFSCatInfoNodeID = 0x00000010,
  kFSCatInfoCreateDate = 0x00000020,
  kFSCatInfoContentMod = 0x00000040,
  kFSCatInfoAttrMod = 0x00000080,
  kFSCatInfoAccessDate = 0x00000100,
  kFSCatInfoBackupDate = 0x00000200,
  kFSCatInfoPermissions = 0x00000400,
  kFSCatInfoFinderInfo = 0x00000800,
  kFSCatInfoFinderXInfo = 0x00001000,
  kFSCatInfoValence = 0x00002000,
  kFSCatInfoDataSizes = 0x00004000,
  kFSCatInfoRsrcSizes = 0x00008000,
  kFSCatInfoSharingFlags = 0x00010000,
  kFSCatInfoUserPrivs = 0x00020000,
  kFSCatInfoGettableInfo = 0x0003FFFF,
};

enum : UInt16 {
  kFSNodeLockedMask = 0x0001,
  kFSNodeIsDirectoryMask = 0x0010,
};

struct FSPermissionInfo {
  UInt32 userID;
  UInt32 groupID;
  UInt8 reserved1;
  UInt8 userAccess;
  UInt16 mode;  // POSIX mode bits (type and permissions)
  UInt32 reserved2;
};
static_assert(sizeof(FSPermissionInfo) == 16, "FSPermissionInfo is 16 bytes");

struct FSCatalogInfo {
  UInt16 nodeFlags;
  FSVolumeRefNum volume;
  UInt32 parentDirID;
  UInt32 nodeID;
  UInt8 sharingFlags;
  UInt8 userPrivileges;
  UInt8 reserved1;
  UInt8 reserved2;
  UTCDateTime createDate;     // the inode change time (Linux keeps no birth time here)
  UTCDateTime contentModDate;
  UTCDateTime attributeModDate;
  UTCDateTime accessDate;
  UTCDateTime backupDate;     // always zero
  UInt32 permissions[4];      // an FSPermissionInfo
  UInt8 finderInfo[16];       // always zero
  UInt8 extFinderInfo[16];    // always zero
  UInt64 dataLogicalSize;
  UInt64 dataPhysicalSize;
  UInt64 rsrcLogicalSize;     // always zero
  UInt64 rsrcPhysicalSize;    // always zero
  UInt32 valence;             // entries of a folder
  TextEncoding textEncodingHint;
};

enum : TextEncoding {
  kTextEncodingUnknown = 0xFFFF,
  kTextEncodingMacRoman = 0,
  kTextEncodingUnicodeDefault = 0x0100,
};

// Folder domains and types for FSFindFolder.
enum : SInt16 {
  kOnSystemDisk = -32768,
  kOnAppropriateDisk = -32767,
  kSystemDomain = -32766,
  kLocalDomain = -32765,
  kNetworkDomain = -32764,
  kUserDomain = -32763,
  kClassicDomain = -32762,
};
enum : OSType {
  kFrameworksFolderType = 0x6672616D,    // 'fram'
  kTemporaryFolderType = 0x74656D70,     // 'temp'
  kPreferencesFolderType = 0x70726566,   // 'pref'
};
enum : Boolean {
  kDontCreateFolder = 0,
  kCreateFolder = 1,
};

extern "C" {

// The FSRef of an existing file or folder named by a UTF-8 POSIX path
// (relative paths against the current directory); fnfErr when nothing is
// there. isDirectory may be NULL.
XKT_EXPORT OSStatus FSPathMakeRef(const UInt8* path, FSRef* ref, Boolean* isDirectory);
// The absolute UTF-8 path (NUL-terminated) into path; errFSBadFSRef for an
// FSRef this process did not make, fnfErr when the item is gone, paramErr /
// errFSBadBuffer when maxPathSize is too small.
XKT_EXPORT OSStatus FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize);
// Any of catalogInfo, outName, fsSpec, parentRef may be NULL. The parent of
// a volume root is not a folder: parentRef receives zeros and parentDirID 1.
XKT_EXPORT OSErr FSGetCatalogInfo(const FSRef* ref, FSCatalogInfoBitmap whichInfo,
                                  FSCatalogInfo* catalogInfo, HFSUniStr255* outName,
                                  FSSpec* fsSpec, FSRef* parentRef);
// The item called name (UTF-16, Carbon convention) in the folder parentRef;
// fnfErr when it does not exist, dirNFErr when parentRef is no folder.
XKT_EXPORT OSErr FSMakeFSRefUnicode(const FSRef* parentRef, UniCharCount nameLength,
                                    const UniChar* name, TextEncoding textEncodingHint,
                                    FSRef* newRef);
// nsvErr / dirNFErr when the volume or parent folder is unknown to this
// process, fnfErr when the item does not exist.
XKT_EXPORT OSErr FSpMakeFSRef(const FSSpec* source, FSRef* newRef);
// noErr when both name the same item, diffVolErr when they lie on different
// volumes, errFSRefsDifferent otherwise.
XKT_EXPORT OSErr FSCompareFSRefs(const FSRef* ref1, const FSRef* ref2);
// See above; fnfErr for unknown folder types, or when the folder is missing
// and createFolder is false.
XKT_EXPORT OSErr FSFindFolder(SInt16 vRefNum, OSType folderType, Boolean createFolder,
                              FSRef* foundRef);

}  // extern "C"

// ---- Time ----------------------------------------------------------------

struct UnsignedWide {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  UInt32 lo;
  UInt32 hi;
#else
  UInt32 hi;
  UInt32 lo;
#endif
};
static_assert(sizeof(UnsignedWide) == 8, "UnsignedWide is 64 bits");
typedef UnsignedWide AbsoluteTime;
typedef UnsignedWide Nanoseconds;
// Positive: milliseconds; negative: microseconds.
typedef SInt32 Duration;
enum : Duration {
  kDurationImmediate = 0,
  kDurationForever = 0x7FFFFFFF,
  kDurationMillisecond = 1,
  kDurationMicrosecond = -1,
};

inline UInt64 XKTUnsignedWideToUInt64(UnsignedWide w) {
  return (static_cast<UInt64>(w.hi) << 32) | w.lo;
}
inline UnsignedWide XKTUInt64ToUnsignedWide(UInt64 v) {
  UnsignedWide w;
  w.hi = static_cast<UInt32>(v >> 32);
  w.lo = static_cast<UInt32>(v);
  return w;
}

extern "C" {

// Nanoseconds of the monotonic clock.
XKT_EXPORT AbsoluteTime UpTime(void);
XKT_EXPORT Nanoseconds AbsoluteToNanoseconds(AbsoluteTime absoluteTime);
XKT_EXPORT AbsoluteTime NanosecondsToAbsolute(Nanoseconds nanoseconds);
XKT_EXPORT AbsoluteTime DurationToAbsolute(Duration duration);
// The duration in milliseconds when it fits, else in (negative)
// microseconds, saturating at kDurationForever.
XKT_EXPORT Duration AbsoluteToDuration(AbsoluteTime absoluteTime);
XKT_EXPORT AbsoluteTime AddAbsoluteToAbsolute(AbsoluteTime a, AbsoluteTime b);
// a - b, zero when b is later.
XKT_EXPORT AbsoluteTime SubAbsoluteFromAbsolute(AbsoluteTime a, AbsoluteTime b);
XKT_EXPORT AbsoluteTime AddDurationToAbsolute(Duration duration, AbsoluteTime absoluteTime);
// As AbsoluteToDuration of (left - right); kDurationImmediate when right is
// not earlier.
XKT_EXPORT Duration AbsoluteDeltaToDuration(AbsoluteTime left, AbsoluteTime right);
// Blocks the calling thread until the monotonic clock reaches *expirationTime.
XKT_EXPORT OSStatus MPDelayUntil(AbsoluteTime* expirationTime);
// Microseconds of the monotonic clock.
XKT_EXPORT void Microseconds(UnsignedWide* microTickCount);
// Ticks (1/60 second) of the monotonic clock.
XKT_EXPORT UInt32 TickCount(void);
// See above.
[[noreturn]] XKT_EXPORT void ExitToShell(void);

}  // extern "C"

#include <Carbon/CarbonEvents.h>
