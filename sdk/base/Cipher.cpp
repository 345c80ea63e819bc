// Stand-in cipher object of "module.base" (CLSID_Cipher, ICipher): a keyed,
// length-preserving byte transform with an encipher direction, so that tools
// and tests can write enciphered fixtures. It makes no security claim: it
// only keeps a list file from being read or edited as plain text.
//
// Init(bits, key, keyLength, direction, 0, bits): the two bit counts are
// accepted and not used; direction 0 deciphers (what the library asks), 1
// enciphers. Every Transform starts afresh from the key:
//   s = FNV-1a-64 of the key bytes (offset 0xcbf29ce484222325, prime 0x100000001b3)
//   for each byte: s = s * 6364136223846793005 + 1442695040888963407 (mod 2^64)
//                  k = s >> 56
//                  encipher: out = in + k, decipher: out = in - k (mod 256)
// Transform writes exactly inputLength bytes and reports that length; input
// and output may be the same buffer. Finish sets its length to 0.
//
// Test control: zvsdk_cipher_control(key, value)
//   "init_fails"       1: Init answers a failure code
//   "transform_fails"  1: Transform answers a failure code
//   "short_output"     1: Transform reports one byte less than its input
//   "transform_calls"  Transform calls so far (read only)
//   "reset"            clears the knobs and the count
#include <atomic>
#include <string>

#include "IBaseModule.h"
#include "base/Cipher.h"
#include "common/SdkCommon.h"

namespace {

std::atomic<bool> g_initFails{false};
std::atomic<bool> g_transformFails{false};
std::atomic<bool> g_shortOutput{false};
std::atomic<long> g_transformCalls{0};

}  // namespace

void zvsdk::CipherTransform(uint32_t direction, const char* key, uint32_t keyLength, const uint8_t* in, uint8_t* out,
                            uint64_t length) {
    uint64_t state = 0xcbf29ce484222325ull;
    for (uint32_t i = 0; i < keyLength; ++i) {
        state ^= static_cast<uint8_t>(key[i]);
        state *= 0x100000001b3ull;
    }
    for (uint64_t i = 0; i < length; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const uint8_t k = static_cast<uint8_t>(state >> 56);
        out[i] = static_cast<uint8_t>(direction == 1 ? in[i] + k : in[i] - k);
    }
}

namespace {

class CCipher : public Base::CZORObjectImpl<CCipher, Base::empty_locker, Base::default_object_creator<CCipher>>,
                public ICipher {
   public:
    uint32_t AddRef() override { return CZORObjectBase::AddRef(); }
    uint32_t Release() override { return CZORObjectBase::Release(); }
    HRESULT QueryInterface(const GUID* iid, void** out) override {
        if (iid == nullptr || out == nullptr) return E_INVALIDARG;
        if (IsEqualGUID(*iid, CLSID_Cipher) || IsEqualGUID(*iid, IID_ISmartUnknown)) {
            *out = static_cast<ICipher*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }

    HRESULT Init(uint32_t, const char* key, uint32_t keyLength, uint32_t direction, uint32_t, uint32_t) override {
        if (g_initFails.load()) return E_ZV_FAIL;
        if (key == nullptr || keyLength == 0 || direction > 1) return E_INVALIDARG;
        try {
            m_key.assign(key, keyLength);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        m_direction = direction;
        m_ready = true;
        return S_OK;
    }

    HRESULT Transform(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t* outputLength) override {
        ++g_transformCalls;
        if (!m_ready || outputLength == nullptr || (inputLength > 0 && (input == nullptr || output == nullptr)))
            return E_INVALIDARG;
        if (g_transformFails.load()) return E_ZV_FAIL;
        zvsdk::CipherTransform(m_direction, m_key.data(), static_cast<uint32_t>(m_key.size()), input, output,
                               inputLength);
        *outputLength = g_shortOutput.load() && inputLength > 0 ? inputLength - 1 : inputLength;
        return S_OK;
    }

    HRESULT Finish(uint32_t, uint64_t* length) override {
        if (length != nullptr) *length = 0;
        return S_OK;
    }

   private:
    std::string m_key;
    uint32_t m_direction = 0;
    bool m_ready = false;
};

}  // namespace

// Called by the module's CreateZORObject for CLSID_Cipher.
HRESULT CreateCipherObject(const GUID* classId, void** out) {
    if (classId == nullptr || out == nullptr) return E_INVALIDARG;
    if (!IsEqualGUID(*classId, CLSID_Cipher)) return E_NOINTERFACE;
    return zvsdk::MakeAndQuery<CCipher>(classId, out);
}

ZVSDK_EXPORT long zvsdk_cipher_control(const char* key, long value) {
    if (key == nullptr) return -1;
    const std::string k = key;
    if (k == "init_fails") return g_initFails.exchange(value != 0);
    if (k == "transform_fails") return g_transformFails.exchange(value != 0);
    if (k == "short_output") return g_shortOutput.exchange(value != 0);
    if (k == "transform_calls") return g_transformCalls.load();
    if (k == "reset") {
        g_initFails = false;
        g_transformFails = false;
        g_shortOutput = false;
        g_transformCalls = 0;
        return 0;
    }
    return -1;
}
