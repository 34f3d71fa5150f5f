/*
 * Checks dotted version numbers and the memento interface from the caller's side. One table of
 * version pairs drives both version_cmp and the operators of version, so the two ways of comparing
 * cannot drift apart. Further tests cover construction from numbers, strings and nullptr, the text
 * a version keeps, and the VersionError that malformed text ends in. The last test saves one
 * object's state as JSON and restores it into another through a base-class reference.
 */
#include "toolkit/memento.h"
#include "toolkit/version.h"

#include <gtest/gtest.h>

#include <optional>

using toolkit::version;

TEST(Version, ComparesNumericallyWithZeroPadding) {
    // expected is the exact return value of version_cmp(a, b), so the function has to give -1, 0
    // or 1, not just some number of the right sign.
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"1.2", "1.2.0", 0},
        {"1.2", "1.2.0.0", 0},
        {"1.10", "1.9", 1},
        {"2", "1.99.99", 1},
        {"01.02", "1.2", 0},
        {"1.2.3", "1.2.3.1", -1},
        {"-1", "0", -1},
        {"1.2", "1.3", -1},
        {"1.3", "1.2", 1},
        {"0.0.0", "0", 0},
        {"+1", "1", 0},
        {"-0", "0", 0},
        {"1.-1", "1", -1},
        {"-2", "-10", 1},
        // pieces beyond 64 bits still compare as numbers
        {"1.99999999999999999999", "1.100000000000000000000", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(toolkit::version_cmp(c.a, c.b), c.expected);
        EXPECT_EQ(toolkit::version_cmp(c.b, c.a), -c.expected);
        EXPECT_EQ(version(c.a) < version(c.b), c.expected < 0);
        EXPECT_EQ(version(c.a) == c.b, c.expected == 0);
        EXPECT_EQ(version(c.a) >= c.b, c.expected >= 0);
    }
}

TEST(Version, KeepsItsTextAndZeroMeansNone) {
    EXPECT_EQ(version("01.02").str(), "01.02");
    EXPECT_EQ(version("01.02"), version("1.2"));
    for (const version& zero : {version(), version(""), version(0), version(0.0), version(nullptr)}) {
        EXPECT_EQ(zero.str(), "0");
        EXPECT_FALSE(zero);
    }
    version zeros("0.0.0");
    EXPECT_FALSE(zeros);
    EXPECT_EQ(zeros.str(), "0.0.0");
    EXPECT_TRUE(version("0.0.1"));
    EXPECT_EQ(version(1.5).str(), "1.5");
    EXPECT_EQ(version(2).str(), "2");
    EXPECT_EQ(version(std::string("3.4")).str(), "3.4");
}

TEST(Version, ComparesWithTextsNumbersAndNothing) {
    version v("1.5");
    EXPECT_TRUE(v > 1);
    EXPECT_TRUE(v == 1.5);
    EXPECT_TRUE(v < "1.10");
    EXPECT_TRUE(v > nullptr);
    EXPECT_TRUE("1.4.9" < v);
    EXPECT_TRUE(version("0") == 0);
}

TEST(Version, InvalidTextsFail) {
    for (const char* bad : {"1.2a", "a1.2", "1..2", "1.2.", ".1", "1 .2", " 1", "1_0", "v1", "1.+", "--1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(version::valid(bad));
        try {
            version v(bad);
            ADD_FAILURE() << "accepted " << v.str();
        } catch (const toolkit::VersionError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Cannot init version() from '") + bad + "'");
        }
    }
    // A malformed right-hand text throws instead of comparing as unequal.
    EXPECT_THROW((void)(version("1.2") < "1.2a"), toolkit::VersionError);
    EXPECT_THROW(toolkit::version_cmp("1", "x"), toolkit::VersionError);
    EXPECT_THROW(version(1e300), toolkit::VersionError); // its shortest text has an exponent
}

TEST(Version, PiecesToAndFromText) {
    EXPECT_EQ(toolkit::version_from_string("1.02.-3"), (std::vector<long long>{1, 2, -3}));
    EXPECT_EQ(toolkit::version_to_string({1, 2, 30}), "1.2.30");
    EXPECT_THROW(toolkit::version_from_string("1.x"), toolkit::VersionError);
    // Twenty nines do not fit a long long, so splitting into pieces fails here, although the
    // comparison above accepts pieces of that length.
    EXPECT_THROW(toolkit::version_from_string("99999999999999999999"), toolkit::VersionError);
}

TEST(Memento, InterfaceRoundTrip) {
    struct Box : toolkit::MementoInterface {
        int value = 0;
        bool last_manual = false;
        nlohmann::ordered_json save_to_memento() const override { return {{"value", value}}; }
        void restore_from_memento(const nlohmann::ordered_json& m, bool manual) override {
            if (!m.is_object() || !m.contains("value"))
                throw toolkit::InvalidMemento("no value");
            value = m["value"].get<int>();
            last_manual = manual;
        }
    };
    Box a, b;
    a.value = 7;
    toolkit::MementoInterface& target = b;
    // Box's override has no default for manual. Calling through the base reference takes the
    // default from MementoInterface, which is why last_manual is expected to stay false.
    target.restore_from_memento(a.save_to_memento());
    EXPECT_EQ(b.value, 7);
    EXPECT_FALSE(b.last_manual);
    EXPECT_THROW(target.restore_from_memento(nlohmann::ordered_json::array()), toolkit::InvalidMemento);
}
