// The stand-in cipher of "module.base": its object, the transform shared with
// the fixture tools, and its test control (documented in Cipher.cpp).
#pragma once

#include <cstdint>

#include "zvtypes.h"

namespace zvsdk {
// direction 1 enciphers, 0 deciphers; in and out may be the same buffer.
void CipherTransform(uint32_t direction, const char* key, uint32_t keyLength, const uint8_t* in, uint8_t* out,
                     uint64_t length);
}  // namespace zvsdk

// Makes the cipher object for CLSID_Cipher.
HRESULT CreateCipherObject(const GUID* classId, void** out);

extern "C" long zvsdk_cipher_control(const char* key, long value);
