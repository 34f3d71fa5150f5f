/*
 * Checks how firmware bundles are read and how the values around them are interpreted: byte
 * ranges, stored checksums, type numbers and HID replies. The small helpers feed table-driven
 * cases to pure functions. The bundle tests go through disk instead: the simulator's writer builds
 * a ZIP in a temporary directory, and FirmwareBundle::read() either returns the parts or throws a
 * BundleError, whose text is compared by fragment.
 */
#include "sim_firmware_bundle.h"
#include "support/temp_dir.h"
#include "updater/firmware_bundle.h"
#include "updater/hid_codes.h"
#include "updater/type_numbering.h"

#include <gtest/gtest.h>

#include <optional>

using namespace updater;
using Json = nlohmann::ordered_json;
using testsupport::TempDir;

namespace {

// Values count up from first and wrap modulo 256 through the cast: with the default start, index
// 254 holds 255 and index 255 holds 0. A 1000-byte buffer therefore repeats its pattern every 256
// bytes.
std::vector<std::uint8_t> bytes(std::size_t count, std::uint8_t first = 1) {
    std::vector<std::uint8_t> out(count);
    for (std::size_t k = 0; k < count; ++k)
        out[k] = static_cast<std::uint8_t>(first + k);
    return out;
}

// Sets just the name and the type, which is what the unit name is derived from; the other fields
// keep their defaults.
Programmable part_named(const std::string& name, int type) {
    Programmable p;
    p.name = name;
    p.type_ = type;
    return p;
}

} // namespace

// The result has the requested size even when the range misses the data. Asking for 4 bytes at
// offset 3 of 5 takes the bytes 4 and 5 and pads with two zeros. Offsets at the end, far beyond it
// or below zero give zeros rather than an error.
TEST(Programmable, GetDataZeroFillsPastTheEnd) {
    Programmable p;
    p.data = {1, 2, 3, 4, 5};
    struct Case {
        std::size_t size;
        std::int64_t offset;
        std::vector<std::uint8_t> expected;
    };
    const Case cases[] = {
        {3, 0, {1, 2, 3}}, {4, 3, {4, 5, 0, 0}}, {2, 5, {0, 0}},
        {2, 1000, {0, 0}}, {2, -4, {0, 0}},      {5, 0, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(p.get_data(c.size, c.offset), c.expected) << c.size << " at " << c.offset;
}

// Bundles may store a CRC as a signed number, so the low 32 bits are what counts. -2023406815 plus
// 2^32 is 2271560481, which is 0x87654321; in 0x187654321 the bit above the low 32 is dropped.
TEST(Programmable, StoredCrcIsReducedToUnsigned32Bits) {
    EXPECT_EQ(crc32_from_stored(-1), 0xFFFFFFFFu);
    EXPECT_EQ(crc32_from_stored(-2023406815), 0x87654321u);
    EXPECT_EQ(crc32_from_stored(0x187654321LL), 0x87654321u);
    EXPECT_EQ(crc32_from_stored(42), 42u);
}

// Status numbers differ from bundle types and depend on the device. With fpga set, the cases from
// type 4 upwards report one less (18 becomes 17), while type 1 has no status number. Without it,
// types 0 and 2 share status 1, and types 3, 5 and 11 keep their number. The file name loses its
// directory and everything from the first dot, then is upper-cased, but type 11 is FLASH whatever
// the file is called.
TEST(TypeNumbering, UnitNamesAndStatusTypesFollowTheDevice) {
    struct Case {
        bool fpga;
        int type;
        const char* file;
        const char* unit;
        int status;
    };
    const Case cases[] = {
        {true, 0, "cpu.bin", "CPU", 2},        {true, 1, "algo.bin", "ALGO", PROG_STAT_UNKNOWN},
        {true, 2, "fpga.bin", "FPGA", 1},      {true, 3, "boot.bin", "BOOT", 0},
        {true, 4, "usb.bin", "USB", 3},        {true, 5, "imx1.enc.bin", "DSPCORE1", 4},
        {true, 6, "nvm.bin", "THB3NVM", 5},    {true, 8, "fw/stm2.bin", "STM2", 7},
        {true, 11, "f.bin", "FLASH", 10},      {true, 18, "Fpga8.x", "FPGA8", 17},
        {false, 0, "cpu.bin", "CPU", 1},       {false, 1, "boot.bin", "BOOT", 0},
        {false, 2, "fpga.bin", "FPGA", 1},     {false, 3, "extra.bin", "EXTRA", 3},
        {false, 5, "imx2.bin", "DSPCORE2", 5}, {false, 11, "f.bin", "FLASH", 11},
    };
    for (const auto& c : cases) {
        TypeNumbering numbering(c.fpga);
        EXPECT_EQ(numbering.unit_name(part_named(c.file, c.type)), c.unit) << c.fpga << " " << c.type;
        EXPECT_EQ(numbering.status_type(c.type), c.status) << c.fpga << " " << c.type;
    }
    // The boot loader's type is the one that maps to status 0 in the table above, so both must
    // change together.
    EXPECT_EQ(TypeNumbering(true).bootloader_type(), 3);
    EXPECT_EQ(TypeNumbering(false).bootloader_type(), 1);
    EXPECT_EQ(unit_name_from_file("ximx.bin"), "XIMX"); // only a leading IMX is a DSP core
}

// In an error reply, ext2 holds the request being answered and ext3 selects the text. Code 9 reads
// like code 4, as a lost request. Replies that report no error give an empty string, so callers
// can tell success by emptiness; a missing reply does not count as success.
TEST(HidCodes, ErrorTextOfEveryReply) {
    struct Case {
        std::optional<HidReply> reply;
        std::string text;
    };
    const Case cases[] = {
        {std::nullopt, "No single response"},
        {HidReply{HID_ACK_UNKNOWN_CMD, 0x36, 0}, "Unknown request: "},
        {HidReply{HID_ACK_ERROR, 0x40, 0}, "Unknown Error on request 0x40"},
        {HidReply{HID_ACK_ERROR, 0x40, 1}, "Wrong checksum on request 0x40"},
        {HidReply{HID_ACK_ERROR, 0x14, 2}, "Invalid ext2 on request 0x14"},
        {HidReply{HID_ACK_ERROR, 0x50, 3}, "Invalid ext3 on request 0x50"},
        {HidReply{HID_ACK_ERROR, 0x2, 4}, "Lost request 0x2"},
        {HidReply{HID_ACK_ERROR, 0x34, 9}, "Lost request 0x34"},
        {HidReply{HID_ACK_NOP, 0, 0}, ""},
        {HidReply{HID_RQ_DATA_END, 0, 0}, ""},
        {HidReply{HID_ACK_PROG_STATUS, 2, 1}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_text(c.reply), c.text);
}

// ext3 needs a type wider than signed 32 bits, since 4294967295 must survive unchanged. A missing
// header, a missing field, a number given as text or a header that is no object yields nullopt
// instead of an exception, and error_text() turns that into "No single response".
TEST(HidCodes, HeaderMustHoldThreeIntegers) {
    EXPECT_EQ(HidReply::from_answer({{"header", {{"cmd", 0x16}, {"ext2", 1}, {"ext3", 4294967295LL}}}}),
              (HidReply{0x16, 1, 4294967295LL}));
    for (const Json& bad :
         {Json(nullptr), Json({{"contents", 1}}), Json({{"header", {{"cmd", 1}, {"ext2", 0}}}}),
          Json({{"header", {{"cmd", "1"}, {"ext2", 0}, {"ext3", 0}}}}), Json({{"header", 5}})})
        EXPECT_EQ(HidReply::from_answer(bad), std::nullopt) << bad.dump();
}

TEST(FirmwareBundle, ReadsPartsInListedOrder) {
    TempDir dir;
    const auto cpu = bytes(1000);
    const auto fpga = bytes(300, 7);
    // The FPGA part is listed first despite its higher type, so sorting by type would show. Its
    // listed size of 4096 and CRC of -1 deliberately differ from the 300 bytes stored; the nullopt
    // values of the CPU part leave both to the writer.
    devsim::write_firmware_bundle(
        (dir / "fw.zip").string(), "2.0.1",
        {{"fpga.bin", 2, "r7", fpga, 4096, -1}, {"cpu.bin", 0, 3, cpu, std::nullopt, std::nullopt}});
    const FirmwareBundle bundle = FirmwareBundle::read((dir / "fw.zip").string());
    EXPECT_EQ(bundle.bundle_id, "2.0.1");
    // Stops the test here on a wrong count, because indexing parts below would otherwise run out
    // of range.
    ASSERT_EQ(bundle.parts.size(), 2u);
    const Programmable& first = bundle.parts[0];
    EXPECT_EQ(first.name, "fpga.bin");
    EXPECT_EQ(first.type_, 2);
    EXPECT_EQ(first.revision, "r7");
    EXPECT_EQ(first.data_crc32, 0xFFFFFFFFu);
    EXPECT_EQ(first.data, fpga);
    // file_size is the length of the stored member, data_size the length listed in the bundle;
    // here they differ and the part counts as encrypted.
    EXPECT_EQ(first.file_size, 300);
    EXPECT_EQ(first.data_size, 4096);
    EXPECT_TRUE(first.encrypted);
    EXPECT_EQ(bundle.parts[1].data_crc32, devsim::crc32_of(cpu));
    // A revision keeps its JSON type: text for the first part, a number for this one.
    EXPECT_EQ(bundle.parts[1].revision, 3);
}

TEST(FirmwareBundle, BadBundlesAreRefusedWithAReason) {
    TempDir dir;
    const std::string path = (dir / "bad.zip").string();
    // Lists cpu.bin with 10 bytes. The "part too large" case stores 65 under that name, so the
    // limit has to hold for the real member, not for the listed size.
    const std::string info = devsim::bundle_info("1", {{"cpu.bin", 0, 1, bytes(10), {}, {}}}).dump();
    BundleLimits small;
    // Two parts of 60 bytes each pass the limit of 64 but reach 120 together, over 100, which
    // separates the two size checks.
    small.max_part_size = 64;
    small.max_total_size = 100;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> members; // empty: a file that is no ZIP
        std::string reason;
        BundleLimits limits;
    };
    const std::string part(10, 'x');
    const Case cases[] = {
        {"not a zip", {}, "Cannot read the firmware bundle", {}},
        {"no bundle_info", {{"cpu.bin", part}}, "has no \"bundle_info\"", {}},
        {"malformed json",
         {{"bundle_info", "{\"bundle_id\": \"1\", \"bundle_objects\": [{]}"}, {"cpu.bin", part}},
         "is not valid JSON",
         {}},
        {"not an object", {{"bundle_info", "[1, 2]"}}, "is not a JSON object", {}},
        {"no id", {{"bundle_info", "{\"bundle_objects\": []}"}}, "lacks the text \"bundle_id\"", {}},
        {"no list",
         {{"bundle_info", "{\"bundle_id\": \"1\", \"bundle_objects\": {}}"}},
         "lacks the list \"bundle_objects\"",
         {}},
        {"entry lacks crc",
         {{"bundle_info", R"({"bundle_id": "1", "bundle_objects": [{"obj_name": "a",
             "obj_type": 0, "rev": 1, "size": 1}]})"}},
         "lacks \"crc32\"",
         {}},
        {"negative type",
         {{"bundle_info", R"({"bundle_id": "1", "bundle_objects": [{"obj_name": "a",
             "obj_type": -1, "rev": 1, "crc32": 0, "size": 1}]})"}},
         "\"obj_type\" cannot be negative",
         {}},
        {"missing member",
         {{"bundle_info", info}, {"other.bin", part}},
         "lacks the member \"cpu.bin\" listed in \"bundle_objects\"",
         {}},
        {"part too large",
         {{"bundle_info", info}, {"cpu.bin", std::string(65, 'x')}},
         "is larger than the limit of 64",
         small},
        {"parts too large together",
         {{"bundle_info",
           devsim::bundle_info("1", {{"a", 0, 1, bytes(60), {}, {}}, {"b", 2, 1, bytes(60), {}, {}}}).dump()},
          {"a", std::string(60, 'a')},
          {"b", std::string(60, 'b')}},
         "together are larger than the limit of 100",
         small},
        // The total is checked before each member is read: reading stops at the second part,
        // before the third, oversized one is reached.
        {"total reached before a later part",
         {{"bundle_info", devsim::bundle_info("1", {{"a", 0, 1, bytes(60), {}, {}},
                                                    {"b", 2, 1, bytes(60), {}, {}},
                                                    {"c", 3, 1, bytes(65), {}, {}}})
                              .dump()},
          {"a", std::string(60, 'a')},
          {"b", std::string(60, 'b')},
          {"c", std::string(65, 'c')}},
         "together are larger than the limit of 100",
         small},
    };
    for (const auto& c : cases) {
        if (c.members.empty())
            testsupport::write_file(path, "this is plain text, not an archive\n");
        else
            devsim::write_zip(path, c.members);
        try {
            FirmwareBundle::read(path, c.limits);
            // Reached only when read() returned normally. An exception of another type is not
            // caught below and fails the test as well.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const BundleError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
        }
    }
}
