#pragma once
// Registry seam: reading and deleting keys of the Windows registry. The Windows adapter uses
// the 64-bit view, so "WOW6432Node" paths mean what they say. Other systems have no registry:
// every call there fails with RegistryError. Standard headers only (the Windows adapter
// includes this).
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

enum class RegistryHive { LocalMachine, CurrentUser };

class RegistryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Registry {
public:
    virtual ~Registry() = default;
    /// Names of the direct sub-keys; RegistryError when the key cannot be opened or read.
    virtual std::vector<std::string> subkeys(RegistryHive hive, const std::string& path) = 0;
    /// A text value (one string, or the strings of a multi-string value); none when the key or
    /// the value is missing; RegistryError when it cannot be read or is no text.
    virtual std::optional<std::vector<std::string>> strings(RegistryHive hive, const std::string& path,
                                                            const std::string& name) = 0;
    /// Deletes the key with everything below it; false when it did not exist; RegistryError
    /// when it cannot be deleted.
    virtual bool delete_tree(RegistryHive hive, const std::string& path) = 0;
};

/// This system's registry.
Registry& system_registry();

} // namespace platform
