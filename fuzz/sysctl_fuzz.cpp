// Kernel settings files: the line map reads anything, writes it back, and reads its own text
// to the same text.
#include "fuzz_support.h"
#include "sw_bundle/daw_mode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::init();
    const auto conf = sw_bundle::SysctlConf::parse(std::string(fuzz::text(data, size)));
    const std::string once = conf.text();
    if (sw_bundle::SysctlConf::parse(once).text() != once)
        fuzz::fail("the written settings file does not read back to itself");
    auto changed = conf;
    try {
        changed.make_sure_int_at_least("kern.maxfiles", 4096);
        if (changed.value("kern.maxfiles").value_or("") .empty())
            fuzz::fail("the raised setting is missing");
    } catch (const frame::KolvraneError&) {
    }
    return 0;
}
