#pragma once
// The version value: the text exactly as given, compared numerically piece by piece with zero
// padding ("1.2" == "1.2.0", "1.10" > "1.9"). The zero version "0" stands for "none".
#include "frame/errors.h"

#include <compare>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace toolkit {

/// An invalid version text or piece.
class VersionError : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

class version {
public:
    /// The zero version "0".
    version() = default;
    version(std::nullptr_t) {}
    /// The text as given; empty gives "0". Throws VersionError for an invalid text.
    version(const char* text);
    version(std::string_view text);
    version(const std::string& text) : version(std::string_view(text)) {}
    /// The integer's decimal text; 0 gives "0".
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) version(I number)
        : version(std::to_string(number), 0) {}
    /// The shortest decimal text of the real number (1.5 gives "1.5"); zero gives "0".
    template <std::floating_point F> version(F number) : version(real_text(static_cast<double>(number)), 0) {}
    version(bool) = delete;

    /// True when `text` is one or more "."-separated decimal integers, each with an optional sign.
    static bool valid(std::string_view text);

    /// The text as given, not normalised ("01.2" stays "01.2").
    const std::string& str() const { return m_text; }
    const std::string& to_string() const { return m_text; }

    /// False exactly for versions equal to "0" ("0.0.0" too).
    explicit operator bool() const;

    // The other operand (text, number, nothing) is made a version first, so an invalid text throws.
    friend bool operator==(const version& a, const version& b);
    friend std::strong_ordering operator<=>(const version& a, const version& b);

private:
    version(std::string text, int); // checked text; empty or zero numbers were mapped to "0" already
    static std::string real_text(double x);

    std::string m_text = "0";
};

/// The pieces of a version text as integers; VersionError when invalid or out of range.
std::vector<long long> version_from_string(std::string_view text);

/// The integers joined by ".".
std::string version_to_string(const std::vector<long long>& pieces);

/// -1, 0 or 1: the texts compared piece by piece as integers, the shorter padded with zeros.
/// Pieces of any length compare correctly. VersionError for an invalid text.
int version_cmp(std::string_view a, std::string_view b);

} // namespace toolkit
