// coretune -u: the update driver and each vendor's file handler, on
// simulated CPUs with crafted microcode files.
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "microcode.h"
#include "sandbox.h"

using namespace harness;
using namespace microcode;

namespace {

// Used in two ways: to recognise the program's message about this directory, and as the place
// where the sandboxed test puts its third file. It has to match the directory the program searches
// after the -d ones.
constexpr const char* DEFAULT_DIR = "/usr/local/share/coretune";

// Intel: signature 0x306c3, platform 1 (flag bit 0x2), revision 3.
const std::string INTEL_CPU = cpu("GenuineIntel", 0x306c3, 3, 1);
// Decoded from the signature by nibble: 0x306c3 has stepping 0x3 in bits 0-3, model 0xc in bits
// 4-7, family 0x6 in bits 8-11 and type 0 above them. The 0x3 in bits 16-19 does not appear in the
// message. The rows expect this line at -v -v but not at -v.
const std::string INTEL_FOUND = "coretune: found cpu type 0 family 0x6 model 0xc stepping 0x3.\n";
// AMD before family 0x10: family 0xf, no extended family.
const std::string AMD_CPU = cpu("AuthenticAMD", 0x40f32, 0);
// 0x40f32 splits into stepping 0x2, model 0x3, family 0xf, extended model 0x4 (bits 16-19) and
// extended family 0 (bits 20-27). A zero is printed without the 0x prefix, here and in the other
// messages.
const std::string AMD_FOUND = "coretune: found cpu family 0xf model 0x3 stepping 0x2 extfamily 0 extmodel 0x4.\n";
// AMD family 0x17 (0xf + 0x8), patch level 0x15.
const std::string AMD17_CPU = cpu("AuthenticAMD", 0x800f12, 0, 0, 0x15);
// 0x800f12 gives family 0xf, extended family 0x8 and extended model 0. Unlike the Intel line and
// the older AMD one, these two lines are already expected at a single -v.
const std::string AMD17_FOUND = "coretune: found cpu family 0xf model 0x1 stepping 0x2 extfamily 0x8 extmodel 0.\n"
                                "coretune: microcode revision 0x15\n";
// VIA: signature 0x6f8, revision 3.
const std::string VIA_CPU = cpu("CentaurHauls", 0x6f8, 3);
// 0x6f8 decodes as stepping 0x8, model 0xf, family 0x6, type 0; like the Intel line it is expected
// at -v -v.
const std::string VIA_FOUND = "coretune: found cpu type 0 family 0x6 model 0xf stepping 0x8.\n";

// Replaces each occurrence of from, left to right. The search goes on behind the inserted text, so
// a replacement that contains from is not expanded again. from must not be empty: find would then
// match at every position and the loop would not end.
std::string with(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Standard error without the default directory's "not accessible" line
// (when this machine has no such directory).
std::string without_default_dir(const std::string& err)
{
    // Where the directory exists the program has no reason to print the line, so the text goes
    // back untouched.
    if (exists(DEFAULT_DIR))
        return err;
    std::string kept;
    for (const std::string& line : lines(err)) {
        // The whole line has to match. A similar message about another directory, such as a
        // missing one given with -d, is kept and still has to be expected by the test.
        if (line != std::string("coretune: skipping directory ") + DEFAULT_DIR + ": not accessible")
            kept += line + "\n";
    }
    return kept;
}

// The images the device was asked to load, as its log lines.
std::vector<std::string> loaded(const std::string& cpu_text)
{
    std::vector<std::string> result;
    for (const std::string& line : lines(cpu_text)) {
        // rfind with position 0 tests the prefix and nothing further along. A scripted line such
        // as "fail update 5" in the same file starts with "fail" and so is not counted as a load.
        if (line.rfind("update ", 0) == 0)
            result.push_back(line);
    }
    return result;
}

// Builds the expected counterpart of loaded(), so one comparison of the two lists checks content,
// number and order of the loads.
std::vector<std::string> log_of(const std::vector<std::string>& images)
{
    std::vector<std::string> result;
    for (const std::string& image : images)
        result.push_back(update_line(image));
    return result;
}

// One file in a data directory, one run. @F stands for the file's path and
// @C for the device in the expected messages.
struct Row {
    // Label added to a failed expectation, since the rows of a table share the same lines of check
    // code.
    const char* what;
    // Initial text of the simulated device: its identity, plus optional lines that make a request
    // fail or change a register after an update.
    std::string cpu;
    std::string file;
    // Placed in front of -u and -d. The number of -v flags decides which messages err has to
    // contain.
    std::vector<std::string> flags;
    // Compared in full, so an unexpected extra message fails the row just as a missing one does.
    std::string err;
    // An empty list means no load at all, while a list holding one empty string means one load of
    // an empty image, as in the VIA row with data size 0.
    std::vector<std::string> images; // what the device gets
};

// Runs the program once per row in a fresh temporary directory, so a load in one row cannot change
// the revision seen by the next. Exit status 0 and empty standard output are demanded of all rows,
// including those where the file is rejected or the device request fails: such errors show in the
// messages, not in the status.
void check_rows(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        TempDir dir;
        // From here to the end of the loop body cpu is the path of the device file and hides the
        // helper function cpu().
        std::string cpu = dir.file("cpu", row.cpu);
        dir.dir("data");
        std::string file = dir.file("data/f", row.file);
        std::vector<std::string> args = row.flags;
        for (const char* a : {"-u", "-d"})
            args.push_back(a);
        args.push_back(dir / "data");
        args.push_back(cpu);
        Result r = run(program("coretune"), args);
        EXPECT_EQ(r.status, 0) << row.what;
        EXPECT_EQ(r.out, "") << row.what;
        // "." and ".." are reported at -v -v, in the directory's order.
        std::string err;
        // Only the two directory entries and the default directory's line are dropped. The
        // remaining lines keep their order, so a row also checks that, say, the "found" line comes
        // before the "updating" one.
        for (const std::string& line : lines(without_default_dir(r.err))) {
            if (line != "coretune: skipping " + dir / "data/.: is a directory" &&
                line != "coretune: skipping " + dir / "data/..: is a directory")
                err += line + "\n";
        }
        // The placeholders are filled in here because the paths are not known until the row's
        // temporary directory exists.
        EXPECT_EQ(err, with(with(row.err, "@F", file), "@C", cpu)) << row.what;
        // The device file is read again after the run, when it holds the log of updates as well as
        // the row's initial text.
        EXPECT_EQ(loaded(read_file(cpu)), log_of(row.images)) << row.what;
    }
}

// The level at which the rows expect the reason for a rejected file; at a single -v a bad
// checksum, for example, stays silent.
const std::vector<std::string> VV = {"-v", "-v"};

// A file is loaded when its signature and platform match and its revision is newer than the CPU's.
// Platform number n selects flag bit 1 << n, so platform 1 needs 0x2 and platform 7 needs 0x80.
// Revisions compare as signed numbers: INT32_MIN + 1 prints as 0x80000001, which would be newer
// than 3 if unsigned, yet the row expects "up to date". A file for another CPU is passed over
// without a message even at -v -v, whereas a malformed one is named.
TEST(IntelUpdate, ValidationAndSelection)
{
    std::string valid = intel({});
    // The header field holds 0 while the data really is 2000 bytes long, the size that 0 stands
    // for. The row with 1996 bytes is the counterpart: the same 0 then asks for 4 bytes more than
    // there are.
    std::string big = intel({.data_size = 2000, .zero_data_size = true});
    std::string odd = intel({.data_size = 61});
    // The header's own signature is for another CPU, so a match can come only from the table, and
    // there from the second entry: its flags 0x6 include the CPU's bit 0x2. A search that stopped
    // at the first entry, or compared flags for equality, would miss it.
    std::string extended = intel({.signature = 0x906ea, .extended = {{0x406e3, 0x2}, {0x306c3, 0x6}}});
    // The table names the right CPU but its checksum is wrong, so the match must not count and
    // nothing is loaded.
    std::string bad_table = intel({.signature = 0x906ea, .extended = {{0x306c3, 0x2}}, .bad_table_checksum = true});
    // The reverse of bad_table: the header itself matches. The broken table is reported, but the
    // update still goes ahead.
    std::string bad_table_main = intel({.extended = {{0x906ea, 0x2}}, .bad_table_checksum = true});
    // 20 + 12 * 0xffffffff is about 51 GB, but in 32 bits it comes out as 8, which would seem to
    // fit in the file.
    std::string huge_count = intel({.signature = 0x906ea, .extended = {{0x306c3, 0x2}}, .count = 0xffffffff});
    // 20 + 12 * 0x15555556 is 0x1c in 32 bits; the checksum is right for
    // that many bytes, so only a wrapped size would let the table through.
    std::string wrapping =
        intel({.signature = 0x906ea, .extended = {{0x306c3, 0x2}}, .count = 0x15555556, .table_sum_size = 0x1c});
    // A table header with zero entries is valid: it adds no signatures and does not keep the
    // matching header from being used.
    std::string empty_table = intel({.with_table = true});
    // Cuts the last 4 bytes while the header still states the full total size, so the file is too
    // short by exactly that amount.
    std::string truncated = extended.substr(0, extended.size() - 4);
    // Expected without -v as well, and without the "coretune: " prefix that the other messages
    // carry. Revision 3 comes from INTEL_CPU, 5 is the default of intel().
    const std::string UPDATING = "@F: updating cpu @C from rev 0x3 to rev 0x5... done.\n";
    // clang-format off
    check_rows({
        {"valid", INTEL_CPU, valid, {}, UPDATING, {intel_image(valid)}},
        {"valid, -v -v", INTEL_CPU, valid, VV, INTEL_FOUND + UPDATING, {intel_image(valid)}},
        {"bad checksum", INTEL_CPU, intel({.bad_checksum = true}), {"-v"}, "", {}},
        {"bad checksum, -v -v", INTEL_CPU, intel({.bad_checksum = true}), VV,
            INTEL_FOUND + "coretune: @F: update data checksum invalid\n", {}},
        {"header version 2", INTEL_CPU, intel({.version = 2}), VV,
            INTEL_FOUND + "coretune: @F is not a valid intel firmware: version mismatch\n", {}},
        {"loader revision 2", INTEL_CPU, intel({.loader = 2}), VV,
            INTEL_FOUND + "coretune: @F is not a valid intel firmware: version mismatch\n", {}},
        {"data size 0 means 2000", INTEL_CPU, big, {}, UPDATING, {intel_image(big)}},
        {"data size 0 with less data", INTEL_CPU, intel({.data_size = 1996, .zero_data_size = true}), VV,
            INTEL_FOUND + "coretune: file too short: @F\n", {}},
        {"data size not a multiple of 4", INTEL_CPU, odd, {}, UPDATING, {intel_image(odd)}},
        {"shorter than a header", INTEL_CPU, valid.substr(0, 47), VV, INTEL_FOUND + "coretune: file too short: @F\n", {}},
        {"empty", INTEL_CPU, "", VV, INTEL_FOUND + "coretune: file too short: @F\n", {}},
        {"total size beyond the file", INTEL_CPU, truncated, VV, INTEL_FOUND + "coretune: file too short: @F\n", {}},
        {"extended table match", INTEL_CPU, extended, {}, UPDATING, {intel_image(extended)}},
        {"extended table with bad checksum", INTEL_CPU, bad_table, VV,
            INTEL_FOUND + "coretune: @F: extended signature table checksum invalid\n", {}},
        {"bad table, header matches", INTEL_CPU, bad_table_main, VV,
            INTEL_FOUND + "coretune: @F: extended signature table checksum invalid\n" + UPDATING,
            {intel_image(bad_table_main)}},
        {"entry count near 2^32", INTEL_CPU, huge_count, VV,
            INTEL_FOUND + "coretune: @F: broken extended signature table\n", {}},
        {"entry count that wraps in 32 bits", INTEL_CPU, wrapping, VV,
            INTEL_FOUND + "coretune: @F: broken extended signature table\n", {}},
        {"table without entries", INTEL_CPU, empty_table, {}, UPDATING, {intel_image(empty_table)}},
        {"other signature", INTEL_CPU, intel({.signature = 0x306c4}), VV, INTEL_FOUND, {}},
        {"other platform", INTEL_CPU, intel({.flags = 0x1}), VV, INTEL_FOUND, {}},
        {"table entry of another platform", INTEL_CPU,
            intel({.signature = 0x906ea, .extended = {{0x306c3, 0x1}}}), VV, INTEL_FOUND, {}},
        {"same revision", INTEL_CPU, intel({.revision = 3}), {"-v"}, "coretune: skipping @F of rev 0x3: up to date\n", {}},
        {"older revision", INTEL_CPU, intel({.revision = 2}), {}, "", {}},
        {"negative revision", INTEL_CPU, intel({.revision = INT32_MIN + 1}), {"-v"},
            "coretune: skipping @F of rev 0x80000001: up to date\n", {}},
        {"platform number 7", cpu("GenuineIntel", 0x306c3, 3, 7), intel({.flags = 0x80}), {},
            UPDATING, {intel_image(intel({.flags = 0x80}))}},
        {"identity request fails", INTEL_CPU + "fail rdmsr 5 17\n", valid, {},
            "coretune: ioctl(@C): Input/output error\n", {}},
        {"update request fails", INTEL_CPU + "fail update 5\n", valid, {},
            "@F: updating cpu @C from rev 0x3 to rev 0x5... failed.\ncoretune: ioctl(): Input/output error\n", {}},
    });
    // clang-format on
}

// Revisions 5 and 7 on a CPU at 3: whichever comes first is loaded; the
// other only when it is newer than what the CPU then reports.
TEST(IntelUpdate, EachFileSeesTheRevisionLeftByTheOneBefore)
{
    TempDir dir;
    // The different seeds go with different images, so the device can tell the two loads apart and
    // answer each with its own revision.
    std::string five = intel({.revision = 5, .seed = 5});
    std::string seven = intel({.revision = 7, .seed = 7});
    // After an update with the given image the device reports a new value in register 0x8b. Intel
    // keeps the revision in the upper 32 bits, hence the shift. Without these reactions the CPU
    // would go on reporting 3, and both files would look newer in either order.
    std::string cpu = dir.file("cpu", INTEL_CPU + on_update(intel_image(five), 5ULL << 32) +
                                          on_update(intel_image(seven), 7ULL << 32));
    dir.dir("data");
    dir.file("data/five", five);
    dir.file("data/seven", seven);
    Result r = run(program("coretune"), {"-v", "-u", "-d", dir / "data", cpu});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> log = loaded(read_file(cpu));
    // The directory's order is not fixed, so both outcomes are accepted. With five first the CPU
    // goes 3, 5, 7 and there are two loads; with seven first it goes 3, 7 and five is skipped as
    // older.
    if (log.size() == 2) {
        EXPECT_EQ(log, log_of({intel_image(five), intel_image(seven)}));
    } else {
        EXPECT_EQ(log, log_of({intel_image(seven)}));
        // This message is the reason for the -v in the arguments; the row "older revision" shows
        // that such a skip is silent without it.
        EXPECT_NE(r.err.find("skipping " + dir / "data/five" + " of rev 0x5: up to date"), std::string::npos);
    }
    // Whichever order was taken, the CPU has to end at revision 7.
    EXPECT_NE(read_file(cpu).find("msr 8b 0x0000000700000000"), std::string::npos);
}

// The device gets the whole file here, header included, so the rows list the file itself rather
// than a part cut out by intel_image().
TEST(AmdUpdate, SinglePatchFiles)
{
    std::string valid = amd({});
    // 66 is 64 + 2, so a checksum over 4-byte words has a 2-byte rest to deal with. The file has
    // to load, whole.
    std::string odd = amd({.body = 66});
    // No revisions in this message, as this handler compares none: the row that sets register 8b
    // to all ones still expects a load.
    const std::string UPDATING = "@F: updating cpu @C... done.\n";
    // clang-format off
    check_rows({
        {"valid", AMD_CPU, valid, {}, UPDATING, {valid}},
        {"valid, -v -v", AMD_CPU, valid, VV, AMD_FOUND + UPDATING, {valid}},
        {"body not a multiple of 4", AMD_CPU, odd, {}, UPDATING, {odd}},
        {"no revision check", AMD_CPU + "msr 8b ffffffffffffffff\n", valid, {}, UPDATING, {valid}},
        {"other signature", AMD_CPU, amd({.signature = 0x40f33}), {"-v", "-v", "-v"}, AMD_FOUND, {}},
        {"marker", AMD_CPU, amd({.marker = 0xaaab0001}), VV,
            AMD_FOUND + "coretune: @F is not a valid amd firmware: version mismatch\n", {}},
        {"bad checksum", AMD_CPU, amd({.bad_checksum = true}), VV,
            AMD_FOUND + "coretune: @F: update data checksum invalid\n", {}},
        {"short", AMD_CPU, valid.substr(0, 63), VV, AMD_FOUND + "coretune: file too short: @F\n", {}},
        // The family probe asks for leaf 1 too: its failure is reported, and
        // the CPU counts as older than family 0x10.
        {"identity request fails", AMD_CPU + "fail cpuid 5 1\n", valid, {},
            "coretune: ioctl(): Input/output error\ncoretune: ioctl(): Input/output error\n", {}},
    });
    // clang-format on
}

// Without a revision check nothing stops a second load of the same patch, even though the first
// one succeeded.
TEST(AmdUpdate, SinglePatchIsLoadedOnEveryRun)
{
    TempDir dir;
    std::string file = amd({});
    std::string cpu = dir.file("cpu", AMD_CPU);
    dir.dir("data");
    dir.file("data/f", file);
    // Both runs use the same device file, so its log adds up over them and holds two equal lines
    // at the end.
    for (int k = 0; k < 2; k++)
        EXPECT_EQ(run(program("coretune"), {"-u", "-d", dir / "data", cpu}).status, 0);
    EXPECT_EQ(loaded(read_file(cpu)), log_of({file, file}));
}

// The CPU is at level 0x15, and a patch counts only if it is newer: 0x14 and 0x15 are left alone,
// 0x20 is loaded. The handler first turns the signature 0x800f12 into an equivalence id, 0x1010,
// through the table in the first section, then picks the highest revision among the patches with
// that id. The rejection rows expect no load whatever the file holds besides the bad section.
TEST(Amd10hUpdate, Containers)
{
    // Sets the two fields that matter for the choice; the others keep the defaults of Patch, among
    // them the id 0x1010 that matches this CPU.
    auto patch = [](uint32_t revision, uint32_t seed) { return Patch{.revision = revision, .seed = seed}; };
    // The newest patch is in the middle, so neither taking the first newer one (0x10 is older than
    // 0x15, which leads straight to 0x30) nor letting the last one win would pass unnoticed: the
    // latter would load 0x20.
    Container three = {.patches = {patch(0x10, 1), patch(0x30, 2), patch(0x20, 3)}};
    std::string three_file = container(three);
    // The device is to receive the bytes of the chosen patch alone, without the container around
    // it.
    std::string best = patch_bytes(patch(0x30, 2));
    // The default patch, of revision 0x20.
    std::string one = patch_bytes(Patch{});
    const std::string TO_30 = "@F: updating cpu @C to revision 0x30... done.\n";
    const std::string TO_20 = "@F: updating cpu @C to revision 0x20... done.\n";
    // Expected when the level read back after the load is still the old one. AMD17_CPU has no
    // reaction to an update, so it stays at 0x15 although the request itself succeeded.
    const std::string AFTER = "coretune: revision after update 0x15\n";
    // AMD keeps the patch level in the lower half of the register, so 0x30 is given unshifted,
    // unlike the Intel revisions.
    const std::string LOADED = AMD17_CPU + on_update(best, 0x30);
    // Leaves @F in the text for check_rows() to fill in.
    auto rejected = [](const char* why) {
        return "coretune: @F is not a valid amd firmware: " + std::string(why) + "\n";
    };
    // A patch tied to a northbridge gives a message at -v -v, but it is still selected and loaded.
    Container chipset = {.patches = {Patch{.northbridge = 0x1022}}};
    // The first patch alone would be acceptable, being newer than 0x15. The wrong type of the
    // section after it rejects the whole file, so the sections have to be checked through to the
    // end before anything is loaded.
    Container bad_type = {.patches = {patch(0x20, 1), Patch{.type = 2}}};
    // The CPU's entry is the last one and no zero entry follows. The lookup must find it and must
    // stop where the section ends instead of reading on into the patch.
    Container unterminated = {.table = {{0x100f22, 0x2020}, {0x800f12, 0x1010}}, .terminated = false};
    // The zero entry ends the table, so the CPU's entry behind it must not be found although it
    // lies within the section.
    Container after_end = {.table = {{0x100f22, 0x2020}, {0, 0}, {0x800f12, 0x1010}}};
    // The signature is listed, but with id 0, which is treated as if the CPU were missing from the
    // table.
    Container zero_id = {.table = {{0x800f12, 0}}};
    // Checks that the patch size is taken from the file: the message and the image have 1000
    // bytes, where the default patch has 64.
    Container long_patch = {.patches = {Patch{.size = 1000}}};
    std::string long_file = container(long_patch);
    // clang-format off
    check_rows({
        {"newest of three", LOADED, three_file, {}, TO_30, {best}},
        {"newest of three, -v", LOADED, three_file, {"-v"}, AMD17_FOUND + "coretune: selected ucode size is 64\n" + TO_30, {best}},
        {"newest of three, -v -v -v", LOADED, three_file, {"-v", "-v", "-v"},
            AMD17_FOUND + "coretune: equiv_id: 1010\ncoretune: selecting revision: 30\n"
                + "coretune: selected ucode size is 64\n" + TO_30, {best}},
        {"level unchanged after loading", AMD17_CPU, three_file, {}, TO_30 + AFTER, {best}},
        {"a longer patch", AMD17_CPU + on_update(patch_bytes(Patch{.size = 1000}), 0x20), long_file, {"-v"},
            AMD17_FOUND + "coretune: selected ucode size is 1000\n" + TO_20, {patch_bytes(Patch{.size = 1000})}},
        {"equal to the current level", AMD17_CPU, container({.patches = {patch(0x15, 1)}}), {}, "", {}},
        {"older than the current level", AMD17_CPU, container({.patches = {patch(0x14, 1)}}), {"-v", "-v", "-v"},
            AMD17_FOUND + "coretune: equiv_id: 1010\n", {}},
        {"another equivalence id", AMD17_CPU, container({.patches = {Patch{.equiv_id = 0x1011}}}), {}, "", {}},
        {"chipset-specific", AMD17_CPU + on_update(patch_bytes(chipset.patches[0]), 0x20), container(chipset), VV,
            AMD17_FOUND + "coretune: Chipset-specific microcode is not supported\n"
                + "coretune: selected ucode size is 64\n" + TO_20, {patch_bytes(chipset.patches[0])}},
        {"not in the table", AMD17_CPU, container({.table = {{0x800f11, 0x1010}}}), VV,
            AMD17_FOUND + "coretune: CPU is not found in the equivalence table\n", {}},
        {"equivalence id 0", AMD17_CPU, container(zero_id), VV,
            AMD17_FOUND + "coretune: CPU is not found in the equivalence table\n", {}},
        {"table ends at its section", AMD17_CPU + on_update(one, 0x20), container(unterminated), {}, TO_20, {one}},
        {"entry after the zero entry", AMD17_CPU, container(after_end), VV,
            AMD17_FOUND + "coretune: CPU is not found in the equivalence table\n", {}},
        {"section of type 2", AMD17_CPU, container(bad_type), VV, AMD17_FOUND + rejected("section has incorret type"), {}},
        {"trailing bytes", AMD17_CPU, container({.trailing = "1234567"}), VV, AMD17_FOUND + rejected("file is truncated"), {}},
        {"trailing section header", AMD17_CPU, container({.trailing = std::string(8, '\0')}), VV,
            AMD17_FOUND + rejected("section has incorret type"), {}},
        {"patch beyond the end", AMD17_CPU, container({}).substr(0, container({}).size() - 1), VV,
            AMD17_FOUND + rejected("file is truncated"), {}},
        {"patch too short", AMD17_CPU, container({.patches = {Patch{.size = 63}}}), VV,
            AMD17_FOUND + rejected("section is too short"), {}},
        {"bad magic", AMD17_CPU, container({.magic = 0x00414d45}), VV, AMD17_FOUND + rejected("bad magic"), {}},
        {"first section type", AMD17_CPU, container({.first_type = 1}), VV,
            AMD17_FOUND + rejected("first section is not CPU equivalence table"), {}},
        {"first section empty", AMD17_CPU, container({.table_size = 0}), VV,
            AMD17_FOUND + rejected("first section is empty"), {}},
        {"first section beyond the end", AMD17_CPU, container({.table_size = 0xfffffff8}), VV,
            AMD17_FOUND + rejected("file is truncated"), {}},
        {"first section too short", AMD17_CPU, container({.table_size = 8}), VV,
            AMD17_FOUND + rejected("first section is too short"), {}},
        {"shorter than a header", AMD17_CPU, std::string(11, 'D'), VV, AMD17_FOUND + "coretune: file too short: @F\n", {}},
        {"patch level unreadable", cpu("AuthenticAMD", 0x800f12, 0) + "fail rdmsr 5\n", three_file, {},
            "coretune: ioctl(@C): Input/output error\n", {}},
        {"update request fails", AMD17_CPU + "fail update 16\n", three_file, {},
            "@F: updating cpu @C to revision 0x30... failed.\ncoretune: ioctl(): Device or resource busy\n", {}},
    });
    // clang-format on
}

// Selection is like Intel's, by signature and newer revision, with two differences that have their
// own rows: revision 0 is loaded regardless of the CPU's, and a data size of 0 is taken literally
// instead of meaning 2000.
TEST(ViaUpdate, ValidationAndSelection)
{
    std::string valid = via({});
    // The update request is still made, with no data; hence the list with one empty string instead
    // of an empty list.
    std::string empty_data = via({.data_size = 0});
    // Run against a CPU at revision 9, where an ordinary file with a lower number would be skipped
    // as up to date.
    std::string always = via({.revision = 0});
    const std::string UPDATING = "@F: updating cpu @C from rev 0x3 to rev 0x5... done.\n";
    // clang-format off
    check_rows({
        {"valid", VIA_CPU, valid, {}, UPDATING, {intel_image(valid)}},
        {"valid, -v -v", VIA_CPU, valid, VV, VIA_FOUND + UPDATING, {intel_image(valid)}},
        {"revision 0 is always loaded", cpu("CentaurHauls", 0x6f8, 9), always, {},
            "@F: updating cpu @C from rev 0x9 to rev 0... done.\n", {intel_image(always)}},
        {"same revision", VIA_CPU, via({.revision = 3}), {"-v"}, "coretune: skipping @F of rev 0x3: up to date\n", {}},
        {"loader revision 2", VIA_CPU, via({.loader = 2}), VV,
            VIA_FOUND + "coretune: @F is not a valid via firmware: version mismatch\n", {}},
        {"marker", VIA_CPU, via({.marker = 0x53415253}), VV,
            VIA_FOUND + "coretune: @F is not a valid via firmware: version mismatch\n", {}},
        {"data size 0", VIA_CPU, empty_data, {}, UPDATING, {""}},
        {"total size beyond the file", VIA_CPU, via({.total_size = 113}), VV, VIA_FOUND + "coretune: file too short: @F\n", {}},
        {"data beyond the file", VIA_CPU, via({.data_size = 64}).substr(0, 111), VV,
            VIA_FOUND + "coretune: file too short: @F\n", {}},
        {"bad checksum", VIA_CPU, via({.bad_checksum = true}), VV, VIA_FOUND + "coretune: @F: update data checksum invalid\n", {}},
        {"other signature", VIA_CPU, via({.signature = 0x6f9}), VV, VIA_FOUND, {}},
        {"short", VIA_CPU, valid.substr(0, 47), VV, VIA_FOUND + "coretune: file too short: @F\n", {}},
        {"register 0x17 unreadable", VIA_CPU + "fail rdmsr 5 17\n", valid, {}, "coretune: ioctl(@C): Input/output error\n", {}},
    });
    // clang-format on
}

TEST(ViaUpdate, HugeDataSizeDoesNotWrap)
{
    std::string file = via({});
    // Offset 28 holds the data size. Added to the 48-byte header in 32 bits, 0xffffffff gives 47,
    // less than the file's length, so a size check with wrapping arithmetic would accept it and go
    // on to read far past the end.
    put32(file, 28, 0xffffffff);
    check_rows({{"data size 2^32-1", VIA_CPU, file, VV, VIA_FOUND + "coretune: file too short: @F\n", {}}});
}

// The vendor table: AMD before family 0x10 goes to the single-patch
// handler (silent at -v), from 0x10 on to the container handler.
TEST(UpdateDriver, VendorAndFamilyChooseTheHandler)
{
    struct Probe {
        std::string cpu;
        std::string err;
    };
    // 0x100f00 is the lowest signature on the container side: family 0xf plus extended family 0x1
    // makes 0x10. No patch level is given for it, and revision 0 is expected.
    const Probe probes[] = {
        {AMD_CPU, ""},
        {cpu("AuthenticAMD", 0x100f00, 0),
         "coretune: found cpu family 0xf model 0 stepping 0 extfamily 0x1 extmodel 0.\n"
         "coretune: microcode revision 0\n"},
        {AMD17_CPU, AMD17_FOUND},
    };
    for (const Probe& p : probes) {
        TempDir dir;
        std::string cpu_file = dir.file("cpu", p.cpu);
        dir.dir("data");
        // One byte is too short for either handler, and at a single -v that is not reported. What
        // remains on standard error are the handler's own opening lines, which tell the two apart.
        dir.file("data/f", "x");
        Result r = run(program("coretune"), {"-v", "-u", "-d", dir / "data", cpu_file});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(without_default_dir(r.err), p.err);
    }
}

// Failures that concern the device as a whole end with status 1, unlike a bad microcode file or a
// failed update, which leave the status at 0.
TEST(UpdateDriver, RunFailures)
{
    TempDir dir;
    struct Failure {
        std::string cpu;
        std::string err;
    };
    // The four NUL characters are not expected output but a mark: they send the second case to the
    // branch that builds its text from repeated lines.
    const Failure failures[] = {
        {vendor_line("NoSuchVendor"), "coretune: cannot find the appropriate handler for device\n"},
        {"fail cpuid 5\n", std::string(4, '\0')},
    };
    for (const Failure& f : failures) {
        std::string cpu = dir.file("cpu", f.cpu);
        Result r = run(program("coretune"), {"-u", cpu});
        EXPECT_EQ(r.status, 1);
        if (f.err[0] != '\0') {
            EXPECT_EQ(r.err, f.err);
        } else {
            // With all cpuid requests failing, four errors are reported before the search for a
            // handler gives up. The count is part of the check, so a change in how many requests
            // that search makes shows up here.
            std::string one = "coretune: ioctl(): Input/output error\n";
            EXPECT_EQ(r.err, one + one + one + one + "coretune: cannot find the appropriate handler for device\n");
        }
    }
    Result r = run(program("coretune"), {"-u", dir / "none"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "coretune: error opening " + dir / "none" + " for reading: No such file or directory\n");
}

TEST(UpdateDriver, DirectoryEntries)
{
    TempDir dir;
    std::string cpu = dir.file("cpu", INTEL_CPU);
    std::string valid = intel({});
    dir.dir("data");
    dir.dir("data/sub");
    dir.file("data/sub/inner", valid); // not walked
    // The link leads to a regular file outside the data directory. It is followed, and the update
    // message names the link's path, not the target's.
    dir.symlink(dir / "elsewhere", "data/link");
    dir.file("elsewhere", valid);
    dir.symlink("missing", "data/dangling");
    // Opening a FIFO for reading blocks until a writer appears, so the program has to reject it by
    // type beforehand. If it did not, the timeout below would end the run and timed_out would show
    // it.
    ASSERT_EQ(mkfifo((dir / "data/fifo").c_str(), 0644), 0);
    std::string data = dir / "data";
    Result r = run(program("coretune"), {"-v", "-v", "-u", "-d", dir / "none", "-d", data, cpu}, {.timeout = 20});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timed_out);
    std::vector<std::string> got = lines(without_default_dir(r.err));
    // Directory order differs between file systems, so both lists are sorted and the order of the
    // messages is not checked here.
    std::sort(got.begin(), got.end());
    std::vector<std::string> expected = {
        "coretune: skipping " + data + "/.: is a directory",
        "coretune: skipping " + data + "/..: is a directory",
        "coretune: skipping " + data + "/sub: is a directory",
        "coretune: skipping " + data + "/fifo: not a regular file",
        "coretune: stat(" + data + "/dangling): No such file or directory",
        "coretune: skipping directory " + dir / "none" + ": not accessible",
        "coretune: found cpu type 0 family 0x6 model 0xc stepping 0x3.",
        data + "/link: updating cpu " + cpu + " from rev 0x3 to rev 0x5... done.",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    // Has to come before the second run, which adds another load to the same log.
    EXPECT_EQ(loaded(read_file(cpu)), log_of({intel_image(valid)}));
    // Without -v nothing of this is said but the update and the failed stat.
    r = run(program("coretune"), {"-u", "-d", dir / "none", "-d", data, cpu}, {.timeout = 20});
    got = lines(r.err);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{data + "/link: updating cpu " + cpu + " from rev 0x3 to rev 0x5... done.",
                                             "coretune: stat(" + data + "/dangling): No such file or directory"}));
}

// A huge (sparse) file is not mapped, summed or walked; the next file is.
TEST(UpdateDriver, HugeFilesAreSkipped)
{
    TempDir dir;
    std::string cpu = dir.file("cpu", AMD_CPU);
    dir.dir("data");
    std::string huge = dir.file("data/huge", amd({}));
    // Extends the file to 3 GiB with a hole that takes up no disk space. The valid patch at its
    // start stays in place, so its size is what must keep it from being used. The LL matters: 3 <<
    // 30 does not fit in an int.
    ASSERT_EQ(truncate(huge.c_str(), 3LL << 30), 0);
    std::string valid = amd({});
    std::string small = dir.file("data/small", valid);
    Result r = run(program("coretune"), {"-v", "-v", "-u", "-d", dir / "data", cpu}, {.timeout = 20});
    EXPECT_EQ(r.status, 0);
    // Searched for rather than compared in full, because either file may come first and the lines
    // for "." and ".." are there too.
    EXPECT_NE(r.err.find("coretune: file too large: " + huge + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(small + ": updating cpu " + cpu + "... done.\n"), std::string::npos) << r.err;
    // Both files begin with the same patch, so a single log entry shows that one of them was left
    // out; the message checked above names the other as loaded.
    EXPECT_EQ(loaded(read_file(cpu)), log_of({valid}));
}

TEST(UpdateDriver, PathsThatDoNotFit)
{
    TempDir dir;
    std::string cpu = dir.file("cpu", INTEL_CPU);
    std::string deep = "data";
    dir.dir(deep);
    // Each round adds 101 characters, so the loop ends with a directory path of 900 to 1000. With
    // "/short" that makes at most 1006, with the 200-character name at least 1101; the program's
    // path buffer has to lie between the two. Single names stay below the usual limit of 255.
    while ((dir / deep).size() < 900) {
        deep += "/" + std::string(100, 'd');
        dir.dir(deep);
    }
    std::string name(200, 'f');
    dir.file(deep + "/" + name, intel({}));
    dir.file(deep + "/short", intel({}));
    Result r = run(program("coretune"), {"-u", "-d", dir / deep, cpu});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("coretune: skipping " + name + ", buffer too short\n"), std::string::npos) << r.err;
    // The one load is from "short": a path that does not fit costs that entry alone, not the rest
    // of the directory.
    EXPECT_EQ(loaded(read_file(cpu)).size(), 1u);
}

TEST(UpdateDriver, UnreadableFilesAndDevices)
{
    // Root is needed to start the program under another user id, and root itself would not be
    // stopped by the file modes set below.
    SKIP_UNLESS_ROOT();
    TempDir dir;
    // Lets the unprivileged user reach the files inside; otherwise the directory would be what
    // refuses access, not the file under test.
    chmod(dir.path().c_str(), 0755);
    std::string cpu = dir.file("cpu", INTEL_CPU, 0666);
    dir.dir("data");
    std::string file = dir.file("data/f", intel({}), 0);
    Result r = run(program("coretune"), {"-u", "-d", dir / "data", cpu}, {.uid = 65534});
    // The device is readable and writable for this user, so the microcode file of mode 0 is the
    // one thing that cannot be opened.
    EXPECT_EQ(r.err, "coretune: open(" + file + "): Permission denied\n");
    chmod(cpu.c_str(), 0444);
    r = run(program("coretune"), {"-u", "-d", dir / "data", cpu}, {.uid = 65534});
    EXPECT_EQ(r.status, 0);
    // The unreadable microcode file is still there, yet it is not mentioned: without write access
    // to the device the program stops before it gets to the files.
    EXPECT_EQ(r.err, "coretune: could not open " + cpu + " for writing: Permission denied\n");
}

// -d a -d b: b first, then a, then the default directory. Each holds a
// newer revision than the one before, so all three load only in that order.
TEST(UpdateDriver, DirectoriesInReverseOrderThenTheDefault)
{
    SKIP_UNLESS_ROOT();
    Sandbox box;
    ASSERT_TRUE(box.ok()) << box.error();
    TempDir dir;
    std::string five = intel({.revision = 5, .seed = 5});
    std::string seven = intel({.revision = 7, .seed = 7});
    std::string nine = intel({.revision = 9, .seed = 9});
    // The CPU moves to the revision of each image it is given. If "a" were read first, it would go
    // to 7 and five would be skipped as older, so a wrong order shows as a shorter log.
    std::string cpu =
        dir.file("cpu", INTEL_CPU + on_update(intel_image(five), 5ULL << 32) +
                            on_update(intel_image(seven), 7ULL << 32) + on_update(intel_image(nine), 9ULL << 32));
    dir.dir("a");
    dir.dir("b");
    dir.file("a/seven", seven);
    dir.file("b/five", five);
    // Placed through the sandbox, which is then passed to the run, so that the program finds it
    // under its fixed path.
    box.place_file(std::string(DEFAULT_DIR) + "/nine", nine);
    Result r = run(program("coretune"), {"-u", "-d", dir / "a", "-d", dir / "b", cpu}, {.sandbox = &box});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(loaded(read_file(cpu)), log_of({intel_image(five), intel_image(seven), intel_image(nine)})) << r.err;
}

// This machine's CPU: the update path stops at the register the kernel
// cannot read, for every file.
TEST(UpdateDriver, RealCpu)
{
    // With that device present the register read could succeed, and the error expected below would
    // not occur.
    if (exists("/dev/cpu/0/msr"))
        GTEST_SKIP() << "this kernel offers /dev/cpu/0/msr";
    TempDir dir;
    dir.dir("data");
    // One byte is no valid microcode for any handler, and the expected output does not complain
    // about its length: the register is read before the file is judged.
    dir.file("data/f", "x");
    Result r = run(program("coretune"), {"-u", "-d", dir / "data", "/dev/cpuctl0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "coretune: ioctl(/dev/cpuctl0): No such device\n");
}

} // namespace
