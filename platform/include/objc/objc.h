// The object runtime's basic types: objects, classes, selectors, BOOL.
//
// Objects are C++ objects derived from NSObject. Sending a message is an
// ordinary C++ member call (virtual where a subclass overrides); the runtime
// keeps, beside the C++ classes, a class object per class with its name, its
// superclass and a selector table, so that objects can be asked for their
// class by name, whether they respond to a selector, and be sent a message
// chosen at run time (see objc/runtime.h).
#pragma once

#include <cstddef>
#include <cstdint>

#define XKT_EXPORT __attribute__((visibility("default")))

typedef signed char BOOL;
#define YES ((BOOL)1)
#define NO ((BOOL)0)
#ifndef nil
#define nil nullptr
#endif

class NSObject;
typedef NSObject* id;

struct objc_selector;
typedef const struct objc_selector* SEL;

struct objc_class;
typedef struct objc_class* Class;

struct objc_ivar;
typedef struct objc_ivar* Ivar;

// An untyped method implementation. Cast it to R(*)(id, SEL, Args...) to call.
typedef void (*IMP)(void);

typedef long NSInteger;
typedef unsigned long NSUInteger;
typedef uint16_t unichar;

#define NSIntegerMax __LONG_MAX__
#define NSUIntegerMax (__LONG_MAX__ * 2UL + 1UL)
// The not-found index keeps the 32-bit range of the original platform, so
// that it survives the plug-in interface's UInt32 results unchanged.
static constexpr NSUInteger NSNotFound = 0x7fffffffUL;
