/*
 * Keeps one map from the lowercased full path to a node, so that parents and children are related
 * only by their path text; the hive argument plays no part in a lookup. A test builds the tree
 * with add, and the overridden subkeys, strings and delete_tree then read or prune it. Unreadable
 * marks live in a set of their own, so a path can be marked before it is added and stays marked
 * after it is deleted.
 */
#pragma once
// An in-memory registry: keys by path (letter case ignored, as the real one does), text
// values, and keys marked unreadable.
#include "platform/registry.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

class FakeRegistry : public platform::Registry {
public:
    /// Creates the key (and its parents) with these values added.
    void add(const std::string& path, const std::map<std::string, std::vector<std::string>>& values = {}) {
        std::string at;
        std::size_t from = 0;
        for (;;) {
            const auto slash = path.find('\\', from);
            at = path.substr(0, slash);
            // Each pass stores one ancestor and the last pass the key itself: A\B\C gives the
            // entries a, a\b and a\b\c, named A, B and C. An existing node keeps its values but
            // takes the newest spelling of its name.
            auto& node = m_keys[lower(at)];
            node.name = at.substr(at.rfind('\\') == std::string::npos ? 0 : at.rfind('\\') + 1);
            if (slash == std::string::npos)
                break;
            from = slash + 1;
        }
        for (const auto& [name, strings] : values)
            m_keys[lower(path)].values[lower(name)] = strings;
    }
    void make_unreadable(const std::string& path) { m_unreadable.insert(lower(path)); }
    bool exists(const std::string& path) const { return m_keys.count(lower(path)) > 0; }

    std::vector<std::string> subkeys(platform::RegistryHive, const std::string& path) override {
        const std::string key = lower(path);
        if (!m_keys.count(key) || m_unreadable.count(key))
            throw platform::RegistryError("Cannot open " + path);
        std::vector<std::string> out;
        // Direct children only: under a, the entry a\b counts, while a\b\c has a further backslash
        // and ab lacks the first one.
        for (const auto& [full, node] : m_keys)
            if (full.size() > key.size() + 1 && full.compare(0, key.size() + 1, key + "\\") == 0 &&
                full.find('\\', key.size() + 1) == std::string::npos)
                out.push_back(node.name);
        return out;
    }
    std::optional<std::vector<std::string>> strings(platform::RegistryHive, const std::string& path,
                                                    const std::string& name) override {
        const std::string key = lower(path);
        // The mark is tested before existence, so a marked path throws even when it was never
        // added. A missing key gives nullopt here, whereas subkeys throws for it.
        if (m_unreadable.count(key))
            throw platform::RegistryError("Cannot read " + path);
        auto it = m_keys.find(key);
        if (it == m_keys.end())
            return std::nullopt;
        auto value = it->second.values.find(lower(name));
        if (value == it->second.values.end())
            return std::nullopt;
        return value->second;
    }
    bool delete_tree(platform::RegistryHive, const std::string& path) override {
        const std::string key = lower(path);
        if (!m_keys.count(key))
            return false;
        // The backslash in the prefix spares siblings: deleting a removes a\b but not ab.
        for (auto it = m_keys.begin(); it != m_keys.end();)
            it = it->first == key || it->first.rfind(key + "\\", 0) == 0 ? m_keys.erase(it) : std::next(it);
        return true;
    }

private:
    struct Node {
        std::string name;
        std::map<std::string, std::vector<std::string>> values;
    };
    static std::string lower(std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    }
    std::map<std::string, Node> m_keys;
    std::set<std::string> m_unreadable;
};

} // namespace testsupport
