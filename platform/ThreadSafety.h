/*
 * Wraps Clang's thread-safety attributes in macros, so that mutexes, guarded fields and locking
 * functions can be annotated. Under Clang the analysis then checks at compile time that guarded
 * data is used only while its capability is held; under other compilers every macro expands to
 * nothing.
 */
#pragma once

// Clang's thread-safety analysis; empty under other compilers.
#if defined(__clang__)
#define LW_TSA(x) __attribute__((x))
#else
#define LW_TSA(x)
#endif

#define CAPABILITY(x) LW_TSA(capability(x))
#define SCOPED_CAPABILITY LW_TSA(scoped_lockable)
#define GUARDED_BY(x) LW_TSA(guarded_by(x))
// Unlike GUARDED_BY, this guards the data a pointer points to, not the pointer itself.
#define PT_GUARDED_BY(x) LW_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) LW_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) LW_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) LW_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) LW_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LW_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LW_TSA(try_acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) LW_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) LW_TSA(release_shared_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) LW_TSA(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) LW_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) LW_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS LW_TSA(no_thread_safety_analysis)
