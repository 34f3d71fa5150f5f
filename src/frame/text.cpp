/*
 * Formats doubles: 3 becomes "3.0", while 1e+30 keeps its exponent and gets no ".0"; NaN and
 * infinities become words.
 */
#include "frame/text.h"

#include <cmath>

namespace frame {

std::string real_text(double v) {
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string out(buf, res.ptr);
    if (out.find_first_of(".e") == std::string::npos)
        out += ".0";
    return out;
}

} // namespace frame
