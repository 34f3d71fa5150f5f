/*
 * Checks, compares and converts dotted version texts. A text is split at the dots into views;
 * validity is judged on those pieces, and version_cmp strips them to sign and digits and compares
 * them as strings, so their length has no limit. The operators of the version class all go through
 * version_cmp, while version_from_string converts to long long and therefore has a range.
 */
#include "toolkit/version.h"

#include "frame/text.h"
#include "toolkit/formatter.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace toolkit {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool valid_piece(std::string_view piece) {
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-'))
        piece.remove_prefix(1);
    if (piece.empty())
        return false;
    for (char c : piece)
        if (!is_digit(c))
            return false;
    return true;
}

// The pieces are views into `text`, which must outlive them. Empty pieces are kept: "", "1." and
// "1..2" each yield one, which is how valid comes to reject these texts.
std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (;;) {
        std::size_t dot = text.find('.');
        pieces.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos)
            return pieces;
        text.remove_prefix(dot + 1);
    }
}

// A piece as sign and magnitude digits without leading zeros, so that pieces of any length
// compare without overflow. "-0" is zero.
struct Piece {
    bool negative = false;
    std::string_view digits; // empty for zero
};

Piece normalise(std::string_view piece) {
    Piece p;
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
        p.negative = piece.front() == '-';
        piece.remove_prefix(1);
    }
    while (!piece.empty() && piece.front() == '0')
        piece.remove_prefix(1);
    p.digits = piece;
    // "-0" and "-00" lose their sign here; otherwise compare_pieces would put them below "0".
    if (p.digits.empty())
        p.negative = false;
    return p;
}

int compare_magnitude(std::string_view a, std::string_view b) {
    // Without leading zeros the longer number is the larger one, so "10" beats "9" before any
    // digit is compared. At equal length, text order is numeric order.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_pieces(const Piece& a, const Piece& b) {
    if (a.negative != b.negative)
        return a.negative ? -1 : 1;
    int c = compare_magnitude(a.digits, b.digits);
    // Both signs are equal here. For -5 and -3 the magnitudes give 1, negated to -1: -5 is the
    // smaller.
    return a.negative ? -c : c;
}

void require_valid(std::string_view text) {
    if (!version::valid(text))
        throw VersionError("Invalid version text: " + repr_text(text));
}

} // namespace

version::version(const char* text) : version(text ? std::string_view(text) : std::string_view()) {}

version::version(std::string_view text) {
    // Returning early leaves m_text at its default "0"; valid would reject the empty text. A null
    // pointer arrives here as empty text too.
    if (text.empty())
        return;
    if (!valid(text))
        throw VersionError("Cannot init version() from " + repr_text(text));
    m_text = std::string(text);
}

version::version(std::string text, int) {
    if (!valid(text))
        throw VersionError("Cannot init version() from " + text);
    m_text = std::move(text);
}

std::string version::real_text(double x) {
    // Also catches -0.0, which compares equal to 0.0.
    if (x == 0.0)
        return "0";
    return frame::real_text(x);
}

bool version::valid(std::string_view text) {
    for (std::string_view piece : split(text))
        if (!valid_piece(piece))
            return false;
    return true;
}

version::operator bool() const {
    return version_cmp(m_text, "0") != 0;
}

bool operator==(const version& a, const version& b) {
    return version_cmp(a.m_text, b.m_text) == 0;
}

std::strong_ordering operator<=>(const version& a, const version& b) {
    int c = version_cmp(a.m_text, b.m_text);
    return c < 0   ? std::strong_ordering::less
           : c > 0 ? std::strong_ordering::greater
                   : std::strong_ordering::equal;
}

std::vector<long long> version_from_string(std::string_view text) {
    require_valid(text);
    std::vector<long long> out;
    for (std::string_view piece : split(text)) {
        // from_chars accepts a leading minus but no plus.
        if (piece.front() == '+')
            piece.remove_prefix(1);
        long long value = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // A valid piece can still fail here: 9223372036854775808 is one above the largest 64-bit
        // long long.
        if (ec != std::errc() || end != piece.data() + piece.size())
            throw VersionError("Version piece out of range: " + std::string(piece));
        out.push_back(value);
    }
    return out;
}

std::string version_to_string(const std::vector<long long>& pieces) {
    std::string out;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (k)
            out += '.';
        out += std::to_string(pieces[k]);
    }
    return out;
}

int version_cmp(std::string_view a, std::string_view b) {
    // Both texts are checked before any comparison, so an invalid one throws even where an earlier
    // piece would decide.
    require_valid(a);
    require_valid(b);
    std::vector<std::string_view> pa = split(a), pb = split(b);
    const std::size_t n = std::max(pa.size(), pb.size());
    for (std::size_t k = 0; k < n; ++k) {
        Piece x = k < pa.size() ? normalise(pa[k]) : Piece{};
        Piece y = k < pb.size() ? normalise(pb[k]) : Piece{};
        if (int c = compare_pieces(x, y))
            return c;
    }
    return 0;
}

} // namespace toolkit
