// How a fuzz target reports a broken invariant: a message naming it, then
// a trap that libFuzzer records as a crash with the input that caused it.
#pragma once

#include <cstdio>

namespace fuzz {

// Each target defines this once: "cron", "duration", ...
extern const char* const kTarget;

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "%s invariant violated: %s\n", kTarget, what);
  __builtin_trap();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

}  // namespace fuzz
