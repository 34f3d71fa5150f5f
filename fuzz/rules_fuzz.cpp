// The flash tool's rules file: read as data within its limits, or RulesError; every text an
// accepted rule hands a tool as a file is a plain name.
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
    for (const flash::Rule& rule : rules)
        for (const flash::Step& step : rule.steps)
            for (const flash::Argument& argument : step.arguments)
                if (const auto* text = std::get_if<std::string>(&argument);
                    text && (text->find('/') != std::string::npos || text->find('\\') != std::string::npos ||
                             *text == ".."))
                    fuzz::fail("an accepted rule carries a path: " + *text);
    return 0;
}
