// SHA-256 (FIPS 180-4) of a byte range, as lowercase hex: the checksums of
// the golden table, which hash decoded pixels rather than compressed files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string sha256_hex(const uint8_t* data, size_t size);
