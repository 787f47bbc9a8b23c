// Compiled into every program of a sanitizer build (GATEWARDEN_SANITIZE).
//
// The sanitizers' allocators read the monotonic clock when they first fill a
// size class, to time their release of memory to the system.  Under
// faketime, clock_gettime() is libfaketime's, and its first call initialises
// libfaketime, whose failing dlsym() look-ups malloc() their error text; when
// that lands in the size class being filled, whose lock the outer malloc()
// holds, the program deadlocks.  Whether it does depends on what was
// allocated before (environment, paths, options).  With the release turned
// off the allocators never read the clock, and the tests need no release.
// Options given in ASAN_OPTIONS or TSAN_OPTIONS still take precedence.

extern "C" {

const char* __asan_default_options() {
  return "allocator_release_to_os_interval_ms=-1";
}

const char* __tsan_default_options() {
  return "allocator_release_to_os_interval_ms=-1";
}

}  // extern "C"
