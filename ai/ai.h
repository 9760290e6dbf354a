#pragma once

#include "ai/face_analysis.h"
#include "shell/executor.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

// Folder analysis: an image embedding per photo (near-identical shots form series) and the faces
// of each photo (closed-eyes, shot-size and person filters).
//
// Worker functions. Three free functions of plain values run in single-worker process pools:
// prepare_analysis_batch turns photos into small upright JPEG sources, extract_embedding_batch
// computes quantised embeddings, recognize_face_batch computes the faces JSON. Each lowers the
// priority of the worker process it runs in (never the main process's, shell/worker_priority.h).
//
// AiPipeline. One folder's background analysis for a tab: finds the photos whose results are
// missing or stale in the folder cache, prepares, analyses and stores them in small portions, and
// reports progress by polling.
//
// Thread contract: the worker functions may run on any thread, but the embedding session is made
// without a lock, so one process never runs extract_embedding_batch on two threads at once.
// AiPipeline's interface runs on the GUI thread; its steps run on its job thread and on the
// pools' result threads, all under one lock of the pipeline.
namespace tsm {

class FolderCache;
class ProcessPool;
class ThreadPoolExecutor;

inline const QString CLIP_MODEL = QStringLiteral("clip/patch32_v1.onnx");
inline constexpr int FACE_LONG_SIDE = 640;
inline constexpr int EMBEDDING_INPUT_SIZE = 224;
inline constexpr int ANALYSIS_SOURCE_BATCH_SIZE = 8;
inline constexpr int EMBEDDING_BATCH_SIZE = 16;
inline constexpr int FACE_BATCH_SIZE = 4;
inline constexpr int SOURCE_JPEG_QUALITY = 85;
// The most one photo's faces JSON may take (about 1,600 faces): a photo past it is recorded as
// failed, with its reason, instead of filling the cache and every tab's memory.
inline constexpr qsizetype MAX_FACES_JSON_BYTES = qsizetype(8) << 20;

inline constexpr const char* PREPARE_ANALYSIS_TASK = "ai.prepare_analysis_batch";
inline constexpr const char* EXTRACT_EMBEDDING_TASK = "ai.extract_embedding_batch";
inline constexpr const char* RECOGNIZE_FACE_TASK = "ai.recognize_face_batch";

// Registers the three tasks; main calls it before serving as a pool worker.
void register_ai_pool_tasks();

// The "models" data folder beside the program.
QString model_root();
// The model files the analysis cannot run without, under the root.
QStringList analysis_model_files(const QString& root);
// Those of them missing under the root (empty: all there).
QStringList missing_analysis_models(const QString& root);
// Why the analysis cannot run although its models are there (ONNX Runtime does not load, a model
// file is damaged or of the wrong shape), as found by a pipeline's job; empty while it can or
// nobody has tried. A model's problem is forgotten once a model file changes. Loads nothing.
QString known_analysis_problem();
// That problem, handed out once per process, for the one tab that tells the user.
std::optional<QString> take_analysis_problem();
namespace detail {
// A new problem is also written to the error log, once; `watched`: the files whose change may
// mend it.
void note_analysis_problem(const QString& text, const QStringList& watched = {});
} // namespace detail

// (path text, encoded image bytes): a JPEG of at most 640 pixels on the long side, upright.
using AnalysisSource = std::pair<QString, QByteArray>;
// A path text, or a source whose bytes are decoded instead of the file.
using AnalysisItem = std::variant<QString, AnalysisSource>;

// --- Stored formats ---

// One unsigned byte per value: round(v_i / |v| x 127) + 128 (halves to even), clamped to 0..255;
// empty for a zero vector.
QByteArray quantize_embedding(const std::vector<float>& vector);
// Cosine of the byte values minus 128; -1 when either is empty, their lengths differ or a norm is 0.
double quantized_similarity(const QByteArray& left, const QByteArray& right);
// The compact ASCII JSON array of a photo's faces, box fractions of the analysed image's size.
QString faces_json(const std::vector<Face>& faces, int image_width, int image_height);
// Shortest decimal text that reads back to the same double.
QString json_number(double value);

// --- Building blocks, public for the tests ---

// An 8-bit RGB image of the item: its bytes (or the file) through the codec with the EXIF
// orientation applied, else the file through LibRaw at half size. Throws on failure.
QImage decode_analysis_item(const AnalysisItem& item);
// The JPEG-draft shrink (1, 2, 4 or 8) that keeps both sides at least `bound`.
int jpeg_draft_shrink(int width, int height, int bound);
// One photo as a source (RAW: its smallest sufficient embedded preview, else LibRaw's thumbnail,
// else a half-size development). Throws on failure.
AnalysisSource prepare_analysis_source(const QString& path);
// The embedding model's input for one image: centred on a black square of its longer side,
// bicubic to 224 x 224, CLIP-normalised, [3, 224, 224] values.
std::vector<float> embedding_input(const QImage& rgb);

// --- Worker functions ---

std::vector<AnalysisSource> prepare_analysis_batch(const QStringList& paths);
// Items that cannot be decoded are left out; a failing model run fails the whole call.
std::vector<std::pair<QString, QByteArray>> extract_embedding_batch(const std::vector<AnalysisItem>& items,
                                                                    const QString& models = model_root());
// Items that cannot be decoded are left out; no face gives "[]". A face model that cannot load or
// run fails the whole call (ModelError naming the file). A photo whose faces JSON would pass
// MAX_FACES_JSON_BYTES is left out and, with `failures`, listed there as (path, reason).
std::vector<std::pair<QString, QString>> recognize_face_batch(const std::vector<AnalysisItem>& items,
                                                              const QString& models = model_root(),
                                                              std::vector<std::pair<QString, QString>>* failures = nullptr);

// --- Pipeline ---

class AiPipeline {
public:
    struct Progress {
        int completed = 0;
        int total = 0;
        bool running = false;
    };

    // models: the folder the workers load the models from; cache_root: where the folder caches
    // live (both default to the program's own).
    explicit AiPipeline(QString models = {}, QString cache_root = {});
    ~AiPipeline();
    AiPipeline(const AiPipeline&) = delete;
    AiPipeline& operator=(const AiPipeline&) = delete;

    // Starts analysing the photos (all of one folder). False when ZARVO_DISABLE_AI is "1", the
    // list is empty, the pipeline is shutting down or the folder already has a job.
    bool scan(const QStringList& paths);
    // With a folder: its job's unfinished tasks; without: those of every job.
    int pending_count(const std::optional<QString>& folder = std::nullopt) const;
    std::vector<Future<QVariant>> pending_futures() const;
    Progress progress(const QString& folder) const;
    // The folders whose jobs completed since the last call.
    QSet<QString> take_completed_folders();
    // Ends the worker processes (and the models they loaded); the next job starts fresh ones.
    // Called only while nothing is pending.
    void release_analysis_workers();
    // Stops everything for good; later scans return false.
    void shutdown();
    // The worker process ids alive now (all three pools), for tests and the benchmark.
    QList<qint64> worker_pids() const;

    struct Job;
    struct State;

private:
    std::shared_ptr<State> state_;
};

// Whether ZARVO_DISABLE_AI switches the analysis off ("1").
bool analysis_disabled();

} // namespace tsm
