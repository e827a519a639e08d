// The one switch for the vector fast paths. TARVEL_SSE2 is 1 where the
// compiler targets SSE2 (every x86-64 build) and the build has not turned the
// fast paths off (CMake option TARVEL_SIMD=OFF defines TARVEL_NO_SIMD), else
// 0; each fast path is compiled only under it, and its plain twin always.
// TARVEL_FAST_SCALAR follows the same switch for the fast paths that need no
// vector unit (the JPEG block decoder's 64-bit refill and its fast Huffman
// lookup): 1 unless the build turns the fast paths off, so that a plain
// build runs every twin as its product path.
#pragma once

#if !defined(TARVEL_NO_SIMD)
#define TARVEL_FAST_SCALAR 1
#else
#define TARVEL_FAST_SCALAR 0
#endif

#if !defined(TARVEL_NO_SIMD) && (defined(__SSE2__) || defined(_M_X64))
#include <emmintrin.h>
#define TARVEL_SSE2 1
#else
#define TARVEL_SSE2 0
#endif
