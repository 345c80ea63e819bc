// Cipher service of "module.base". The library deciphers with Init(256, key,
// key length, 0, 0, 256), one Transform whose output is as long as its input,
// then Finish.
#pragma once

#include "ISmartUnknown.h"

struct ICipher : ISmartUnknown {
    // direction 0 deciphers, 1 enciphers
    virtual HRESULT Init(uint32_t blockBits, const char* key, uint32_t keyLength, uint32_t direction, uint32_t reserved,
                         uint32_t stateBits) = 0;
    virtual HRESULT Transform(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t* outputLength) = 0;
    virtual HRESULT Finish(uint32_t reserved, uint64_t* length) = 0;
};
ZV_DECLARE_IID(ICipher, CLSID_Cipher)
