// Linux and macOS have no registry: every access fails.
#include "platform/registry.h"

namespace platform {

namespace {

class NoRegistry : public Registry {
public:
    std::vector<std::string> subkeys(RegistryHive, const std::string&) override { fail(); }
    std::optional<std::vector<std::string>> strings(RegistryHive, const std::string&,
                                                    const std::string&) override {
        fail();
    }
    bool delete_tree(RegistryHive, const std::string&) override { fail(); }

private:
    // [[noreturn]] lets the overrides that promise a value end in this call without a return
    // statement.
    [[noreturn]] static void fail() { throw RegistryError("Running on Unknown OS"); }
};

} // namespace

// Built on the first call and shared afterwards. Getting the registry succeeds; the exception
// comes only when one of its methods is called.
Registry& system_registry() {
    static NoRegistry registry;
    return registry;
}

} // namespace platform
