// The options a host set on a scanner object that belong to a shared service:
// kept by the object for its whole life (the service goes with the library's
// teardown) and handed to the service again when the object starts up.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CKeptOptions {
public:
    using Option = std::pair<std::wstring, std::wstring>;

    // One value per key, the last one set; keys stay in the order first set.
    void Set(const wchar_t* key, const wchar_t* value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto kept = std::find_if(m_options.begin(), m_options.end(), [key](const Option& o) { return o.first == key; });
        if (kept != m_options.end()) {
            kept->second = value;
        } else {
            m_options.emplace_back(key, value);
        }
    }

    std::vector<Option> Copy() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_options;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Option> m_options;
};
