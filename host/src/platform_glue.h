// Every service the host takes from the OS stand-in goes through these
// functions (platform_glue.cpp is the only host file that calls the
// platform). File-system records (FSRef, FSSpec, HFSUniStr255) travel as
// untyped pointers to the plug-in's buffers.
#pragma once

#include <xkt/plugin_interface.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace xkt::host::glue {

// ---- Strings ----
// A new platform string (CFStringRef, owned by the caller) of the bytes in
// the CoreFoundation encoding; null when they do not convert.
void* createCFString(const char* bytes, size_t length, uint32_t encoding);
// One more reference to a platform string, and one fewer.
void retainCFString(void* string) noexcept;
void releaseCFString(void* string) noexcept;
// The bytes re-encoded; false when they do not convert.
bool transcode(const char* bytes, size_t length, uint32_t from, uint32_t to, std::string& out);

// ---- Files ----
// The FSRef of an existing item at an absolute path.
bool fsrefForPath(const std::string& path, void* fsref);
// The FSRef of the parent folder of the path and the path's last component
// as an HFSUniStr255 (whether or not the item exists); false when the parent
// does not exist or the path has no parent.
bool parentFsrefAndName(const std::string& path, void* parentFsref, void* hfsName);
// The absolute path of an FSRef, or of the item named name in the folder.
bool pathForFSRef(const void* fsref, std::string& path);
bool pathForParentAndName(const void* parentFsref, const void* hfsName, std::string& path);
// FSSpec for an existing item, or for a missing one in an existing folder.
bool fsspecForPath(const std::string& path, void* fsspec);
bool pathForFSSpec(const void* fsspec, std::string& path);

// ---- Run loop ----
// Runs the calling thread's run loop (the main one on the main thread): its
// queued work and due timers, then waits at most `seconds` for more
// (0: one pass, no waiting).
void runRunLoop(double seconds);

// ---- Autorelease pools ----
// A new autorelease pool of the calling thread (the innermost from now on),
// and its drain, which releases what was autoreleased into it. Pools are
// popped in the reverse order of their pushes.
void* pushAutoreleasePool();
void popAutoreleasePool(void* pool);

// ---- Windows ----
// The native window reference of a new host window (its "Handle"), and its
// release when the window object goes. 0 while the platform offers no
// windows.
intptr_t createNativeWindow(REALobjectStruct* window);
void releaseNativeWindow(intptr_t handle);

// ---- Exceptions ----
// A one-line description of an exception that escaped a plug-in function:
// a platform exception by name and reason, a C++ exception by what().
std::string describeException(std::exception_ptr e);

}  // namespace xkt::host::glue
