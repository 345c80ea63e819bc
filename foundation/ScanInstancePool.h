// Each scanner's pool of idle scan instances, last in, first out, under a
// mutex; the scanner class takes it as a base.
#pragma once

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "IZvScanner.h"
#include "foundation/Logging.h"
#include "foundation/ZORObject.h"

// Answers of AcquireInstance.
constexpr int ZV_ACQUIRE_OK = 1;
constexpr int ZV_ACQUIRE_EMPTY = 2;
constexpr int ZV_ACQUIRE_UNLOADING = 3;  // the engine scanner's definitions are being unloaded

// T derives from TemplateScanInstanceManager<T> and supplies
//   static Base::CSmartPtr<IZvScanInstance> CreateScanInstance(T* owner);
//   static const T* GetInstanceOwner(IZvScanInstance* instance);
// the second answering the owner of one of T's own instances and null for any
// other object, so that the pool takes back only its own scanner's instances.
template <class T>
class TemplateScanInstanceManager {
public:
    using InstanceQueue = std::deque<Base::CSmartPtr<IZvScanInstance>>;

    TemplateScanInstanceManager() = default;
    ~TemplateScanInstanceManager() { Clear(); }
    TemplateScanInstanceManager(const TemplateScanInstanceManager&) = delete;
    TemplateScanInstanceManager& operator=(const TemplateScanInstanceManager&) = delete;

    // Replaces the idle instances with `count` new ones: 0, or -1 with the
    // pool as it was when one could not be made or the count is negative.
    int CreateInstances(T* owner, int count) {
        if (count < 0) return -1;
        InstanceQueue fresh;
        try {
            for (int i = 0; i < count; ++i) {
                Base::CSmartPtr<IZvScanInstance> instance = T::CreateScanInstance(owner);
                if (!instance) {
                    OnCreateFailed();
                    return -1;
                }
                fresh.push_back(std::move(instance));
            }
        } catch (...) {
            OnCreateFailed();
            return -1;
        }
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_idle.swap(fresh);
        }
        return 0;  // the former idle instances are released here, outside the mutex
    }

    // 1 with the instance (and the pool's reference) in *out; 2 when the pool
    // is empty or out is null, *out untouched.
    int Acquire(IZvScanInstance** out) {
        if (out == nullptr) return ZV_ACQUIRE_EMPTY;
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_idle.empty()) return ZV_ACQUIRE_EMPTY;
        *out = m_idle.back().Detach();
        m_idle.pop_back();
        return ZV_ACQUIRE_OK;
    }

    // Takes the instance back with a reference of its own: 0, or -1 with the
    // pool unchanged for null, an instance already idle, or one of another scanner.
    int Release(IZvScanInstance* instance) {
        if (instance == nullptr) return -1;
        if (T::GetInstanceOwner(instance) != static_cast<const T*>(this)) return -1;
        std::lock_guard<std::mutex> guard(m_mutex);
        const bool idle = std::any_of(m_idle.begin(), m_idle.end(),
                                      [instance](const Base::CSmartPtr<IZvScanInstance>& p) { return p.Get() == instance; });
        if (idle) return -1;
        try {
            Base::CSmartPtr<IZvScanInstance> held;
            held = instance;
            m_idle.push_back(std::move(held));
        } catch (...) {
            return -1;
        }
        return 0;
    }

    void Clear() {
        InstanceQueue old;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            old.swap(m_idle);
        }
        while (!old.empty()) old.pop_back();
    }

    size_t IdleCount() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_idle.size();
    }

private:
    static void OnCreateFailed();

    InstanceQueue m_idle;
    std::mutex m_mutex;
};

template <class T>
void TemplateScanInstanceManager<T>::OnCreateFailed() {
    ZV_LOG_ERROR << L"错误，创建ScanInstance 失败" << L"\n";
}
