// The flash tool's rules file: read as data within its limits, or RulesError; every text an
// accepted rule hands a programmer tool as its file is a plain name.
#include "flash/flash_rules.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::init();
    std::vector<flash::Rule> rules;
    try {
        rules = flash::parse_rules(fuzz::text(data, size));
    } catch (const flash::RulesError&) {
        return 0;
    }
    // The file a programmer tool is given comes first; other texts (probe ids, messages) may
    // hold anything.
    for (const flash::Rule& rule : rules)
        for (const flash::Step& step : rule.steps) {
            const bool takes_file = step.tool == "JLink" || step.tool == "OpenOCD" || step.tool == "FlashCat" ||
                                    step.tool == "LatticeFPGA";
            if (!takes_file || step.arguments.empty())
                continue;
            if (const auto* text = std::get_if<std::string>(&step.arguments.front());
                text && (text->find('/') != std::string::npos || text->find('\\') != std::string::npos ||
                         *text == ".." || text->empty()))
                fuzz::fail("an accepted rule hands a tool a path: " + *text);
        }
    return 0;
}
