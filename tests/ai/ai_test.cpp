#include "ai/ai.h"
#include "imaging/raw_previews.h"
#include "shell/process_pool.h"
#include "shell/worker_priority.h"
#include "tests/ai/ai_test_support.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/resource.h>

namespace tsm {
namespace {

// The test binary is also the pools' worker: tasks and the preview bridge's folder first.
const bool registered = (register_ai_pool_tasks(), set_native_directory(QStringLiteral(TSM_NATIVE_DIR)), true);
// GoogleTest takes ownership of the environment and deletes it itself, so this pointer must never
// be freed here. The variable exists to make the registration run during static initialisation,
// before any test starts.
const auto* isolated = ::testing::AddGlobalTestEnvironment(new test::IsolatedHome(QStringLiteral("ai")));

// Encodes in memory, with QBuffer writing straight into the returned array. JPEG is lossy, so
// tests that depend on clean block edges or on every small cell pass a quality of 98 or 100
// instead of the default.
QByteArray jpeg_of(const QImage& image, int quality = 95)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", quality);
    return bytes;
}

// Gives the size as stored, ignoring any orientation tag, so a picture that was only tagged as
// rotated and not really turned would show its sides swapped. Unreadable bytes give an invalid
// size, which equals none of the expected ones.
QSize jpeg_size(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(false);
    return reader.size();
}

// Text that is not valid JSON also comes back as an empty array, so callers should expect a count
// above zero or compare the raw text when they mean "[]".
QJsonArray parse_faces(const QString& json)
{
    return QJsonDocument::fromJson(json.toUtf8()).array();
}

// Each value is divided by the vector's length, multiplied by 127, rounded and stored as one byte
// with 128 added. The second case has length 127, so its values reach the rounding unchanged as
// true halves; rounding halves up would give bf ef 83 83 instead.
TEST(StoredFormatsTest, QuantisationRoundsHalvesToEven)
{
    const struct {
        std::vector<float> vector;
        QByteArray expected;
    } cases[] = {
        { { 3, 4 }, QByteArray("\xcc\xe6", 2) },                          // 76.2 -> 76, 101.6 -> 102
        { { 62.5, 110.5, 2.5, 2.5 }, QByteArray("\xbe\xee\x82\x82", 4) },  // norm 127: 62, 110, 2, 2
        { { -1, 0 }, QByteArray("\x01\x80", 2) },                          // -127 + 128, 0 + 128
        { { 0, 0, 0 }, QByteArray() },                                    // no usable vector
    };
    // Hex text makes a mismatch readable in the failure message.
    for (const auto& c : cases)
        EXPECT_EQ(quantize_embedding(c.vector).toHex(), c.expected.toHex());

    const QByteArray a = quantize_embedding({ 1, 2, 3 });
    // A vector matches itself with 1, while different lengths or an empty embedding give -1
    // instead of an error.
    EXPECT_NEAR(quantized_similarity(a, a), 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(quantized_similarity(a, quantize_embedding({ 1, 2 })), -1.0);
    EXPECT_DOUBLE_EQ(quantized_similarity(a, QByteArray()), -1.0);
    // The stored bytes are ff 80 and 80 ff. The similarity must take the 128 off again before
    // multiplying: 127 x 0 + 0 x 127 = 0, whereas the raw bytes would come out at about 0.8.
    EXPECT_NEAR(quantized_similarity(quantize_embedding({ 1, 0 }), quantize_embedding({ 0, 1 })), 0.0, 1e-12);
}

// Compares the whole text, so key order, spacing and the digits of each number are all fixed here.
// Changing any of them changes what is stored.
TEST(StoredFormatsTest, FacesJsonIsCompactAsciiWithUnclippedSizes)
{
    // The box is 64 pixels each way: 64 / 640 = 0.1 wide and 64 / 480 = 0.1333 high. Only the
    // negative start is raised to 0; the width still counts the 10 columns outside the picture.
    Face face;
    face.left = -10;  // starts left of the image: x 0, full width kept
    face.top = 20;
    face.right = 54;
    face.bottom = 84;
    face.embedding = { 0.1234567f, -1.0f, 2e-7f };
    face.confidence = 0.87654321;
    face.eyes_open = 0.123456;
    Face edge = face;
    edge.left = 600;
    edge.right = 700;  // past the right edge: x + width above 1
    // Without a score the key is left out altogether, not written as null or 0.
    edge.eyes_open.reset();
    // Embedding values are rounded to six decimals, so 2e-7 becomes a plain 0, and the eyes score
    // to four, while confidence and box keep full precision. The second box gives 600 / 640 =
    // 0.9375 and 100 / 640 = 0.15625, together 1.09375.
    EXPECT_EQ(faces_json({ face, edge }, 640, 480),
              QStringLiteral("[{\"bbox\":{\"x\":0,\"y\":0.041666666666666664,\"width\":0.1,\"height\":0.13333333333333333},"
                             "\"embedding\":[0.123457,-1,0],\"confidence\":0.87654321,\"eyes_open\":0.1235},"
                             "{\"bbox\":{\"x\":0.9375,\"y\":0.041666666666666664,\"width\":0.15625,\"height\":0.13333333333333333},"
                             "\"embedding\":[0.123457,-1,0],\"confidence\":0.87654321}]"));
    EXPECT_EQ(faces_json({}, 640, 480), QStringLiteral("[]"));
    // Numbers are written with enough digits to read back as the very same double, even where that
    // looks untidy.
    EXPECT_EQ(json_number(0.1 + 0.2), QStringLiteral("0.30000000000000004"));
}

TEST(PreparationTest, DraftScaleKeepsBothSidesAboveTheBound)
{
    EXPECT_EQ(jpeg_draft_shrink(6000, 4000, 640), 4);  // 1500 x 1000; 1/8 would be 500 rows
    // 5120 / 8 is exactly 640, and reaching the bound is enough.
    EXPECT_EQ(jpeg_draft_shrink(5120, 5120, 640), 8);
    // The shorter side decides: 1279 / 2 is just under 640, so not even a halving is allowed,
    // however long the other side is.
    EXPECT_EQ(jpeg_draft_shrink(1279, 5000, 640), 1);
    EXPECT_EQ(jpeg_draft_shrink(1280, 1280, 640), 2);
}

TEST(PreparationTest, PortraitJpegBecomesAnUprightSourceOf640)
{
    // 1800 x 1200 stored, "rotate 90 CW": upright 1200 x 1800, then 427 x 640.
    const QString portrait = test::sample(QStringLiteral("jpeg/orientation/Portrait_6.jpg"));
    const AnalysisSource source = prepare_analysis_source(portrait);
    EXPECT_EQ(source.first, portrait);
    // The longer side becomes 640 and the other follows: 1200 x 640 / 1800 = 426.7, rounded to
    // 427. As the size is read without the tag, the pixels themselves must have been turned.
    EXPECT_EQ(jpeg_size(source.second), QSize(427, 640));
    EXPECT_TRUE(source.second.startsWith("\xff\xd8"));
}

// The mean difference of two pictures' pixels, 0..255; 255 when their sizes differ.
double mean_difference(const QImage& a, const QImage& b)
{
    // 255 is far over the limit the callers use, so a wrong size or one failed decode fails their
    // check. Two null pictures have equal sizes and end in 0 / 0, which is not below any limit
    // either.
    if (a.size() != b.size())
        return 255;
    // One common format with three bytes per pixel lets the loop compare plain bytes; it stops at
    // width x 3 because rows may carry padding after that.
    const QImage left = a.convertToFormat(QImage::Format_RGB888), right = b.convertToFormat(QImage::Format_RGB888);
    double sum = 0;
    for (int y = 0; y < left.height(); ++y)
        for (int x = 0; x < left.width() * 3; ++x)
            sum += std::abs(int(left.constScanLine(y)[x]) - int(right.constScanLine(y)[x]));
    return sum / (double(left.width()) * left.height() * 3);
}

// The file with suffix 1 of each shape is the reference, and the others must give the same picture
// both through preparation and through direct decoding. A picture turned the wrong way by a
// quarter fails on its size, one turned by a half or mirrored on its pixels.
TEST(PreparationTest, EveryOrientationGivesAnUprightSourceAndDecode)
{
    for (const QString shape : { QStringLiteral("Landscape"), QStringLiteral("Portrait") }) {
        const QString upright_path = test::sample(QStringLiteral("jpeg/orientation/%1_1.jpg").arg(shape));
        const QImage upright = QImage::fromData(prepare_analysis_source(upright_path).second);
        const QImage upright_decode = decode_analysis_item(upright_path);
        EXPECT_EQ(upright.size(), shape == QLatin1String("Landscape") ? QSize(640, 427) : QSize(427, 640));
        // Exif defines orientations 1 to 8; the file with suffix 0 has to come out upright like
        // the rest.
        for (int orientation = 0; orientation <= 8; ++orientation) {
            const QString path = test::sample(QStringLiteral("jpeg/orientation/%1_%2.jpg").arg(shape).arg(orientation));
            SCOPED_TRACE(path.toStdString());
            QImage source;
            // If this throws, the image stays null and the comparison below reports 255, so the
            // loop still goes on to the remaining files.
            EXPECT_NO_THROW(source = QImage::fromData(prepare_analysis_source(path).second));
            // The limit leaves room for JPEG loss and for resampling in a different direction,
            // which make exact equality impossible.
            EXPECT_LT(mean_difference(source, upright), 8);
            QImage decoded;
            EXPECT_NO_THROW(decoded = decode_analysis_item(path));
            EXPECT_LT(mean_difference(decoded, upright_decode), 8);
        }
    }
}

TEST(PreparationTest, RawFilesUseTheirEmbeddedPreview)
{
    const QString raw = test::sample(QStringLiteral("raw/Canon_EOS_R6_pruned.CR3"));
    const AnalysisSource source = prepare_analysis_source(raw);
    const QSize size = jpeg_size(source.second);
    // Only the longer side is checked, so the result holds for either orientation.
    EXPECT_EQ(std::max(size.width(), size.height()), 640);
}

TEST(PreparationTest, BatchLeavesOutWhatCannotBePrepared)
{
    QTemporaryDir dir;
    const QString good = dir.filePath(QStringLiteral("good.jpg"));
    const QString broken = dir.filePath(QStringLiteral("broken.jpg"));
    const QString small = dir.filePath(QStringLiteral("small.png"));
    test::write_file(good, jpeg_of(test::red_block_picture(1600, 1200, 0, 0)));
    // The first two bytes are a genuine JPEG start marker, so a check of the signature alone would
    // accept this file; only decoding shows that it is broken.
    test::write_file(broken, QByteArray("\xff\xd8not a jpeg", 12));
    QImage(300, 200, QImage::Format_RGB888).save(small);
    // Two of the four inputs fail, one damaged and one absent. Neither may throw out of the batch,
    // and the survivors keep their input order and their own paths.
    const auto sources = prepare_analysis_batch({ good, broken, dir.filePath(QStringLiteral("gone.jpg")), small });
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].first, good);
    EXPECT_EQ(jpeg_size(sources[0].second), QSize(640, 480));
    EXPECT_EQ(sources[1].first, small);
    EXPECT_EQ(jpeg_size(sources[1].second), QSize(300, 200)) << "a small picture is not enlarged";
}

TEST(PreparationTest, ANameEndingInBracketsIsThatVeryFile)
{
    // libvips would read "[shrink=8]" as loader options of "b.jpg", another file.
    QTemporaryDir dir;
    // The decoy under the shorter name is 100 x 100, so opening it by mistake cannot produce
    // either of the sizes expected below.
    test::write_file(dir.filePath(QStringLiteral("b.jpg")), jpeg_of(test::red_block_picture(100, 100, 0, 0)));
    const QString odd = dir.filePath(QStringLiteral("b.jpg[shrink=8]"));
    test::write_file(odd, jpeg_of(test::red_block_picture(1600, 1200, 0, 0)));
    EXPECT_EQ(jpeg_size(prepare_analysis_source(odd).second), QSize(640, 480));
    EXPECT_EQ(decode_analysis_item(odd).size(), QSize(1600, 1200));
}

TEST(EmbeddingBatchTest, UndecodableItemsAreLeftOutInInputOrder)
{
    std::vector<AnalysisItem> items;
    std::vector<QString> expected;
    for (int i = 0; i < 16; ++i) {
        const QString path = QStringLiteral("/nowhere/p%1.jpg").arg(i);
        // Items 2, 7 and 12 are junk, which leaves 13 of 16. Failures scattered between good items
        // show up any slip between a result and its path.
        if (i % 5 == 2) {
            items.emplace_back(AnalysisSource { path, QByteArray("junk") });
            continue;
        }
        // Width and block size both grow with i, so no two pictures are the same.
        items.emplace_back(AnalysisSource { path, jpeg_of(test::red_block_picture(64 + i, 48, 0, 0, 8 + i)) });
        expected.push_back(path);
    }
    const auto results = extract_embedding_batch(items, test::standin_models());
    ASSERT_EQ(results.size(), 13u);
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].first, expected[i]);
        // One byte for each of the 512 values.
        EXPECT_EQ(results[i].second.size(), 512);
    }
    // The same picture gives the same bytes, another picture other ones.
    const auto again = extract_embedding_batch({ items[0] }, test::standin_models());
    // The first item gives the same bytes alone as among twelve others, so a result must not
    // depend on what shares its batch.
    EXPECT_EQ(again.front().second, results.front().second);
    EXPECT_NE(results[0].second, results[1].second);
}

TEST(EmbeddingBatchTest, NothingDecodableNeverLoadsTheModel)
{
    // One item carries bytes and the other only a path, so both ways of failing to decode are
    // covered. The empty result without an exception shows that the models folder is not touched
    // until something has been decoded.
    const std::vector<AnalysisItem> junk { AnalysisSource { QStringLiteral("/x/a.jpg"), QByteArray("junk") },
                                           QStringLiteral("/x/missing.jpg") };
    EXPECT_TRUE(extract_embedding_batch(junk, QStringLiteral("/no/models/here")).empty());

    // The counterpart: a single decodable picture is enough to need the model. A model already
    // loaded from another folder in this process must not be used in its place.
    const std::vector<AnalysisItem> one { AnalysisSource { QStringLiteral("/x/a.jpg"), jpeg_of(test::red_block_picture(64, 48, 0, 0)) } };
    try {
        extract_embedding_batch(one, QStringLiteral("/no/models/here"));
        ADD_FAILURE() << "ran without a model";
    } catch (const ModelError& error) {
        EXPECT_TRUE(QString::fromUtf8(error.what()).contains(QStringLiteral("/no/models/here/clip/patch32_v1.onnx")));
    }
}

// An all-zero vector has no direction to normalise. The photo still gets an entry, with empty
// bytes, which keeps it apart from an undecodable one that has no entry at all.
TEST(EmbeddingBatchTest, AZeroVectorGivesTheEmptyEmbedding)
{
    QTemporaryDir models;
    // QFile::copy does not create folders, so the subfolder has to exist first.
    ASSERT_TRUE(QDir().mkpath(models.filePath(QStringLiteral("clip"))));
    ASSERT_TRUE(QFile::copy(test::standin(QStringLiteral("broken/clip_zero.onnx")), models.filePath(CLIP_MODEL)));
    const auto results = extract_embedding_batch(
        { AnalysisSource { QStringLiteral("/x/a.jpg"), jpeg_of(test::red_block_picture(64, 48, 0, 0)) } }, models.path());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results.front().second.isEmpty());
}

TEST(FaceBatchTest, FacesOfSourcesAndPathsAsStoredJson)
{
    QTemporaryDir dir;
    const QString big = dir.filePath(QStringLiteral("big.jpg"));
    // 1280 x 960 with the block at (384, 256): shrunk to 640 x 480 the block is the stand-in's cell.
    test::write_file(big, jpeg_of(test::red_block_picture(1280, 960, 384, 256, 64), 98));
    // The three items are an unreadable path, a readable path and ready bytes without a red block.
    // A block size of 0 paints nothing, so the detector has nothing to find.
    const std::vector<AnalysisItem> items {
        QStringLiteral("/x/broken.jpg"),
        big,
        AnalysisSource { QStringLiteral("/x/empty.jpg"), jpeg_of(test::red_block_picture(640, 480, 0, 0, 0)) },
    };
    const auto results = recognize_face_batch(items, test::standin_models());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].first, big);
    const QJsonArray faces = parse_faces(results[0].second);
    ASSERT_EQ(faces.size(), 1);
    const QJsonObject face = faces[0].toObject();
    // QJsonObject returns its keys sorted, so this checks which keys exist and not the order in
    // which they were written.
    EXPECT_EQ(face.keys(), (QStringList { "bbox", "confidence", "embedding", "eyes_open" }));
    const QJsonObject bbox = face.value("bbox").toObject();
    // On the 640 x 480 picture the block covers 192..224 by 128..160, so x is 192 / 640 = 0.3 and
    // the width 32 / 640 = 0.05.
    EXPECT_DOUBLE_EQ(bbox.value("x").toDouble(), 0.3);
    EXPECT_DOUBLE_EQ(bbox.value("y").toDouble(), 128.0 / 480);
    EXPECT_DOUBLE_EQ(bbox.value("width").toDouble(), 0.05);
    EXPECT_DOUBLE_EQ(bbox.value("height").toDouble(), 32.0 / 480);
    EXPECT_EQ(face.value("embedding").toArray().size(), 512);
    EXPECT_DOUBLE_EQ(face.value("eyes_open").toDouble(), 0.3);
    EXPECT_TRUE(results[0].second.startsWith(QStringLiteral("[{\"bbox\":{\"x\":0.3,")));
    // A photo without faces is a result in its own right and is kept as "[]"; the unreadable one
    // is simply absent. Callers can tell the two apart only by that.
    EXPECT_EQ(results[1], (std::pair<QString, QString> { QStringLiteral("/x/empty.jpg"), QStringLiteral("[]") }));

    // Without the face models the call fails with the file it looked for: every photo would.
    try {
        recognize_face_batch(items, dir.path());
        ADD_FAILURE() << "ran without a face model";
    } catch (const ModelError& error) {
        EXPECT_TRUE(QString::fromUtf8(error.what()).contains(QDir(dir.path()).filePath(MODEL_DIR)));
    }
}

TEST(FaceBatchTest, APhotoWithFacesPastTheBoundIsListedAsFailedAndTheOthersStay)
{
    // The blue cells stand 45 to a row, so 1800 of them fill 40 rows and 90 fill two, each cell
    // being one face. The test shows that 90 are accepted and 1800 refused, but does not fix the
    // bound in between.
    const std::vector<AnalysisItem> items {
        AnalysisSource { QStringLiteral("/x/one.jpg"), jpeg_of(test::red_block_picture(640, 480, 64, 64)) },
        AnalysisSource { QStringLiteral("/x/crowd.jpg"), jpeg_of(test::crowd_picture(1800), 100) },
        AnalysisSource { QStringLiteral("/x/group.jpg"), jpeg_of(test::crowd_picture(90), 100) },
    };
    // The list is optional, and the other tests call without it. Here it receives the path and the
    // reason of the photo that was refused.
    std::vector<std::pair<QString, QString>> failures;
    const auto results = recognize_face_batch(items, test::standin_models(), &failures);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].first, QStringLiteral("/x/one.jpg"));
    EXPECT_EQ(results[1].first, QStringLiteral("/x/group.jpg"));
    EXPECT_EQ(parse_faces(results[1].second).size(), 90);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].first, QStringLiteral("/x/crowd.jpg"));
    EXPECT_TRUE(failures[0].second.startsWith(QStringLiteral("1800 "))) << failures[0].second.toStdString();
}

TEST(WorkerPriorityTest, BatchFunctionsInTheMainProcessKeepItsPriority)
{
    // In a worker a lowered priority would be correct, so the test has no meaning there and stops.
    ASSERT_FALSE(is_worker_process());
    errno = 0;
    const int before = getpriority(PRIO_PROCESS, 0);
    const std::vector<AnalysisItem> item { AnalysisSource { QStringLiteral("/x/a.jpg"), jpeg_of(test::red_block_picture(64, 48, 0, 0)) } };
    // The results are ignored; only the effect on the process counts. An ordinary process usually
    // cannot raise its priority again, so a single lowering here would last for the rest of its
    // life.
    prepare_analysis_batch({ test::sample(QStringLiteral("jpeg/orientation/Portrait_6.jpg")) });
    extract_embedding_batch(item, test::standin_models());
    recognize_face_batch(item, test::standin_models());
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before);
    EXPECT_FALSE(background_priority_lowered());
}

// Returns -100 on failure, a value outside the possible range of -20 to 19, so it cannot be taken
// for a real niceness.
int niceness_of(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -100;
    const QByteArray text = stat.readAll();
    // Fields after the command's closing bracket: state is field 3, nice is field 19.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // The cut starts after the bracket and the space, so index 0 is field 3 and field 19 is index
    // 16. Searching for the last bracket matters because the command name may itself contain
    // spaces and brackets.
    return fields.size() > 16 ? fields[16].toInt() : -100;
}

TEST(WorkerPriorityTest, PoolWorkersRunAtNicenessFiveAboveTheirParent)
{
    // A child process inherits its parent's niceness, so the expected value is relative to this
    // one.
    const int parent = niceness_of(QCoreApplication::applicationPid());
    ProcessPool pool(1, QStringLiteral("ai-test"));
    const QVariantMap args { { "items", QVariantList { QVariantList { QStringLiteral("/x/a.jpg"),
                                                                        jpeg_of(test::red_block_picture(64, 48, 0, 0)) } } },
                             { "models", test::standin_models() } };
    // Waiting for the result comes first: once a task has finished, the worker is certainly
    // running and has had its chance to lower its priority.
    const QVariantList result = pool.submit(QLatin1String(EXTRACT_EMBEDDING_TASK), args).result().toList();
    ASSERT_EQ(result.size(), 1);
    EXPECT_EQ(result.front().toList().value(1).toByteArray().size(), 512);
    ASSERT_EQ(pool.worker_pids().size(), 1);
    // Linux stops at 19, so a parent already at 16 would have workers at 19 and not 21.
    EXPECT_EQ(niceness_of(pool.worker_pids().front()), std::min(19, parent + 5));
}

TEST(AnalysisModelsTest, MissingFilesAreListed)
{
    QTemporaryDir empty;
    EXPECT_EQ(missing_analysis_models(empty.path()).size(), 3);
    EXPECT_TRUE(missing_analysis_models(test::standin_models()).isEmpty());
}

} // namespace
} // namespace tsm
