// Folder cache: what opening a 2,000-photo folder costs (open, photo details, embeddings, XMP
// states), one batch lookup of 32 card thumbnails, and one write-behind batch of 32.
#include "imaging/cache.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <random>

namespace {

// This must stay above BATCH, because the thumbnail benchmark takes a remainder by PHOTOS - BATCH.
constexpr int PHOTOS = 2000;
constexpr int BATCH = 32;

QString photo_name(int index)
{
    // The index is padded to four digits, so 7 gives IMG_0007.CR3 and the names sort in index
    // order up to 9999.
    return QStringLiteral("IMG_%1.CR3").arg(index, 4, 10, QLatin1Char('0'));
}

// A 256 x 171 card with some texture, so its JPEG has a realistic size (about 10 KB).
tsm::PixelImage card(const QString& path, int seed)
{
    QImage image(256, 171, QImage::Format_RGBA8888);
    // Seeding with the caller's number makes a card reproducible: the same seed gives the same
    // pixels in each run.
    std::mt19937 random(seed);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = image.scanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            const int noise = int(random() % 8);
            // The remainder keeps the sum within a byte: at most 199 + 7 = 206 here and in green,
            // and 179 + 7 = 186 in blue.
            row[x * 4 + 0] = uchar((x + seed) % 200 + noise);
            row[x * 4 + 1] = uchar((y * 2 + seed) % 200 + noise);
            row[x * 4 + 2] = uchar((x + y) % 180 + noise);
            row[x * 4 + 3] = 255;
        }
    }
    // QByteArray copies the pixels, since the local image frees its buffer on return. Rows of 256
    // * 4 = 1,024 bytes need no padding, so the copy is 1,024 * 171 = 175,104 bytes.
    return { path, QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()), 256,
        171 };
}

// One folder of 2,000 photos whose cache holds a preview, an EXIF record, an embedding and, for
// every fourth, a mark.
struct Fixture {
    QTemporaryDir folder;
    QTemporaryDir root;
    QSet<QString> names;
    std::vector<tsm::MediaValue> paths;

    Fixture()
    {
        // Each file holds just its index as text. QFile closes at the end of each turn, so the
        // bytes are written out before the cache is opened.
        for (int i = 0; i < PHOTOS; ++i) {
            QFile file(folder.filePath(photo_name(i)));
            file.open(QIODevice::WriteOnly);
            file.write(QByteArray::number(i));
            names.insert(photo_name(i));
            paths.emplace_back(folder.filePath(photo_name(i)));
        }
        tsm::FolderCache cache(folder.path(), names, true, root.path());
        std::vector<std::pair<tsm::PixelImage, int>> previews;
        std::vector<std::pair<QString, QString>> records;
        std::vector<std::pair<QString, QByteArray>> embeddings;
        for (int i = 0; i < PHOTOS; ++i) {
            const QString path = folder.filePath(photo_name(i));
            previews.emplace_back(card(path, i), 256);
            records.emplace_back(path,
                QStringLiteral("{\"orientation\":1,\"rating\":0,\"capture_settings\":{\"exposure_time\":0."
                               "004,\"exposure_display\":"
                               "\"1/"
                               "250\",\"iso\":400,\"aperture\":2.8,\"focal_length_mm\":85},\"camera\":{"
                               "\"model\":\"Canon EOS R6\","
                               "\"serial_number\":\"093022004357\"},\"original_datetime\":\"2021-05-12T12:21:"
                               "21.920000+02:00\"}"));
            // The fill byte wraps at 256, so photos 44 and 300 get the same 512 bytes.
            embeddings.emplace_back(path, QByteArray(512, char(i)));
            // Storing every 100 cards keeps about 17.5 MB of raw pixels in memory instead of about
            // 350 MB for the whole folder.
            if (previews.size() == 100) {
                cache.store_pixels_batch(previews);
                previews.clear();
            }
            // Multiples of 4 taken modulo 6 give only the ratings 0, 4 and 2.
            if (i % 4 == 0)
                cache.store_photo_selection(
                    photo_name(i), i % 6, QStringLiteral("red"), QStringLiteral("ok"));
        }
        // Stores what is left when PHOTOS is not a multiple of 100; with 2,000 the list is already
        // empty here.
        cache.store_pixels_batch(previews);
        cache.store_photo_metadata(records);
        cache.store_image_embeddings(embeddings);
    }
};

// Built on the first call and then shared. Each benchmark calls it before its timed loop, so
// filling the folder is not measured.
Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

// What the tab's cache-load thread and the cache-loaded handler read on every folder open.
void BM_OpenFolderCacheAndLoadDetails(benchmark::State& state)
{
    Fixture& data = fixture();
    for (auto _ : state) {
        // Constructed inside the loop, so each iteration pays for opening the cache and for
        // destroying it again.
        tsm::FolderCache cache(data.folder.path(), data.names, false, data.root.path());
        cache.load_from_disk();
        auto details = cache.load_photo_details();
        auto embeddings = cache.load_image_embeddings();
        auto states = cache.load_xmp_states();
        benchmark::DoNotOptimize(details);
        benchmark::DoNotOptimize(embeddings);
        benchmark::DoNotOptimize(states);
    }
    state.counters["photos"] = PHOTOS;
}
BENCHMARK(BM_OpenFolderCacheAndLoadDetails)->Unit(benchmark::kMillisecond);

void BM_LoadBatchOf32Thumbnails(benchmark::State& state)
{
    Fixture& data = fixture();
    tsm::FolderCache cache(data.folder.path(), data.names, true, data.root.path());
    size_t start = 0;
    qint64 bytes = 0;
    for (auto _ : state) {
        const std::vector<tsm::MediaValue> batch(
            data.paths.begin() + start, data.paths.begin() + start + BATCH);
        auto hits = cache.load_batch(batch, 256);
        if (hits.size() != BATCH)
            state.SkipWithError("missing thumbnails");
        for (const auto& hit : hits)
            bytes += hit.second.image.sizeInBytes();
        // Moves on so that successive iterations ask for different photos. The start runs 0, 32,
        // up to 1952, then 1984 % 1968 = 16, and later from 1936 back to 0. It stays below 1968,
        // so start + BATCH never passes the end of paths.
        start = (start + BATCH) % (PHOTOS - BATCH);
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
    // Runs after the timed loop, on a separate read-only connection to the cache's own database
    // file. The statement is declared after the connection and so is destroyed before it.
    tsm::SqliteConnection db;
    db.open(cache.path(), tsm::SqliteConnection::Mode::ReadOnly, std::chrono::seconds(5));
    auto average = db.prepare(QStringLiteral("SELECT avg(length(pixels)) FROM previews"));
    average.step();
    state.counters["jpeg_bytes"] = double(average.int64(0));
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_LoadBatchOf32Thumbnails)->Unit(benchmark::kMillisecond);

void BM_StoreBatchOf32Thumbnails(benchmark::State& state)
{
    Fixture& data = fixture();
    tsm::FolderCache cache(data.folder.path(), data.names, true, data.root.path());
    std::vector<std::pair<tsm::PixelImage, int>> batch;
    // Cards are generated before timing starts, with the fixture's own paths and seeds, so the
    // stored pixels match what the other benchmarks expect.
    for (int i = 0; i < BATCH; ++i)
        batch.emplace_back(card(std::get<QString>(data.paths[i]), i), 256);
    for (auto _ : state)
        cache.store_pixels_batch(batch);
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_StoreBatchOf32Thumbnails)->Unit(benchmark::kMillisecond);

void BM_MissingMetadataOf2000(benchmark::State& state)
{
    Fixture& data = fixture();
    tsm::FolderCache cache(data.folder.path(), data.names, true, data.root.path());
    QStringList paths;
    for (const auto& media : data.paths)
        paths.append(std::get<QString>(media));
    // The fixture stored a record for each of these paths, so this measures the check over a
    // folder whose metadata has been filled in.
    for (auto _ : state)
        benchmark::DoNotOptimize(cache.missing_metadata_paths(paths));
}
BENCHMARK(BM_MissingMetadataOf2000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
