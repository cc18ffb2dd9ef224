// The manifest's compressed-copy and delta attributes as the updater reads
// them, the names their files take, the spools made for them, and the bounded
// unpacking of what they hold.
#include <gtest/gtest.h>

#include <zstd.h>

#include <atomic>

#include "files/file_entry.h"
#include "files/packed_ways.h"
#include "files/working_leftovers.h"
#include "patch/zstd_unpack.h"
#include "run/channel/manifest.h"
#include "temp_dir.h"

namespace corvane {
namespace {

// Fillers of the right length, 64 hex digits for SHA-256 and 32 for MD5. Each repeats its own
// letter, so a parser that swapped two fields would fail the comparisons.
const std::string sha = std::string(64, 'a');
const std::string md5 = std::string(32, 'b');
const std::string base = std::string(32, 'c');

// A compressed copy is written as size:sha256:md5. A delta item puts the MD5 of its base file in
// front of the same three fields, and spaces separate the items. Text of another shape yields an
// unusable copy or a missing item, not an error.
TEST(PackedWays, AttributesOfAnotherShapeAreIgnored) {
    const struct {
        const char* text;
        bool usable;
    } copies[] = {
        {"", false},
        {"10", false},
        {"10:SHA:MD5", false},
        {"-1:aaaa:bbbb", false},
    };
    for (const auto& c : copies) EXPECT_EQ(parseCompressedAttribute(c.text).usable(), c.usable) << c.text;
    // Only the SHA-256 is given in upper case, so writing the copy back below must differ from
    // this input in that field alone.
    const PackedCopy copy = parseCompressedAttribute("1234:" + std::string(64, 'A') + ":" + md5);
    EXPECT_TRUE(copy.usable());
    EXPECT_EQ(copy.size, 1234);
    EXPECT_EQ(copy.sha256, sha) << "lower-cased";
    EXPECT_EQ(compressedAttribute(copy), "1234:" + sha + ":" + md5);

    const std::string good = base + ":99:" + sha + ":" + md5;
    // Four items follow one another here: a good one, one whose fields are no digests, one that
    // lacks its last MD5, and a second good one. The double space after the first must not count
    // as an item.
    const std::vector<DeltaCopy> deltas = parseDeltasAttribute(good + "  x:1:2:3 " + base + ":7:" + sha + " " +
                                                               std::string(32, 'd') + ":5:" + sha + ":" + md5);
    ASSERT_EQ(deltas.size(), 2u) << "the items of another shape are left out";
    EXPECT_EQ(deltas[0].baseMd5, base);
    EXPECT_EQ(deltas[0].copy.size, 99);
    EXPECT_EQ(deltas[1].baseMd5, std::string(32, 'd'));
    // Writing the list back gives one space between items and nothing of the two that were left
    // out.
    EXPECT_EQ(deltasAttribute(deltas), good + " " + std::string(32, 'd') + ":5:" + sha + ":" + md5);
}

// Size 5 belongs to the file itself, 3 to its compressed copy and 2 to the delta, so a mix-up of
// the three would show.
TEST(PackedWays, TheManifestNamesThemOnTheEntry) {
    PendingQueue queue;
    ASSERT_TRUE(parseManifest("<files><file hash=\"" + md5 + "\" size=\"5\" zst=\"3:" + sha + ":" + md5 +
                                  "\" deltas=\"" + base + ":2:" + sha + ":" + md5 + "\">a/b.bin</file></files>",
                              queue));
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].path, "a/b.bin");
    EXPECT_EQ(queue[0].packed->compressed.size, 3);
    ASSERT_EQ(queue[0].packed->deltas.size(), 1u);
    EXPECT_EQ(queue[0].packed->deltas[0].baseMd5, base);
}

// Copies of an entry must be independent, and an entry without ways must still be readable through
// the arrow, as an empty set of ways.
TEST(PackedWays, AnEntryHoldsItsWaysAsAValueOfItsOwn) {
    const FileEntry none{"a.bin", md5};
    EXPECT_FALSE(none.packed->any());
    EXPECT_TRUE(none.packed->deltas.empty());
    EXPECT_FALSE(FileEntry(none).packed->compressed.usable());

    FileEntry listed{"b.bin", md5};
    listed.packed = PackedWays{parseCompressedAttribute("3:" + sha + ":" + md5), {}};
    FileEntry copy = listed;
    // Replaces the ways after the copy was taken. If the two entries shared one object, the copy
    // would now show a delta and lose its size of 3.
    listed.packed = PackedWays{{}, parseDeltasAttribute(base + ":2:" + sha + ":" + md5)};
    EXPECT_EQ(copy.packed->compressed.size, 3) << "a copy keeps what it was given";
    EXPECT_TRUE(copy.packed->deltas.empty());
    EXPECT_FALSE(listed.packed->compressed.usable());
    ASSERT_EQ(listed.packed->deltas.size(), 1u);
    copy = listed;
    EXPECT_EQ(copy.packed->deltas[0].baseMd5, base);
    // Assigning an entry without ways must clear what the target held, and the entry it was copied
    // from earlier keeps its delta.
    copy = none;
    EXPECT_FALSE(copy.packed->any());
    EXPECT_EQ(listed.packed->deltas.size(), 1u);
}

// The spool suffix comes off first, with the resume note's suffix if there is one, then the suffix
// of the packed form. A delta suffix is removed only together with an MD5 before it; otherwise it
// counts as part of the file's own name, as in game.x.corvane-delta.
TEST(PackedWays, TheirSpoolsBelongToTheFileTheyUnpackTo) {
    const struct {
        std::string name;
        std::string file;  // spooledFileOf
    } cases[] = {
        {"game.corvane-zst.corvane-part", "game"},
        {"game.corvane-zst.corvane-part.corvane-resume", "game"},
        {"game." + base + ".corvane-delta.corvane-part", "game"},
        {"game.x.corvane-delta.corvane-part", "game.x.corvane-delta"},  // no MD5 before the suffix
        {"game.corvane-part", "game"},
        {"game.corvane-zst", ""},  // not a spool
    };
    for (const auto& c : cases) EXPECT_EQ(spooledFileOf(c.name), c.file) << c.name;
    EXPECT_EQ(compressedNameOf("d/f.pak"), "d/f.pak.corvane-zst");
    EXPECT_EQ(deltaNameOf("d/f.pak", base), "d/f.pak." + base + ".corvane-delta");
}

// Makes one zstd frame. With a prefix the frame may refer back to those bytes, which makes it a
// delta. The prefix is referenced, not copied, so it must live until the compression is done, and
// it applies to this one frame only.
std::string compressed(const std::string& bytes, const std::string* prefix = nullptr) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    if (prefix != nullptr) ZSTD_CCtx_refPrefix(context, prefix->data(), prefix->size());
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    out.resize(ZSTD_compress2(context, out.data(), out.size(), bytes.data(), bytes.size()));
    ZSTD_freeCCtx(context);
    return out;
}

struct Unpacked {
    bool ok;
    std::string bytes;
    std::string why;
};

// Runs unpackZstd from one string into another. Whatever was written stays in the result even when
// the unpacking fails, so callers can check how much came out before the refusal.
Unpacked unpack(const std::string& packed, std::uint64_t listed, const std::string* prefix = nullptr,
                int windowLog = CompressedWindowLog) {
    std::size_t at = 0;
    Unpacked result{false, {}, {}};
    const std::atomic<bool> cancelled{false};
    result.ok = unpackZstd(
        [&](char* data, std::size_t size) {
            // Hands out no more than was asked for or is left, and returns 0 once the packed bytes
            // are used up.
            const std::size_t count = std::min<std::size_t>(size, packed.size() - at);
            std::copy(packed.data() + at, packed.data() + at + count, data);
            at += count;
            return count;
        },
        prefix, UnpackLimits{listed, windowLog},
        [&](const char* data, std::size_t size) {
            result.bytes.append(data, size);
            return true;
        },
        cancelled, result.why);
    return result;
}

TEST(ZstdUnpack, UnpacksExactlyTheListedSizeAndRefusesTheRest) {
    // The random part hardly compresses and the run of x almost vanishes, so half of the packed
    // bytes ends well inside the frame.
    const std::string text = test::randomBytes(300000, 1) + std::string(700000, 'x');
    const std::string packed = compressed(text);
    const Unpacked whole = unpack(packed, text.size());
    EXPECT_TRUE(whole.ok) << whole.why;
    EXPECT_TRUE(whole.bytes == text);

    // Each row spoils one thing about a working call, and the reason given must contain the row's
    // text. The listed size is off by one in either direction, so the check has to be exact.
    const struct {
        const char* name;
        std::string packed;
        std::uint64_t listed;
        const char* why;
    } refused[] = {
        {"more than listed", packed, text.size() - 1, "more than the listed size"},
        {"less than listed", packed, text.size() + 1, "less than the listed size"},
        {"cut short", packed.substr(0, packed.size() / 2), text.size(), "cut short"},
        {"bytes after the frame", packed + "junk", text.size(), "after the end"},
        {"not zstd", "plain text, no frame", 20, "does not unpack"},
    };
    for (const auto& c : refused) {
        const Unpacked result = unpack(c.packed, c.listed);
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_NE(result.why.find(c.why), std::string::npos) << c.name << ": " << result.why;
        EXPECT_LE(result.bytes.size(), c.listed) << c.name << ": never more than listed comes out";
    }
}

// Fed as a transfer feeds it, in pieces of any size: the same file, and a
// frame that would hold more history than its file needs is refused at its
// header, before the decoder takes its window.
TEST(ZstdUnpack, PiecesOfAnySizeGiveTheSameFileAndTheWindowIsBoundedAtTheHeader) {
    const std::string text = test::randomBytes(200000, 5) + std::string(300000, 'y');
    const std::string packed = compressed(text);
    // With pieces of one byte even the frame header arrives split, and the last size hands over
    // the whole frame at once.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, packed.size()}) {
        std::string out;
        // The third limit bounds the history a frame may ask for. The unpack helper above leaves
        // it out.
        ZstdUnpacker unpacker(nullptr, UnpackLimits{text.size(), CompressedWindowLog, text.size()},
                              [&](const char* data, std::size_t size) {
                                  out.append(data, size);
                                  return true;
                              });
        bool taken = true;
        for (std::size_t at = 0; at < packed.size() && taken; at += piece)
            taken = unpacker.take(packed.data() + at, std::min(piece, packed.size() - at));
        // finish() is asked only when every piece was taken, so a refusal in the middle is
        // reported with its own reason.
        EXPECT_TRUE(taken && unpacker.finish()) << piece << ": " << unpacker.why();
        EXPECT_TRUE(out == text) << piece;
    }
    // No size in the frame, and a window of 8 MiB for a file of 500,000 bytes.
    ZSTD_CCtx* context = ZSTD_createCCtx();
    // A frame without its content size has to state a window in its header, and that is the figure
    // the history bound is held against.
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 23);
    std::string unsized(ZSTD_compressBound(text.size()), '\0');
    ZSTD_inBuffer input{text.data(), text.size(), 0};
    ZSTD_outBuffer output{unsized.data(), unsized.size(), 0};
    // One call ends the frame, as the output has room for the worst case. The position it leaves
    // is the frame's real length.
    ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
    ZSTD_freeCCtx(context);
    unsized.resize(output.pos);
    std::uint64_t written = 0;
    ZstdUnpacker bounded(nullptr, UnpackLimits{text.size(), CompressedWindowLog, text.size()},
                         [&](const char*, std::size_t size) {
                             written += size;
                             return true;
                         });
    EXPECT_FALSE(bounded.take(unsized.data(), unsized.size()));
    EXPECT_NE(bounded.why().find("larger window"), std::string::npos) << bounded.why();
    // The whole frame was handed over in one call, yet nothing may reach the writer before the
    // window is judged.
    EXPECT_EQ(written, 0u);
    // The same frame unpacks here, which shows that the bound refused it and not some damage in
    // the frame.
    const Unpacked unbounded = unpack(unsized, text.size());
    EXPECT_TRUE(unbounded.ok && unbounded.bytes == text) << "without a history bound it unpacks: " << unbounded.why;
}

TEST(ZstdUnpack, ADeltaNeedsItsOwnBase) {
    const std::string old = test::randomBytes(400000, 2);
    std::string changed = old;
    changed.replace(1000, 50, test::randomBytes(50, 3));
    const std::string delta = compressed(changed, &old);
    // Random bytes do not shrink by themselves, so 400,000 of them in under 2,000 can only come
    // from references to the old file.
    EXPECT_LT(delta.size(), 2000u);
    const Unpacked right = unpack(delta, changed.size(), &old, DeltaWindowLog);
    EXPECT_TRUE(right.ok) << right.why;
    EXPECT_TRUE(right.bytes == changed);
    const std::string other = test::randomBytes(400000, 4);
    const Unpacked wrong = unpack(delta, changed.size(), &other, DeltaWindowLog);
    // Unpacking against the wrong base may fail, or may run to the end and give other bytes.
    // Either is accepted; only success with the right content is ruled out.
    EXPECT_FALSE(wrong.ok && wrong.bytes == changed) << "another base never gives the new file";
}

}  // namespace
}  // namespace corvane
