/*
 * Hands out head buffers and takes them back, with the idle slots guarded by one mutex. Take looks
 * for an idle head before it allocates, and Give refills the slots. Outside the destructor, heap
 * calls run with the mutex released, so a slow one holds up no other thread. A reused head still
 * carries its old bytes; only a new one is zeroed.
 */
#include "scandata/StreamHeadCache.h"

#include <cstdlib>

CStreamHeadCache::~CStreamHeadCache() {
    for (size_t i = 0; i < m_count; ++i) std::free(m_idle[i].head);
}

uint8_t* CStreamHeadCache::Take(uint64_t size, uint64_t* capacity) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The smallest idle head that is large enough.
        size_t best = m_count;
        for (size_t i = 0; i < m_count; ++i) {
            // With 8 MiB and 2 MiB idle, a request for 1 MiB takes the 2 MiB head.
            if (m_idle[i].capacity >= size && (best == m_count || m_idle[i].capacity < m_idle[best].capacity)) best = i;
        }
        if (best < m_count) {
            const Idle found = m_idle[best];
            // The last entry fills the gap, so the idle heads stay in slots 0 to m_count - 1.
            m_idle[best] = m_idle[--m_count];
            *capacity = found.capacity;
            return found.head;
        }
    }
    // Trim locks the same non-recursive mutex, so the scope above must have ended.
    Trim();
    uint8_t* head = static_cast<uint8_t*>(std::calloc(size, 1));
    *capacity = head != nullptr ? size : 0;
    return head;
}

void CStreamHeadCache::Give(uint8_t* head, uint64_t capacity) {
    if (head == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_count < kKept) {
            m_idle[m_count++] = {head, capacity};
            return;
        }
    }
    std::free(head);
}

void CStreamHeadCache::Trim() {
    Idle gone[kKept];
    size_t goneCount = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_count; ++i) gone[goneCount++] = m_idle[i];
        m_count = 0;
    }
    for (size_t i = 0; i < goneCount; ++i) std::free(gone[i].head);
}

size_t CStreamHeadCache::IdleCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}
