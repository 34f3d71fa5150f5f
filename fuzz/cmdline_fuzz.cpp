// Command lines: the input split into arguments at line feeds, for both entries' parsers.
#include "frame/cmdline.h"
#include "fuzz_support.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::init();
    std::vector<std::string> args;
    std::string_view rest = fuzz::text(data, size);
    while (!rest.empty()) {
        // "a\n\nb" gives "a", "" and "b": empty arguments in the middle are kept, but a line feed
        // at the very end adds none. Without a line feed, substr takes the whole rest and the loop
        // ends.
        const auto cut = rest.find('\n');
        args.emplace_back(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    for (bool launcher : {true, false}) {
        const frame::ParsedOptions parsed = frame::parse_options(args, launcher);
        // A refused command line also sends its error through the usage text.
        if (!parsed.error.empty())
            frame::usage_text(launcher, parsed.error);
        else if (!parsed.values.is_object())
            fuzz::fail("a parse without error gave no settings object");
    }
    return 0;
}
