// Facades over the objects of the sibling modules: the file object, the host's
// configuration nodes, the base utility, CPublicHelper (safe loader, utility
// interfaces, module directory), the safe file loader and the AVUtils object.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "IAVUtils.h"
#include "IBaseModule.h"
#include "IConfigNode.h"
#include "ModuleLoader.h"
#include "SingleInstance.h"
#include "ZORObject.h"

// The file object of "module.base", made on first use (tried again on every
// call while it cannot be made). One user at a time.
class CBapiFile {
public:
    CBapiFile() = default;
    ~CBapiFile();
    CBapiFile(const CBapiFile&) = delete;
    CBapiFile& operator=(const CBapiFile&) = delete;

    bool OpenW(const wchar_t* path, const wchar_t* mode, bool flag);
    bool Open(const char* path, const char* mode, bool flag);
    bool IsOpen();
    uint64_t Read(uint8_t* buffer, uint64_t length);
    uint64_t Write(const uint8_t* buffer, uint64_t length);
    void Close();
    int64_t GetSize();
    int64_t Seek(uint64_t offset, int32_t whence);
    // Through IBapiFileControl; false while there is no file object yet.
    bool SetSize(uint64_t size);

    bool HasFileObject() const { return static_cast<bool>(m_file); }

private:
    bool EnsureFile();

    Base::CSmartPtr<IBapiFile> m_file;
    Base::CSmartPtr<IBapiFileControl> m_control;
};

// Access to the host's configuration tree; null or 0 when there is nothing.
namespace ConfigNode {
Base::CSmartPtr<IConfigNodeList> GetChildList(IConfigNode* node, const wchar_t* name);
Base::CSmartPtr<IConfigNode> GetChild(IConfigNode* node, const wchar_t* name);
int32_t GetCount(IConfigNodeList* list);
Base::CSmartPtr<IConfigNode> GetItem(IConfigNodeList* list, uint32_t index);
}  // namespace ConfigNode

// Reads a node's attributes: through the attribute interface of the node
// itself, else through the node's element interface.
class CConfigAttributeReader {
public:
    explicit CConfigAttributeReader(const Base::CSmartPtr<IConfigNode>& node);
    ~CConfigAttributeReader();
    CConfigAttributeReader(const CConfigAttributeReader&) = delete;
    CConfigAttributeReader& operator=(const CConfigAttributeReader&) = delete;

    // Null for a null node, a node without attributes, or an empty name.
    const wchar_t* GetAttribute(const wchar_t* name) const;

private:
    Base::CSmartPtr<IConfigNode> m_node;
    Base::CSmartPtr<IConfigAttributes> m_attributes;
};

// Commands of the base utility of "module.base"; null for a null utility.
namespace BaseUtility {
const wchar_t* GetModuleDirectory(IBaseUtility* utility);
// Whether Query(0x100003) succeeded; buffer holds at least 1024 characters.
bool QueryConfigPath(IBaseUtility* utility, void* handle, wchar_t* buffer);
const wchar_t* GetLogConfigDir(IBaseUtility* utility);
const wchar_t* GetExtName(IBaseUtility* utility, const wchar_t* path);
}  // namespace BaseUtility

// The process-wide holder of the safe loader, the utility interfaces of
// "module.base" and the module directory.
class CPublicHelper {
public:
    CPublicHelper();
    ~CPublicHelper();
    CPublicHelper(const CPublicHelper&) = delete;
    CPublicHelper& operator=(const CPublicHelper&) = delete;

    static CPublicHelper* Instance() { return Base::single_instance<CPublicHelper>::Instance(); }

    // 0 once every object is in place, -1 otherwise (tried again next call).
    int32_t Initial(void* handle);
    bool IsInitialized() const { return m_initialized.load(std::memory_order_acquire); }

    // Ends with '/'; empty until Initial has found it.
    const wchar_t* GetModuleDir() const { return m_moduleDir.c_str(); }
    const std::wstring& GetConfigPath() const { return m_configPath; }
    const std::wstring& GetModuleDirText() const { return m_moduleDirText; }

    void* BaseGetProcAddress(void* library, const char* name) const;
    // Not put on the library registry; never closed.
    void* BaseLoadLibrary(const wchar_t* path) const;
    void BaseFreeLibrary(void* library) const;
    void ReadValue(const wchar_t* text, uint8_t* buffer, int32_t length) const;
    // Appends the pieces between separators; answers out's size.
    size_t SplitList(const wchar_t* text, std::vector<std::wstring>* out, wchar_t separator) const;
    const wchar_t* GetExtName(const wchar_t* path) const;

    IUtils* GetUtils() const { return m_utilities.Get(); }
    ISafeLoader* GetSafeLoader() const { return m_safeLoader.Get(); }
    IBaseUtility* GetBaseUtility() const { return m_baseUtility.Get(); }
    IMemoryPool* GetMemoryPool() const { return m_memoryPool.Get(); }
    IValueReader* GetValueReader() const { return m_valueReader.Get(); }

private:
    int32_t Fail();

    std::atomic<bool> m_initialized{false};
    std::mutex m_mutex;
    uint8_t m_loadFlag = 1;
    Base::CSmartPtr<IUtils> m_utilities;
    Base::CSmartPtr<ISafeLoader> m_safeLoader;
    Base::CSmartPtr<IBaseUtility> m_baseUtility;
    Base::CSmartPtr<IMemoryPool> m_memoryPool;
    Base::CSmartPtr<IValueReader> m_valueReader;
    std::wstring m_configPath;
    std::wstring m_moduleDirText;
    std::wstring m_moduleDir;
    CModuleObjectCreator m_baseCreator;
    Base::CSmartPtr<ISmartUnknown> m_heldObject;
};

// Whole-file reads through the safe file loader of "module.base".
class ISafeFileLoaderPtr : public Base::CSmartPtr<ISafeFileLoader> {
public:
    // Makes a fresh loader; logs and answers false when there is none.
    bool LoadFile(const wchar_t* path);
    // Valid after LoadFile answered true, while this object lives.
    uint64_t GetSize() const;
    const uint8_t* GetData() const;
};

// Loads "module.AVUtils" through the safe loader and makes its AVUtils object.
bool LoadAVUtilsObject(Base::CSmartPtr<IAVUtils>& out);
