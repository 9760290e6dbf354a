/*
 * These tests check how a Canon RAW burst roll is indexed and how single frames are named,
 * compared and passed around as media values. The roll tests build a file in memory, often patch a
 * few bytes of its box tables, write it to a temporary folder, call read_burst_index and then read
 * previews through the index. Three outcomes are kept apart: an index, no index for a file that is
 * simply not a roll, and a CanonBurstError with an exact text for a damaged or changed one. The
 * frame and media value tests mostly need no file, since they work on paths and frame numbers.
 */
#include "imaging/canon_burst.h"
#include "tests/imaging/burst_roll_builder.h"
#include "tests/support/fixtures.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <unordered_set>

namespace tsm {
namespace {

using test::be32;
using test::be64;
using test::box;
using test::box64;
using test::build_roll;
using test::burst_tracks;
using test::RollTrack;

class CanonBurstTest : public ::testing::Test {
protected:
    // The default name matters to the nesting test, whose expected error text contains it.
    QString write_roll(const QByteArray& bytes, const QString& name = QStringLiteral("IMG_0042.CR3"))
    {
        const QString path = dir.filePath(name);
        test::write_file(path, bytes);
        return path;
    }

    // The text of the CanonBurstError that `run` throws, or "no error".
    template <typename Run>
    static QString error_of(Run&& run)
    {
        // Only CanonBurstError is caught. An exception of another type leaves the helper and fails
        // the test.
        try {
            run();
        } catch (const CanonBurstError& error) {
            return error.message();
        }
        // Matches none of the expected texts, so a call that should throw but does not fails the
        // comparison.
        return QStringLiteral("no error");
    }

    // Each test gets its own folder, deleted with the fixture.
    QTemporaryDir dir;
};

TEST_F(CanonBurstTest, RollGivesItsFramesInOrderWithTheirPreviews)
{
    // The tracks are kept beside the file so that the previews read back can be compared with the
    // very bytes that went in.
    const QList<RollTrack> tracks = burst_tracks(5);
    const QString path = write_roll(build_roll(tracks));

    const auto index = read_burst_index(path);
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->frame_count(), 5);
    EXPECT_EQ(index->path, path);
    EXPECT_EQ(index->file_size, QFileInfo(path).size());
    EXPECT_TRUE(index->is_current());
    // Equal bytes prove that offset and size were right; decoding then shows that the sample is a
    // whole JPEG of 32 x 24, the default size of solid_jpeg.
    for (int i = 0; i < 5; ++i) {
        const QByteArray preview = read_frame_preview(*index, i);
        EXPECT_EQ(preview, tracks[0].samples[i]) << i;
        const QImage image = QImage::fromData(preview, "JPG");
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(32, 24));
    }
}

TEST_F(CanonBurstTest, RollWithANonAsciiNameIndexesAndStaysCurrent)
{
    // Cyrillic and an umlaut together, so no single 8-bit Western or Cyrillic code page could
    // carry the name. Indexing, the check for changes and the preview read each have to open or
    // find the file by it.
    const QString path = write_roll(build_roll(burst_tracks(2)), QStringLiteral("Серия Ä.CR3"));
    const auto index = read_burst_index(path);
    ASSERT_TRUE(index.has_value());
    EXPECT_TRUE(index->is_current());
    // FF D8 are the two bytes every JPEG starts with.
    EXPECT_EQ(read_frame_preview(*index, 1).left(2), QByteArray("\xFF\xD8"));
}

TEST_F(CanonBurstTest, PreviewTrackMayFollowOtherTracksAndUseWideOffsets)
{
    QList<RollTrack> tracks = burst_tracks(3);
    std::swap(tracks[0], tracks[1]);  // RAW track first: also "vide", but no JPEG
    // After the swap this is the JPEG track. It alone gets 64-bit chunk offsets, so one file mixes
    // both table forms and the reader has to choose per track.
    tracks[1].co64 = true;
    const QString path = write_roll(build_roll(tracks));

    const auto index = read_burst_index(path);
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(read_frame_preview(*index, 2), tracks[1].samples[2]);
}

TEST_F(CanonBurstTest, BoxesOfSizeZeroAndSixtyFourBitSizesAreFollowed)
{
    const QList<RollTrack> tracks = burst_tracks(2);
    // The movie box carries its size in the 64-bit form, which makes its header 16 bytes long
    // instead of 8. The media box has size 0 and is bounded only by the end of the file.
    const QString path = write_roll(build_roll(tracks, {.moov_64bit = true, .mdat_to_end = true}));

    const auto index = read_burst_index(path);
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->frame_count(), 2);
    EXPECT_EQ(read_frame_preview(*index, 1), tracks[0].samples[1]);
}

TEST_F(CanonBurstTest, FilesThatAreNoBurstRollGiveNoIndex)
{
    QList<RollTrack> single = burst_tracks(1);
    // Four frames, so that only the missing JPEG track can be the reason for refusing it, not the
    // frame count.
    QList<RollTrack> raw_only = burst_tracks(4);
    raw_only.removeFirst();
    QList<RollTrack> mismatched = burst_tracks(4);
    mismatched[0].samples.removeLast();  // previews of fewer frames than the roll holds
    const QByteArray ftyp_only = box("ftyp", "crx " + be32(1));

    // None of these is damaged in a way that calls for an error: the answer is an empty optional.
    // The last two are too short for even one box header, which takes 4 bytes of size and 4 of
    // type.
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"single exposure", build_roll(single)},
        {"no moov box", ftyp_only + box("mdat", QByteArray(100, 'x'))},
        {"no JPEG preview track", build_roll(raw_only)},
        {"preview count differs", build_roll(mismatched)},
        {"empty file", QByteArray()},
        {"fewer than 8 bytes", QByteArray("abc")},
    };
    for (const auto& [label, bytes] : cases) {
        const QString path = write_roll(bytes, QStringLiteral("case.CR3"));
        EXPECT_FALSE(read_burst_index(path).has_value()) << label;
    }
}

TEST_F(CanonBurstTest, RealSingleExposureCr3GivesNoIndex)
{
    // A camera file, not a built one, guards against the builder and the reader sharing the same
    // wrong idea of the format.
    EXPECT_FALSE(read_burst_index(test::sample("raw/Canon_EOS_R6_pruned.CR3")).has_value());
}

TEST_F(CanonBurstTest, ChangedRollRefusesPreviews)
{
    const QString path = write_roll(build_roll(burst_tracks(3)));
    const auto index = read_burst_index(path);
    ASSERT_TRUE(index.has_value());

    // Only the modification time moves, by an hour; size and content stay the same. The index must
    // therefore compare times as well as sizes.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                                 QFileDevice::FileModificationTime));
    file.close();

    EXPECT_FALSE(index->is_current());
    // The bytes at the recorded offsets are still good, yet the read is refused: an index is valid
    // only for the state of the file it was made from.
    EXPECT_EQ(error_of([&] { read_frame_preview(*index, 0); }),
              QStringLiteral("RAW Burst изменился, индекс устарел"));

    // A deleted roll makes the index outdated; is_current answers false and does not throw.
    QFile::remove(path);
    EXPECT_FALSE(index->is_current());
}

TEST_F(CanonBurstTest, FrameOutsideTheRollIsAnError)
{
    const auto index = read_burst_index(write_roll(build_roll(burst_tracks(3))));
    ASSERT_TRUE(index.has_value());
    // Three frames have the numbers 0 to 2, so 3 is the first one outside. The negative number
    // goes through the preview call, which must apply the same range check.
    EXPECT_EQ(error_of([&] { index->frame(3); }), QStringLiteral("Кадр RAW Burst вне диапазона: 3"));
    EXPECT_EQ(error_of([&] { read_frame_preview(*index, -1); }),
              QStringLiteral("Кадр RAW Burst вне диапазона: -1"));
}

TEST_F(CanonBurstTest, MissingRollIsAReadError)
{
    // The text names the file without its folder.
    EXPECT_EQ(error_of([&] { read_burst_index(dir.filePath("gone.CR3")); }),
              QStringLiteral("Не удалось прочитать CR3: gone.CR3"));
}

// Malformed box structures, each with the error it must give.
TEST_F(CanonBurstTest, CraftedBoxesFailWithTheirOwnTexts)
{
    const QByteArray ftyp = box("ftyp", "crx " + be32(1));
    const QByteArray good = build_roll(burst_tracks(2));
    // A box begins with its 4-byte size and the type follows, so the box starts 4 bytes before the
    // place where its type is found.
    const qsizetype moov_at = good.indexOf("moov") - 4;

    QByteArray past_end = good;
    // The movie box now claims the length of the whole file. As it starts at moov_at and not at 0,
    // its end falls moov_at bytes past the end of the file.
    past_end.replace(moov_at, 4, be32(static_cast<std::uint32_t>(good.size())));

    // Claims 4000 bytes inside a parent that holds only 4 + 4 + 16 = 24.
    const QByteArray bad_trak = box("trak", be32(4000) + "mdia" + QByteArray(16, '\0'));
    // A size of 1 announces a 64-bit size after the type, but just 4 of its 8 bytes are there.
    const QByteArray wide_trak = box("trak", be32(1) + "mdia" + be32(0));

    // Top-level and nested boxes have separate texts, so each case also pins which level noticed
    // the fault. The two undersized boxes claim 4 bytes with an 8-byte header and 12 bytes with a
    // 16-byte one; a reader that accepted such sizes would step to a place inside the header.
    const std::vector<std::tuple<const char*, QByteArray, QString>> cases = {
        {"top box past the end", past_end, QStringLiteral("Некорректный размер CR3-box")},
        {"top box smaller than its header", ftyp + be32(4) + "free" + QByteArray(8, '\0'),
         QStringLiteral("Некорректный размер CR3-box")},
        {"64-bit size smaller than its header", ftyp + be32(1) + "free" + be64(12),
         QStringLiteral("Некорректный размер CR3-box")},
        {"64-bit size cut off", ftyp + be32(1) + "moov" + QByteArray(4, '\0'),
         QStringLiteral("Обрезанный расширенный заголовок CR3-box")},
        {"nested box past its parent", ftyp + box("moov", bad_trak),
         QStringLiteral("Некорректный вложенный CR3-box")},
        {"nested 64-bit size cut off", ftyp + box("moov", wide_trak),
         QStringLiteral("Обрезанный расширенный вложенный CR3-box")},
        {"roll cut inside the movie box", good.left(moov_at + 200),
         QStringLiteral("Некорректный размер CR3-box")},
    };
    for (const auto& [label, bytes, expected] : cases) {
        const QString path = write_roll(bytes, QStringLiteral("crafted.CR3"));
        EXPECT_EQ(error_of([&] { read_burst_index(path); }), expected) << label;
    }
}

TEST_F(CanonBurstTest, DeeplyNestedTrackFailsAsUnparsable)
{
    // Each box adds 8 bytes, so 5001 of them come to 40008 bytes. The file is small and every size
    // in it is consistent; the depth alone has to be stopped, before recursion could use up the
    // stack.
    QByteArray nested = box("stbl", QByteArray());
    for (int i = 0; i < 5000; ++i)
        nested = box("mdia", nested);
    const QString path = write_roll(box("ftyp", "crx ") + box("moov", box("trak", nested)));
    EXPECT_EQ(error_of([&] { read_burst_index(path); }),
              QStringLiteral("Не удалось разобрать таблицы CR3: IMG_0042.CR3"));
}

TEST_F(CanonBurstTest, MovieBoxOverTheLimitIsRefusedWithoutReadingIt)
{
    const QString path = dir.filePath("huge.CR3");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(box("ftyp", "crx "));
    // Only the header is written: 8 bytes for itself plus MAX_MOOV_BYTES of claimed content.
    file.write(be32(static_cast<std::uint32_t>(MAX_MOOV_BYTES + 8)) + "moov");
    // The file is stretched until the box fits exactly. Otherwise the check against the end of the
    // file would reject it first, with another text.
    ASSERT_TRUE(file.resize(file.size() + static_cast<qint64>(MAX_MOOV_BYTES)));  // sparse
    file.close();
    EXPECT_EQ(error_of([&] { read_burst_index(path); }),
              QStringLiteral("Таблица кадров RAW Burst слишком велика"));
}

TEST_F(CanonBurstTest, SampleRangesPastTheRollFailThatFrameOnly)
{
    // Frame 1's range claims 4 GB at the roll's end: refused before anything is allocated.
    QList<RollTrack> tracks = burst_tracks(3);
    QByteArray roll = build_roll(tracks);
    // The first "stsz" in the file belongs to the first track, which holds the JPEG previews.
    const qsizetype stsz = roll.indexOf("stsz");
    // Skips the 4 bytes of the type, three 32-bit fields (version and flags, common size, count)
    // and the size of sample 0, which leads to the size of sample 1.
    const qsizetype second_size_at = stsz + 4 + 12 + 4;
    roll.replace(second_size_at, 4, be32(0xFFFFFFF0u));
    const auto index = read_burst_index(write_roll(roll));
    // The index is still built: a bad range is found only when its frame is asked for, so the
    // other frames stay usable.
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(read_frame_preview(*index, 0), tracks[0].samples[0]);
    EXPECT_EQ(error_of([&] { read_frame_preview(*index, 1); }),
              QStringLiteral("В RAW Burst не найдено JPEG-превью кадра"));
}

TEST_F(CanonBurstTest, CraftedCountsDoNotAllocate)
{
    // A fixed sample size with four billion samples and a chunk table claiming as many offsets.
    RollTrack huge{"vide", {QByteArray(8, 'x'), QByteArray(8, 'x')}, false, true};
    // Two samples of 8 bytes with one common size, so stsz needs no list of sizes and its count
    // can be raised without the table looking cut off.
    QByteArray roll = build_roll({huge});
    const qsizetype stsz = roll.indexOf("stsz");
    // The count follows the type, the version and flags and the common size: 4 + 8 bytes from the
    // start of the type.
    roll.replace(stsz + 4 + 8, 4, be32(0xFFFFFFFFu));
    const qsizetype stco = roll.indexOf("stco");
    // In stco the count comes right after the version and flags. The table still holds only the
    // offsets the builder wrote.
    roll.replace(stco + 4 + 4, 4, be32(0xFFFFFFFFu));
    // The impossible counts end in no index, not in an error or an attempt to reserve memory for
    // them.
    EXPECT_FALSE(read_burst_index(write_roll(roll)).has_value());
}

// Cut and corrupted rolls never crash: they index, give no index, or fail with CanonBurstError.
TEST_F(CanonBurstTest, TruncatedAndCorruptedRollsNeverCrash)
{
    const QByteArray good = build_roll(burst_tracks(4));
    // Everything before this point is box tables; the samples begin after it.
    const qsizetype mdat_at = good.lastIndexOf("mdat") - 4;
    const QString path = dir.filePath("fuzz.CR3");
    // Reads every frame of whatever index comes out. The inner try lets the remaining frames be
    // read after one has failed, and an exception other than CanonBurstError still fails the test.
    auto probe = [&](const QByteArray& bytes) {
        test::write_file(path, bytes);
        try {
            if (const auto index = read_burst_index(path)) {
                for (int i = 0; i < index->frame_count(); ++i) {
                    try {
                        read_frame_preview(*index, i);
                    } catch (const CanonBurstError&) {
                    }
                }
            }
        } catch (const CanonBurstError&) {
        }
    };
    // Cuts at every third length through all the tables and up to 16 bytes into the media box,
    // which is its 8-byte header and 8 bytes more.
    for (qsizetype length = 0; length <= mdat_at + 16; length += 3)
        probe(good.left(length));

    // A fixed seed makes a failing round come back on the next run.
    std::mt19937 random(42);
    // Damage is limited to the bytes before the media box, since changed picture data would not
    // exercise the parser.
    std::uniform_int_distribution<qsizetype> position(0, mdat_at - 1);
    std::uniform_int_distribution<int> value(0, 255);
    for (int round = 0; round < 1500; ++round) {
        // Each round starts from the intact roll, so damage does not pile up. Up to four bytes
        // differ; a position may be drawn twice or receive the value it already had.
        QByteArray bytes = good;
        for (int flips = 0; flips < 4; ++flips)
            bytes[position(random)] = static_cast<char>(value(random));
        probe(bytes);
    }
    // There is nothing to compare: reaching this line is the result.
    SUCCEED();
}

// ---- BurstFrame --------------------------------------------------------------------------------

TEST(BurstFrameTest, NamesKeysAndExtractedFiles)
{
    struct Case {
        QString roll;
        int index;
        QString name, cache_name, extracted;
    };
    // The shown name and the extracted file count from 1 with at least three digits, the cache
    // name from 0 with at least four. Index 6 thus gives [007], _007 and burst-0006, and 999 gives
    // [1000] without being cut. The shown name always ends in .CR3, while the other two keep the
    // roll's own spelling of the suffix.
    const std::vector<Case> cases = {
        {"/photos/IMG_0042.CR3", 0, "IMG_0042 [001].CR3", "IMG_0042.CR3#burst-0000",
         "/photos/IMG_0042_001.CR3"},
        {"/photos/IMG_0042.CR3", 6, "IMG_0042 [007].CR3", "IMG_0042.CR3#burst-0006",
         "/photos/IMG_0042_007.CR3"},
        {"/photos/IMG.CR3", 999, "IMG [1000].CR3", "IMG.CR3#burst-0999", "/photos/IMG_1000.CR3"},
        {"/photos/roll.cr3", 41, "roll [042].CR3", "roll.cr3#burst-0041", "/photos/roll_042.cr3"},
        {"/photos/a.b.cr3", 12345, "a.b [12346].CR3", "a.b.cr3#burst-12345",
         "/photos/a.b_12346.cr3"},
    };
    for (const Case& c : cases) {
        // The frame count of 20000 lies above the largest index used, 12345.
        const BurstFrame frame(c.roll, c.index, 20000);
        EXPECT_EQ(frame.name(), c.name);
        EXPECT_EQ(frame.cache_name(), c.cache_name);
        EXPECT_EQ(materialized_path(frame), c.extracted);
        EXPECT_EQ(frame.parent(), QStringLiteral("/photos"));
    }
}

TEST(BurstFrameTest, PathQuestionsGoThroughTheRoll)
{
    QTemporaryDir dir;
    const QString roll = dir.filePath("IMG_7.cr3");
    test::write_file(roll, "x");
    const BurstFrame frame(roll, 2, 9);

    // The suffix is the roll's own, in lower case here, although the shown name would end in .CR3.
    EXPECT_EQ(frame.suffix(), QStringLiteral(".cr3"));
    EXPECT_EQ(frame.stem(), QStringLiteral("IMG_7 [003]"));
    // The sidecar name is built from the frame's stem, so frames of one roll do not share an .xmp
    // file.
    EXPECT_EQ(frame.with_suffix(".xmp"), dir.path() + QStringLiteral("/IMG_7 [003].xmp"));
    // The text form carries the index counted from 0, unlike the 003 in the stem.
    EXPECT_EQ(frame.text(), roll + QStringLiteral("#zarvo-burst-frame=2"));
    // A frame is no file of its own, so these questions are answered for the roll: its one byte
    // gives the size, and deleting it makes the frame vanish.
    EXPECT_TRUE(frame.is_file());
    EXPECT_FALSE(frame.is_dir());
    EXPECT_EQ(frame.stat().size(), 1);
    QFile::remove(roll);
    EXPECT_FALSE(frame.is_file());
}

TEST(BurstFrameTest, EqualityOrderAndHashUseAllThreeFields)
{
    const BurstFrame a("/r/A.CR3", 1, 5);
    EXPECT_EQ(a, BurstFrame("/r/A.CR3", 1, 5));
    EXPECT_NE(a, BurstFrame("/r/A.CR3", 1, 6));
    EXPECT_NE(a, BurstFrame("/r/A.CR3", 2, 5));
    EXPECT_NE(a, BurstFrame("/r/B.CR3", 1, 5));

    // Inserted out of order, so the sequence below comes from the comparison alone.
    const std::set<BurstFrame> ordered = {BurstFrame("/r/B.CR3", 0, 5), BurstFrame("/r/A.CR3", 2, 5),
                                          BurstFrame("/r/A.CR3", 1, 6), a};
    // Path decides first, then index, then frame count: B comes last despite index 0, and index 1
    // of 6 frames precedes index 2 of 5.
    const std::vector<BurstFrame> expected = {a, BurstFrame("/r/A.CR3", 1, 6),
                                              BurstFrame("/r/A.CR3", 2, 5),
                                              BurstFrame("/r/B.CR3", 0, 5)};
    EXPECT_EQ(std::vector<BurstFrame>(ordered.begin(), ordered.end()), expected);

    // A frame and the plain path of its roll live in one set as different keys. Lookup uses a
    // newly built equal frame, so equal values must also hash alike.
    std::unordered_set<MediaValue> keys = {MediaValue(a), MediaValue(QStringLiteral("/r/A.CR3"))};
    EXPECT_TRUE(keys.contains(MediaValue(BurstFrame("/r/A.CR3", 1, 5))));
    EXPECT_FALSE(keys.contains(MediaValue(BurstFrame("/r/A.CR3", 1, 6))));
}

// ---- Media values --------------------------------------------------------------------------------

TEST(MediaValueTest, ItemDataTurnsBackIntoMediaValues)
{
    const BurstFrame frame("/r/A.CR3", 3, 8);
    EXPECT_FALSE(media_value(QVariant()).has_value());
    EXPECT_FALSE(media_value(QVariant(QString())).has_value());
    EXPECT_EQ(media_value(QVariant(QStringLiteral("/p/x.jpg"))), MediaValue(QStringLiteral("/p/x.jpg")));
    // A frame may arrive bare or already wrapped as a MediaValue; both forms must give the same
    // value.
    EXPECT_EQ(media_value(QVariant::fromValue(frame)), MediaValue(frame));
    EXPECT_EQ(media_value(QVariant::fromValue(MediaValue(frame))), MediaValue(frame));
    EXPECT_EQ(media_value(QVariant(QUrl::fromLocalFile("/p/y.png"))), MediaValue(QStringLiteral("/p/y.png")));

    // Whatever media_variant stores, media_value has to read back unchanged, for both kinds.
    for (const MediaValue& media : {MediaValue(frame), MediaValue(QStringLiteral("/p/z.CR3"))})
        EXPECT_EQ(media_value(media_variant(media)), media);
}

TEST(MediaValueTest, MediaValuesCrossProcessesThroughADataStream)
{
    // QVariant can stream a custom type only if its operators are registered with the meta type.
    EXPECT_TRUE(QMetaType::fromType<BurstFrame>().hasRegisteredDataStreamOperators());
    for (const MediaValue& media : {MediaValue(BurstFrame("/r/Ä.CR3", 7, 12)), MediaValue(QStringLiteral("/p/ü.jpg"))}) {
        QByteArray bytes;
        {
            QDataStream out(&bytes, QIODevice::WriteOnly);
            // The number after the media value shows that reading the value consumes exactly the
            // bytes written for it; one too many or too few would spoil the second item.
            out << QVariantList{media_variant(media), 5};
        }
        QDataStream in(bytes);
        QVariantList read;
        in >> read;
        ASSERT_EQ(in.status(), QDataStream::Ok);
        ASSERT_EQ(read.size(), 2);
        EXPECT_EQ(media_value(read[0]), media);
    }
}

TEST(MediaValueTest, FileNameAndTextOfBothKinds)
{
    // For a frame the file path is the roll, while name and text tell the frame apart. For a plain
    // path, file path and text are the same.
    const BurstFrame frame("/r/A.CR3", 3, 8);
    EXPECT_EQ(media_file_path(frame), QStringLiteral("/r/A.CR3"));
    EXPECT_EQ(media_name(frame), QStringLiteral("A [004].CR3"));
    EXPECT_EQ(media_text(frame), QStringLiteral("/r/A.CR3#zarvo-burst-frame=3"));
    const MediaValue path(QStringLiteral("/p/x.jpg"));
    EXPECT_EQ(media_file_path(path), QStringLiteral("/p/x.jpg"));
    EXPECT_EQ(media_name(path), QStringLiteral("x.jpg"));
    EXPECT_EQ(media_text(path), QStringLiteral("/p/x.jpg"));
}

} // namespace
} // namespace tsm
