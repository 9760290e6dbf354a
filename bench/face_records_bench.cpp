// The memory a tab holds for the faces of a folder: 100,000 faces (50,000 photos of two faces, 512
// values each) read from their stored JSON into photo records, then the face search index built
// from them. Counted per face as heap bytes in use (glibc's own count, exact) and as the process's
// resident growth. The records are read twice: as packed embeddings (what the folder cache gives
// now) and, on 20,000 faces so the shared machine keeps its memory, as lists of 512 variants
// (what it gave before).
#include "ai/face_search.h"
#include "imaging/face_records.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QStringList>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <random>

namespace {

constexpr int DIMENSION = 512;
constexpr int FACES_PER_PHOTO = 2;

// One photo's stored faces JSON, every face its own embedding.
QString faces_json(std::mt19937& random)
{
    std::normal_distribution<double> normal(0.0, 1.5);
    QStringList faces;
    for (int f = 0; f < FACES_PER_PHOTO; ++f) {
        QStringList values;
        for (int i = 0; i < DIMENSION; ++i)
            values.append(QString::number(std::round(normal(random) * 1e6) / 1e6, 'g', 17));
        faces.append(QStringLiteral("{\"bbox\":{\"x\":0.3,\"y\":0.2,\"width\":0.15,\"height\":0.2},\"embedding\":[")
                     + values.join(QLatin1Char(',')) + QStringLiteral("],\"confidence\":0.91,\"eyes_open\":0.3}"));
    }
    return QLatin1Char('[') + faces.join(QLatin1Char(',')) + QLatin1Char(']');
}

qint64 heap_bytes()
{
    malloc_trim(0);
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
}

qint64 resident_bytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

using Reader = QVariantList (*)(const QString& json);

QVariantList packed_records(const QString& json)
{
    return tsm::face_records_from_json(json);
}

QVariantList variant_lists(const QString& json)
{
    return QJsonDocument::fromJson(json.toUtf8()).toVariant().toList();
}

// The photo records of `faces` faces as the tab keeps them (name -> {"faces": [...]}), with the
// heap and resident growth per face as counters; with `index`, the search index built from them
// and its growth per face too.
void RecordsOfAFolder(benchmark::State& state, Reader read, int faces, bool index)
{
    for (auto _ : state) {
        std::mt19937 random(11);
        const qint64 heap_before = heap_bytes(), resident_before = resident_bytes();
        QHash<QString, QVariantMap> details;
        for (int photo = 0; photo < faces / FACES_PER_PHOTO; ++photo)
            details.insert(QStringLiteral("IMG_%1.JPG").arg(photo, 6, 10, QLatin1Char('0')),
                           { { QStringLiteral("faces"), read(faces_json(random)) } });
        const qint64 heap_records = heap_bytes(), resident_records = resident_bytes();
        state.counters["faces"] = faces;
        state.counters["records_heap_bytes_per_face"] = double(heap_records - heap_before) / faces;
        state.counters["records_resident_bytes_per_face"] = double(resident_records - resident_before) / faces;
        if (index) {
            tsm::FaceSnapshot snapshot;
            for (auto it = details.cbegin(); it != details.cend(); ++it)
                snapshot.push_back({ it.key(), it->value(QStringLiteral("faces")).toList() });
            const auto built = tsm::FaceSearchIndex::from_details(snapshot, DIMENSION);
            snapshot.clear();
            const qint64 heap_index = heap_bytes(), resident_index = resident_bytes();
            state.counters["indexed_faces"] = built->size();
            state.counters["index_heap_bytes_per_face"] = double(heap_index - heap_records) / faces;
            state.counters["index_resident_bytes_per_face"] = double(resident_index - resident_records) / faces;
        }
        benchmark::DoNotOptimize(details);
    }
}

BENCHMARK_CAPTURE(RecordsOfAFolder, packed_100000_faces_and_index, &packed_records, 100000, true)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(RecordsOfAFolder, variant_lists_20000_faces, &variant_lists, 20000, false)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
