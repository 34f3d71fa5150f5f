/*
 * Picks a text form for a value at compile time. to_text tries its branches from the most specific
 * type to the most general, and calls itself for the contents of optionals and containers;
 * join_text builds a whole message from it.
 */
#pragma once
// Plain text form of any value, as log records and messages show it.
#include <nlohmann/json.hpp>

#include <charconv>
#include <concepts>
#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace frame {

/// Shortest text that reads back to the same double, with ".0" for whole numbers.
std::string real_text(double v);

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
    os << v;
};

template <class T>
concept Iterable = requires(const T& v) {
    std::begin(v);
    std::end(v);
};

// The order of the branches is part of the result. bool and char are integral types and must come
// before the number branch, and a path must come before streaming, which would put it in quotes.
// Enums print as their number, and a JSON string prints without quotes.
template <class T> std::string to_text(const T& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, std::string>)
        return v;
    else if constexpr (std::is_convertible_v<const T&, std::string_view>)
        return std::string(std::string_view(v));
    else if constexpr (std::is_same_v<D, bool>)
        return v ? "True" : "False";
    else if constexpr (std::is_same_v<D, char>)
        return std::string(1, v);
    else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>)
        return std::to_string(static_cast<std::conditional_t<std::is_signed_v<D> || std::is_enum_v<D>,
                                                             long long, unsigned long long>>(v));
    else if constexpr (std::is_floating_point_v<D>)
        return real_text(static_cast<double>(v));
    else if constexpr (std::is_same_v<D, nlohmann::ordered_json> || std::is_same_v<D, nlohmann::json>)
        return v.is_string() ? v.template get<std::string>() : v.dump();
    else if constexpr (std::is_base_of_v<std::exception, D>)
        return v.what();
    else if constexpr (std::is_same_v<D, std::filesystem::path>)
        return v.string();
    else if constexpr (requires {
                           v.has_value();
                           *v;
                       })
        return v ? to_text(*v) : std::string("None");
    else if constexpr (requires { v.to_string(); })
        return v.to_string();
    else if constexpr (requires { v.toStdString(); }) // Qt texts and URLs
        return v.toStdString();
    else if constexpr (Streamable<D>) {
        std::ostringstream os;
        os << v;
        return os.str();
    } else if constexpr (Iterable<D>) {
        // Items are converted one by one, so nested containers work: {{1, 2}, {3}} gives "[[1, 2],
        // [3]]".
        std::string out = "[";
        bool first = true;
        for (const auto& item : v) {
            if (!first)
                out += ", ";
            first = false;
            out += to_text(item);
        }
        return out + "]";
    } else {
        // The condition depends on T, so it fails only when this branch is really chosen for a
        // type.
        static_assert(sizeof(T) == 0, "no text form for this type");
    }
}

/// The text forms of the values joined by single spaces.
template <class... A> std::string join_text(const A&... values) {
    std::string out;
    ((out += to_text(values), out += ' '), ...);
    // Each value added a space after itself, so the last one is removed. Without values the text
    // is empty.
    if (!out.empty())
        out.pop_back();
    return out;
}

/// `text` with the ASCII letters in lower case (identifiers, hex texts, file extensions).
inline std::string ascii_lower(std::string text) {
    // Bytes outside A to Z stay as they are, which keeps UTF-8 text intact whatever the locale.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace frame
