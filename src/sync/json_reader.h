// RapidJSON's event reader, included from this one place. Its internal stack
// (1.1.0) adds to a null pointer before its first allocation, which clang's
// UBSan reports on every parse; that one check is switched off for RapidJSON's
// own functions only.
#pragma once

#ifdef __clang__
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#ifdef __clang__
#pragma clang attribute pop
#endif
