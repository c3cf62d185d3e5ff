// Clang's thread-safety attributes: the locking rules stated in code, checked
// by `-Wthread-safety`, the lock orders (ACQUIRED_BEFORE, ACQUIRED_AFTER) by
// `-Wthread-safety-beta`; clang builds turn both into errors. Other compilers
// see nothing.
#pragma once

#if defined(__clang__)
#define VEMO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEMO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VEMO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VEMO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VEMO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VEMO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VEMO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VEMO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VEMO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VEMO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VEMO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VEMO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VEMO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VEMO_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VEMO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VEMO_THREAD_ANNOTATION(no_thread_safety_analysis)
