/*
 * Forwards to the pool object that the constructor requests from "module.base"; a failed request
 * is not repeated later.
 */
#include "foundation/MemoryPool.h"

#include "foundation/ModuleLoader.h"

namespace ZORBase {

memory_pool::memory_pool() { CModuleObjectCreator(L"module.base").CreateObject(m_pool); }

memory_pool::~memory_pool() = default;

void* memory_pool::Alloc(uint64_t size) { return m_pool ? m_pool->Alloc(size) : nullptr; }

bool memory_pool::Free(void* p) { return m_pool ? m_pool->Free(p) : true; }

}  // namespace ZORBase
