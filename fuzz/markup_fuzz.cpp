// Markup helpers on any text: removal, the substring from a visible position, unescaping.
#include "fuzz_support.h"
#include "toolkit/markup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::init();
    if (size == 0)
        return 0;
    const std::size_t start = data[0];
    const std::string_view html = fuzz::text(data + 1, size - 1);
    toolkit::remove_markup(html, false);
    toolkit::remove_markup(html, true);
    toolkit::extract_html_substring(html, start);
    toolkit::unescape_html(html);
    return 0;
}
