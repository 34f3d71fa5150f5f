#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

namespace frame {

/// Path of `parts` in the folder "resources" inside `base`, with every `platform_separator` of
/// the base replaced by `slash` and everything joined by `slash`.
std::string resource_in(std::string_view base, char platform_separator,
                        std::initializer_list<std::string_view> parts, std::string_view slash = "/");

/// Path in the "resources" folder beside the running executable. Never touches the disk.
std::string resource(std::initializer_list<std::string_view> parts = {}, std::string_view slash = "/");

/// The style sheet with every "url('" pointing into the resources folder.
std::string rewrite_style_urls(std::string_view css, std::string_view resources_dir);

} // namespace frame
