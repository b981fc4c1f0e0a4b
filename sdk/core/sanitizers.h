#pragma once

// Which sanitizer this translation unit is built with, whatever the compiler:
// GCC says so with __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, Clang only
// through __has_feature. Code that must behave differently under one (address
// space it reserves, time it allows) tests these two.
#if defined(__SANITIZE_ADDRESS__)
#define OVRA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OVRA_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define OVRA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OVRA_TSAN 1
#endif
#endif
