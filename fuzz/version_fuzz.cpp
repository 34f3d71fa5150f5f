// Version texts: parsing never fails but with its own error, and ordering stays a strict weak
// order (checked on three texts split at line feeds).
#include "fuzz_support.h"
#include "toolkit/version.h"

#include <optional>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::init();
    std::vector<toolkit::version> v;
    std::string_view rest = fuzz::text(data, size);
    for (int k = 0; k < 3; ++k) {
        const auto cut = rest.find('\n');
        const std::string_view piece = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        const bool valid = piece.empty() || toolkit::version::valid(piece); // empty stands for "0"
        try {
            v.emplace_back(piece);
            if (!valid)
                fuzz::fail("an invalid text made a version");
        } catch (const frame::KolvraneError&) {
            if (valid)
                fuzz::fail("a valid text did not make a version");
            return 0;
        }
    }
    const toolkit::version &a = v[0], &b = v[1], &c = v[2];
    if ((a < b) && (b < a))
        fuzz::fail("a < b and b < a");
    if (a < a)
        fuzz::fail("a < a");
    if ((a < b) && (b < c) && !(a < c))
        fuzz::fail("< is not transitive");
    if ((a == b) != (!(a < b) && !(b < a)))
        fuzz::fail("== disagrees with <");
    if ((a == b) && (b == c) && !(a == c))
        fuzz::fail("== is not transitive");
    return 0;
}
