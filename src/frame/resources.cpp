/*
 * Builds paths into the resources folder beside the executable and points style sheet URLs at such
 * a folder. The executable's folder is found once and kept; the joining is plain text work in
 * resource_in.
 */
#include "frame/resources.h"

#include "platform/os.h"

namespace frame {

std::string resource_in(std::string_view base, char platform_separator,
                        std::initializer_list<std::string_view> parts, std::string_view slash) {
    std::string out;
    for (char c : base) {
        if (c == platform_separator)
            out += slash;
        else
            out += c;
    }
    out += slash;
    out += "resources";
    for (auto part : parts) {
        out += slash;
        out += part;
    }
    return out;
}

std::string resource(std::initializer_list<std::string_view> parts, std::string_view slash) {
    static const std::string base = [] {
        const char sep = platform::separator(platform::current_os());
        std::string exe = platform::executable_path();
        // Where the separator is a backslash, either kind of slash may end the folder part.
        auto cut = exe.find_last_of(sep == '/' ? "/" : "\\/");
        return cut == std::string::npos ? std::string(".") : exe.substr(0, cut);
    }();
    return resource_in(base, platform::separator(platform::current_os()), parts, slash);
}

std::string rewrite_style_urls(std::string_view css, std::string_view resources_dir) {
    const std::string_view needle = "url('";
    std::string out;
    size_t from = 0;
    // With "res", url('a.png') becomes url('res/a.png'), while url("a.png") does not match and
    // stays. The search resumes after the needle, so inserted text is never scanned.
    for (size_t at; (at = css.find(needle, from)) != std::string_view::npos; from = at + needle.size()) {
        out.append(css.substr(from, at - from));
        out += needle;
        out += resources_dir;
        out += '/';
    }
    out.append(css.substr(from));
    return out;
}

} // namespace frame
