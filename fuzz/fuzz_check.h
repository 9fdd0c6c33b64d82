// What the harnesses share: a property that fails stops the run with a
// message, and libFuzzer keeps the input that made it fail.
#pragma once

#include <cstdio>
#include <cstdlib>

#define QIV_FUZZ_CHECK(condition)                                                        \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)
