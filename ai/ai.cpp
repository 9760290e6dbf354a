// glib (under libvips) names a member "signals", which Qt defines as a keyword: libvips first.
#include <vips/vips8>

#include "ai/ai.h"

#include "imaging/imaging.h"
#include "imaging/raw_previews.h"
#include "imaging/file_stamp.h"
#include "shell/error_log.h"
#include "shell/process_pool.h"
#include "shell/runtime_paths.h"
#include "shell/worker_priority.h"

#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <libraw/libraw.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

namespace tsm {

using vips::VError;
using vips::VImage;

namespace {

// Per-channel means and deviations, in R, G, B order and on a 0..1 scale, that CLIP models are
// normalised with. embedding_input applies them; changing one shifts new embeddings against those
// computed before.
constexpr std::array<double, 3> CLIP_MEAN { 0.48145466, 0.4578275, 0.40821073 };
constexpr std::array<double, 3> CLIP_STD { 0.26862954, 0.26130258, 0.27577711 };
// Upper bound of photos per model run. One input is 3 x 224 x 224 = 150,528 floats, so a full
// batch feeds the model about 9.6 MB.
constexpr int MAX_EMBEDDING_BATCH = 16;

// Everything here that touches libvips needs this to have run first; repeated calls cost next to
// nothing. If the start fails, the exception leaves the once flag unset, so the next call tries
// again.
void ensure_vips()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("tesmaro") != 0)
            throw std::runtime_error(vips_error_buffer());
        // These settings hold for the whole process. With no operation cache, a finished picture
        // is not kept in memory and a file replaced on disk is not answered from an earlier load.
        vips_cache_set_max(0);
        // Switches off the loaders libvips itself marks as untrusted, which is why BMP files need
        // load_bmp.
        vips_block_untrusted_set(TRUE);
        vips_concurrency_set(1);
    });
}

// The text is stored as UTF-8, so whoever catches it must read what() back with QString::fromUtf8,
// or the Russian messages and paths come out garbled.
std::runtime_error failure(const QString& message)
{
    return std::runtime_error(message.toStdString());
}

// A truncated file becomes an error instead of a picture with a blank rest. The libvips call that
// receives the options also deletes them, so each opening needs a fresh set.
vips::VOption* load_options()
{
    return VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED)->set("access", VIPS_ACCESS_SEQUENTIAL);
}

// The prefix covers the file, buffer and source variants of the JPEG loader. The field's presence
// is checked first because get_string throws when it is absent.
bool is_jpeg(const VImage& image)
{
    return image.get_typeof("vips-loader") && std::string_view(image.get_string("vips-loader")).starts_with("jpegload");
}

// 8-bit sRGB with three bands, alpha flattened on black.
VImage to_rgb8(VImage image)
{
    // The colour conversion comes first: it gives grey and CMYK pictures their three colour bands,
    // and the steps after it only have to remove what is left over, alpha and then extra bands.
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.has_alpha())
        image = image.flatten();
    if (image.bands() > 3)
        image = image.extract_band(0, VImage::option()->set("n", 3));
    if (image.format() != VIPS_FORMAT_UCHAR)
        image = image.cast(VIPS_FORMAT_UCHAR);
    return image;
}

// libvips works lazily, so for a picture from a file the pixels are mostly decoded in this call,
// and damage in the file's body surfaces here as VError rather than at opening.
QImage to_qimage(const VImage& rgb)
{
    size_t length = 0;
    std::unique_ptr<void, decltype(&g_free)> memory(rgb.write_to_memory(&length), &g_free);
    // Guards the row copies below: a picture that is not three 8-bit bands has another length and
    // is refused instead of being read past its end.
    if (length != size_t(rgb.width()) * rgb.height() * 3)
        throw failure(QStringLiteral("Неожиданный размер кадра"));
    QImage image(rgb.width(), rgb.height(), QImage::Format_RGB888);
    const auto* bytes = static_cast<const uchar*>(memory.get());
    // libvips packs rows tightly while QImage pads each to a multiple of 4 bytes: a row 101 pixels
    // wide is 303 bytes in one and 304 in the other. Hence a copy row by row.
    for (int y = 0; y < rgb.height(); ++y)
        std::memcpy(image.scanLine(y), bytes + size_t(y) * rgb.width() * 3, size_t(rgb.width()) * 3);
    return image;
}

// The reverse of to_qimage: the row padding is dropped first, since libvips expects width x height
// x 3 bytes without gaps. The result owns its pixels and does not depend on the QImage afterwards.
VImage from_qimage(const QImage& image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    QByteArray packed(qsizetype(rgb.width()) * rgb.height() * 3, Qt::Uninitialized);
    for (int y = 0; y < rgb.height(); ++y)
        std::memcpy(packed.data() + qsizetype(y) * rgb.width() * 3, rgb.constScanLine(y), size_t(rgb.width()) * 3);
    VipsImage* copy = vips_image_new_from_memory_copy(packed.constData(), size_t(packed.size()), rgb.width(),
                                                      rgb.height(), 3, VIPS_FORMAT_UCHAR);
    if (!copy)
        throw VError();
    // Raw memory carries no colour meaning, so the picture is tagged as sRGB for the steps that
    // follow, such as resizing and JPEG encoding.
    return VImage(copy).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// libvips would take loader options from a name ending in "[...]" and open another file: through
// a descriptor the name stays a name. Only a regular file is read (a pipe would block).
vips::VSource file_source(const QString& path)
{
    // O_NONBLOCK matters before the type check: opening a pipe without a writer would otherwise
    // hang right here.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw failure(QStringLiteral("Не открылся ") + path);
    struct stat info { };
    // The check asks the open descriptor, not the path, so it speaks of the very file that is read
    // next even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw failure(QStringLiteral("Не обычный файл: ") + path);
    }
    vips::VSource source = vips::VSource::new_from_descriptor(fd);  // keeps its own duplicate
    ::close(fd);
    return source;
}

// A raster file or bytes through libvips, upright; a JPEG decoded at the draft scale that keeps
// `draft_bound` when given.
VImage load_upright(const QString& path, const QByteArray* bytes, std::optional<int> draft_bound)
{
    // Opens the same input anew on each call, since the shrink must be given at opening and is
    // known only after the size was read. Bytes are not copied: they must outlive the returned
    // picture.
    const auto open = [&](vips::VOption* options) {
        if (bytes)
            return VImage::new_from_buffer(bytes->constData(), size_t(bytes->size()), "", options);
        return VImage::new_from_source(file_source(path), "", options);
    };
    VImage image = open(load_options());
    // Only the JPEG loader takes "shrink" in this sense, hence the test. With a bound of 640, a
    // 6000 x 4000 photo is reopened at a quarter, 1500 x 1000, which skips much of the decoding
    // work.
    if (draft_bound && is_jpeg(image)) {
        const int shrink = jpeg_draft_shrink(image.width(), image.height(), *draft_bound);
        if (shrink > 1)
            image = open(load_options()->set("shrink", shrink));
    }
    // Turning a picture reads it in another order than top to bottom, which a file opened for
    // sequential reading refuses ("out of order read"): such a picture is read into memory first.
    if (image.get_typeof(VIPS_META_ORIENTATION) && image.get_int(VIPS_META_ORIENTATION) > 1)
        image = image.copy_memory();
    // autorot applies the EXIF orientation to the pixels and drops the tag, so a later reader does
    // not turn the picture a second time.
    return to_rgb8(image.autorot());
}

// BMP, whose only loader in libvips is the blocked ImageMagick one; Qt's reader tries no other
// format.
QImage load_bmp(const QString& path)
{
    QImageReader reader(path, "BMP");
    reader.setDecideFormatFromContent(false);
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull())
        throw failure(reader.errorString());
    // BMP files may be palettised or 32-bit; the callers count on three bytes per pixel.
    return image.convertToFormat(QImage::Format_RGB888);
}

// Copies a LibRaw bitmap into a QImage that owns its pixels, so the LibRaw memory may go once this
// returns. Other layouts than 8-bit RGB are refused, as the copy assumes three bytes per pixel.
QImage libraw_rgb(const libraw_processed_image_t& image)
{
    if (image.type != LIBRAW_IMAGE_BITMAP || image.bits != 8 || image.colors != 3 || image.width == 0 || image.height == 0)
        throw failure(QStringLiteral("Неподдерживаемый формат кадра LibRaw"));
    // Computed in 64 bits: 60000 x 30000 x 3 is 5.4 billion, which would wrap in 32 bits and let a
    // buffer that is too short pass.
    if (std::uint64_t(image.width) * image.height * 3 > image.data_size)
        throw failure(QStringLiteral("Кадр LibRaw короче своего размера"));
    QImage out(image.width, image.height, QImage::Format_RGB888);
    for (int y = 0; y < image.height; ++y)
        std::memcpy(out.scanLine(y), image.data + size_t(y) * image.width * 3, size_t(image.width) * 3);
    return out;
}

// Camera white balance, half size, 8 bits per sample; LibRaw turns the result upright.
QImage develop_half_size(const LibRawFile& file)
{
    // The parameters must be set before the processing step that reads them. Half size makes one
    // pixel from each 2 x 2 sensor block instead of interpolating, which is much faster and ample
    // for analysis inputs of 640 and 224 pixels.
    auto* data = static_cast<libraw_data_t*>(file.handle());
    data->params.use_camera_wb = 1;
    data->params.half_size = 1;
    data->params.output_bps = 8;
    int code = libraw_unpack(data);
    // LibRaw's C calls report errors by code and need this order; processing is skipped when
    // unpacking failed, so the first error is the one reported.
    if (code == LIBRAW_SUCCESS)
        code = libraw_dcraw_process(data);
    if (code != LIBRAW_SUCCESS)
        throw failure(QString::fromUtf8(libraw_strerror(code)));
    int error = LIBRAW_SUCCESS;
    const LibRawImage image(libraw_dcraw_make_mem_image(data, &error));
    if (!image.get() || error != LIBRAW_SUCCESS)
        throw failure(QString::fromUtf8(libraw_strerror(error)));
    return libraw_rgb(*static_cast<libraw_processed_image_t*>(image.get()));
}

QImage develop_half_size(const QString& path)
{
    const LibRawFile file(path);
    return develop_half_size(file);
}

// The RAW's picture: its JPEG bytes when it has a JPEG thumbnail, else pixels.
std::variant<QByteArray, QImage> raw_picture(const QString& path)
{
    // Cheapest source first: an embedded preview found for the analysis size, then LibRaw's own
    // thumbnail, and a development of the sensor data only when the file has no thumbnail at all.
    if (std::optional<EmbeddedPreview> preview = extract_preview(path, FACE_LONG_SIDE))
        return preview->data;
    const LibRawFile file(path);
    auto* data = static_cast<libraw_data_t*>(file.handle());
    const int unpacked = libraw_unpack_thumb(data);
    // Only the missing thumbnail leads to development, on the file already open. Any other
    // thumbnail error is thrown, and the photo fails.
    if (unpacked == LIBRAW_NO_THUMBNAIL)
        return develop_half_size(file);
    if (unpacked != LIBRAW_SUCCESS)
        throw failure(QString::fromUtf8(libraw_strerror(unpacked)));
    int error = LIBRAW_SUCCESS;
    const LibRawImage made(libraw_dcraw_make_mem_thumb(data, &error));
    if (!made.get() || error != LIBRAW_SUCCESS)
        throw failure(QString::fromUtf8(libraw_strerror(error)));
    const auto& thumbnail = *static_cast<libraw_processed_image_t*>(made.get());
    if (thumbnail.type == LIBRAW_IMAGE_JPEG) {
        // The length is checked before the copy, so an empty or oversized thumbnail is refused
        // without allocating for it.
        if (thumbnail.data_size == 0 || std::int64_t(thumbnail.data_size) > MAX_EMBEDDED_JPEG_BYTES)
            throw failure(QStringLiteral("Миниатюра RAW неверной длины"));
        // A deep copy, needed because the LibRaw image it reads from ends with this function.
        return QByteArray(reinterpret_cast<const char*>(thumbnail.data), qsizetype(thumbnail.data_size));
    }
    return libraw_rgb(thumbnail);
}

// Takes the target size from fit_size and returns the picture untouched when it already has it.
VImage fit_lanczos(const VImage& image, int bound)
{
    const QSize target = fit_size(image.width(), image.height(), bound);
    if (target == QSize(image.width(), image.height()))
        return image;
    // Each axis gets its own factor, because the target sides are whole numbers: rounding makes
    // the two ratios differ slightly, and a single factor could miss the target height by a pixel.
    return image.resize(double(target.width()) / image.width(),
                        VImage::option()
                            ->set("vscale", double(target.height()) / image.height())
                            ->set("kernel", VIPS_KERNEL_LANCZOS3));
}

// Shrinks only; a picture already within the bound comes back as it is, without a pass through
// libvips. A libvips error leaves as a runtime_error, like the other failures here.
QImage fit_within(const QImage& rgb, int bound)
{
    if (std::max(rgb.width(), rgb.height()) <= bound)
        return rgb;
    ensure_vips();
    try {
        return to_qimage(fit_lanczos(from_qimage(rgb), bound));
    } catch (const VError& error) {
        throw failure(QString::fromUtf8(error.what()));
    }
}

QByteArray encode_source(const VImage& rgb)
{
    void* buffer = nullptr;
    size_t length = 0;
    // For a picture from a file, the pending decoding and resizing run during this write, so its
    // errors can be decoding errors too. Stripping drops the metadata, which is not needed once
    // the picture is upright.
    rgb.write_to_buffer(".jpg", &buffer, &length,
                        VImage::option()
                            ->set("Q", SOURCE_JPEG_QUALITY)
                            ->set("optimize_coding", false)
                            ->set("interlace", false)
                            ->set("strip", true));
    QByteArray bytes(static_cast<const char*>(buffer), qsizetype(length));
    // The buffer was allocated by libvips and belongs to the caller; it is released with glib's
    // own function after its bytes were copied.
    g_free(buffer);
    return bytes;
}

QString item_path(const AnalysisItem& item)
{
    return std::holds_alternative<QString>(item) ? std::get<QString>(item) : std::get<AnalysisSource>(item).first;
}

// Rounds through decimal text and then writes the shortest form: 0.1234567 at 6 places becomes
// 0.123457, and 0.5 stays 0.5 without trailing zeros. Printing and reading back share the C
// locale, so a decimal comma does no harm; json_number writes a point. NaN and infinity become 0.
QString rounded_number(double value, int places)
{
    if (!std::isfinite(value))
        return QStringLiteral("0");
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", places, value);
    return json_number(std::strtod(text, nullptr));
}

// The embedding session of this process (one model folder at a time).
ModelSession& embedding_session(const QString& models)
{
    // Kept between calls, as loading a model is slow. A call with another folder replaces the
    // session, so a reference returned earlier must not be used after that.
    static std::unique_ptr<ModelSession> session;
    static QString loaded_from;
    if (!session || loaded_from != models) {
        auto options = std::make_shared<SessionSettings>();
        options->graph_optimization_level = ORT_ENABLE_ALL;
        // Deterministic computing on single threads serves repeatable results, so that the same
        // photo gives the same embedding.
        options->deterministic_compute = true;
        options->intra_op_threads = 1;
        options->inter_op_threads = 1;
        auto made = std::make_unique<ModelSession>(QDir(models).filePath(CLIP_MODEL), options, false);
        // The model is checked before it is kept: a batch of free size, three channels, 224 x 224,
        // and an output named "embeddings". If a check throws, the earlier session and its folder
        // stay in place and the next call loads again.
        expect_input_shape(*made, { -1, 3, EMBEDDING_INPUT_SIZE, EMBEDDING_INPUT_SIZE });
        bool named = false;
        for (const TensorInfo& output : made->get_outputs())
            named = named || output.name == "embeddings";
        if (!named)
            throw ModelError(QStringLiteral("Модель %1 не имеет выхода embeddings").arg(made->model_path()));
        session = std::move(made);
        loaded_from = models;
    }
    return *session;
}

// Joins the inputs into one tensor, runs the model once and cuts the flat output into equal
// vectors in input order. The list must not be empty, because the output length is divided by its
// size; extract_embedding_batch's loop sees to that.
std::vector<std::pair<QString, QByteArray>> embed_chunk(const std::vector<std::pair<QString, std::vector<float>>>& inputs,
                                                        const QString& models)
{
    const size_t plane = size_t(3) * EMBEDDING_INPUT_SIZE * EMBEDDING_INPUT_SIZE;
    Tensor batch { { std::int64_t(inputs.size()), 3, EMBEDDING_INPUT_SIZE, EMBEDDING_INPUT_SIZE }, {} };
    batch.data.reserve(plane * inputs.size());
    for (const auto& [path, values] : inputs)
        batch.data.insert(batch.data.end(), values.begin(), values.end());
    ModelSession& session = embedding_session(models);
    std::map<std::string, Tensor> feeds;
    feeds.emplace(session.get_inputs().front().name, std::move(batch));
    const std::vector<Tensor> outputs = session.run({ "embeddings" }, feeds);
    const Tensor& vectors = outputs.front();
    // The vector width is not fixed in the code but derived: 8192 numbers for 16 photos mean 512
    // each. A length that does not divide evenly would mix the photos' vectors, so it is an error.
    if (vectors.data.empty() || vectors.data.size() % inputs.size() != 0)
        throw ModelError(QStringLiteral("Модель %1 вернула %2 чисел на %3 снимков")
                             .arg(session.model_path())
                             .arg(vectors.data.size())
                             .arg(inputs.size()));
    const size_t width = vectors.data.size() / inputs.size();
    std::vector<std::pair<QString, QByteArray>> results;
    for (size_t i = 0; i < inputs.size(); ++i)
        results.emplace_back(inputs[i].first,
                             quantize_embedding(std::vector<float>(vectors.data.begin() + i * width,
                                                                   vectors.data.begin() + (i + 1) * width)));
    return results;
}

// --- Pool tasks: items cross as path texts or [path, bytes] lists ---

std::vector<AnalysisItem> items_from(const QVariant& value)
{
    // The inverse of the pool's form: a list of two becomes a source with bytes, a list of another
    // length is dropped, and a value that is not a list is taken as a path.
    std::vector<AnalysisItem> items;
    for (const QVariant& entry : value.toList()) {
        if (entry.typeId() == QMetaType::QVariantList) {
            const QVariantList pair = entry.toList();
            if (pair.size() == 2)
                items.emplace_back(AnalysisSource { pair[0].toString(), pair[1].toByteArray() });
        } else {
            items.emplace_back(entry.toString());
        }
    }
    return items;
}

// Gives each pair as a [path, value] list, the same form items_from reads, so the reply of the
// prepare task can serve as "items" for the other two tasks.
template <class Value>
QVariant pairs_to_variant(const std::vector<std::pair<QString, Value>>& pairs)
{
    QVariantList list;
    for (const auto& [path, value] : pairs)
        list.append(QVariant(QVariantList { path, value }));
    return list;
}

QVariant prepare_task(const QVariant& args)
{
    return pairs_to_variant(prepare_analysis_batch(args.toMap().value(QStringLiteral("paths")).toStringList()));
}

QVariant embedding_task(const QVariant& args)
{
    const QVariantMap map = args.toMap();
    return pairs_to_variant(
        extract_embedding_batch(items_from(map.value(QStringLiteral("items"))), map.value(QStringLiteral("models")).toString()));
}

// Each photo's faces travel as bytes of their own, so that large ones go beside the reply's
// header, whose bound they would break together; a photo that failed for good crosses as
// [path, null, reason].
QVariant face_task(const QVariant& args)
{
    const QVariantMap map = args.toMap();
    std::vector<std::pair<QString, QString>> failures;
    const auto faces = recognize_face_batch(items_from(map.value(QStringLiteral("items"))),
                                            map.value(QStringLiteral("models")).toString(), &failures);
    // The receiver tells the entries apart by length: two elements for a result, three for a
    // failure. Photos that could not be decoded appear in neither form.
    QVariantList list;
    for (const auto& [path, json] : faces)
        list.append(QVariant(QVariantList { path, json.toUtf8() }));
    for (const auto& [path, reason] : failures)
        list.append(QVariant(QVariantList { path, QVariant(), reason }));
    return list;
}

} // namespace

// Each handler gets one map: "paths" for preparing, "items" and "models" for the other two. A
// missing "models" arrives as an empty text, not as model_root(), so the sender has to fill it in.
void register_ai_pool_tasks()
{
    register_pool_task(QLatin1String(PREPARE_ANALYSIS_TASK), &prepare_task);
    register_pool_task(QLatin1String(EXTRACT_EMBEDDING_TASK), &embedding_task);
    register_pool_task(QLatin1String(RECOGNIZE_FACE_TASK), &face_task);
}

QString model_root()
{
    return data_path(QStringLiteral("models"));
}

QStringList analysis_model_files(const QString& root)
{
    const QDir folder(root);
    // embedding_session and recognize_face_batch build their paths from the same constants; a
    // change of the folder layout has to reach them as well, or this list checks files other than
    // those loaded.
    return { folder.filePath(CLIP_MODEL), folder.filePath(MODEL_DIR + QLatin1Char('/') + DETECTOR_MODEL),
             folder.filePath(MODEL_DIR + QLatin1Char('/') + RECOGNITION_MODEL) };
}

QStringList missing_analysis_models(const QString& root)
{
    QStringList missing;
    // A folder bearing a model's name counts as missing too.
    for (const QString& file : analysis_model_files(root))
        if (!QFileInfo(file).isFile())
            missing.append(file);
    return missing;
}

namespace {

// One record per process, shared by the three functions below under its mutex. An empty text means
// no problem is known; `told` notes that it was already handed out.
struct AnalysisProblem {
    std::mutex mutex;
    QString text;
    bool told = false;
    // The model files as they were when the problem was found: replacing one may mend it.
    std::vector<std::pair<QString, std::optional<FileStamp>>> watched;
};

AnalysisProblem& analysis_problem()
{
    static AnalysisProblem problem;
    return problem;
}

// Forgets a problem whose watched files changed since. Under the problem's lock.
void forget_if_files_changed(AnalysisProblem& problem)
{
    // One changed stamp is enough, and a file that appeared or vanished counts as changed. A
    // problem noted without watched files is never forgotten here. The return must follow the
    // clearing, which destroys the list being looped over.
    for (const auto& [path, stamp] : problem.watched)
        if (file_stamp(path) != stamp) {
            problem.text.clear();
            problem.told = false;
            problem.watched.clear();
            return;
        }
}

} // namespace

void detail::note_analysis_problem(const QString& text, const QStringList& watched)
{
    AnalysisProblem& problem = analysis_problem();
    std::lock_guard lock(problem.mutex);
    forget_if_files_changed(problem);
    // The same text again is neither logged nor handed out a second time. This comes after the
    // check for changed files, so a problem that persists with a replaced model counts as new.
    if (problem.text == text)
        return;
    problem.text = text;
    problem.told = false;
    problem.watched.clear();
    // The stamps are taken now, as the state to compare with later: a change made between the
    // failure and this line goes unnoticed.
    for (const QString& path : watched)
        problem.watched.emplace_back(path, file_stamp(path));
    log_failure(QStringLiteral("AI analysis stopped"), text);
}

QString known_analysis_problem()
{
    AnalysisProblem& problem = analysis_problem();
    std::lock_guard lock(problem.mutex);
    forget_if_files_changed(problem);
    return problem.text;
}

std::optional<QString> take_analysis_problem()
{
    AnalysisProblem& problem = analysis_problem();
    std::lock_guard lock(problem.mutex);
    forget_if_files_changed(problem);
    // The order matters: with no problem the test stops before the exchange, so `told` stays false
    // and the next real problem can still be handed out. The exchange sets it and returns the old
    // value in one step under the lock.
    if (problem.text.isEmpty() || std::exchange(problem.told, true))
        return std::nullopt;
    return problem.text;
}

bool analysis_disabled()
{
    return qEnvironmentVariable("ZARVO_DISABLE_AI") == QLatin1String("1");
}

QByteArray quantize_embedding(const std::vector<float>& vector)
{
    double sum = 0;
    for (const float v : vector)
        sum += double(v) * double(v);
    const double length = std::sqrt(sum);
    // Written as a negation so that a NaN length is refused as well; a single NaN or infinite
    // value in the vector ends up here and gives an empty result.
    if (!(length > 0) || !std::isfinite(length))
        return {};
    QByteArray bytes(qsizetype(vector.size()), Qt::Uninitialized);
    for (size_t i = 0; i < vector.size(); ++i) {
        const double q = std::nearbyint(double(vector[i]) / length * 127.0) + 128.0;
        bytes[qsizetype(i)] = char(uchar(std::clamp(q, 0.0, 255.0)));
    }
    return bytes;
}

// The vectors are normalised again because rounding to bytes leaves their lengths slightly off 1.
// The failure value -1 is also the cosine of opposite vectors, so a caller cannot tell the two
// apart and simply sees "not similar".
double quantized_similarity(const QByteArray& left, const QByteArray& right)
{
    if (left.isEmpty() || right.isEmpty() || left.size() != right.size())
        return -1.0;
    double dot = 0, nl = 0, nr = 0;
    for (qsizetype i = 0; i < left.size(); ++i) {
        // The cast to uchar is essential: where char is signed, a stored 204 would read as -52 and
        // the subtraction of 128 would give a wrong value.
        const double a = double(uchar(left[i])) - 128, b = double(uchar(right[i])) - 128;
        dot += a * b;
        nl += a * a;
        nr += b * b;
    }
    // Bytes that are all 128 stand for a zero vector, which has no direction; this avoids dividing
    // by zero.
    if (nl == 0 || nr == 0)
        return -1.0;
    return dot / std::sqrt(nl * nr);
}

// to_chars ignores the locale, so the separator is a point as JSON demands. JSON has no NaN or
// infinity, hence the 0; 64 characters are enough for the shortest form of a double.
QString json_number(double value)
{
    if (!std::isfinite(value))
        return QStringLiteral("0");
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return QString::fromLatin1(text, int(end - text));
}

QString faces_json(const std::vector<Face>& faces, int image_width, int image_height)
{
    QStringList objects;
    // At least 1, so that an image without a size does not divide by zero.
    const double w = std::max(1, image_width), h = std::max(1, image_height);
    for (const Face& face : faces) {
        QStringList embedding;
        for (const float v : face.embedding)
            embedding.append(rounded_number(v, 6));
        // Boxes are stored as fractions and so fit the photo at other sizes: in an image 640 wide,
        // a left edge at 64 gives x = 0.1. A box reaching past the left or top edge starts at 0,
        // while its width and height still come from the unclamped edges.
        QString object = QStringLiteral("{\"bbox\":{\"x\":%1,\"y\":%2,\"width\":%3,\"height\":%4},\"embedding\":[%5],"
                                        "\"confidence\":%6")
                             .arg(json_number(std::max(0.0, face.left / w)), json_number(std::max(0.0, face.top / h)),
                                  json_number(std::max(0.0, (face.right - face.left) / w)),
                                  json_number(std::max(0.0, (face.bottom - face.top) / h)),
                                  embedding.join(QLatin1Char(',')), json_number(face.confidence));
        // The key is left out when the value is absent or not finite, so a reader can tell
        // "unknown" from a closed eye.
        if (face.eyes_open && std::isfinite(*face.eyes_open))
            object += QStringLiteral(",\"eyes_open\":") + rounded_number(*face.eyes_open, 4);
        objects.append(object + QLatin1Char('}'));
    }
    return QLatin1Char('[') + objects.join(QLatin1Char(',')) + QLatin1Char(']');
}

int jpeg_draft_shrink(int width, int height, int bound)
{
    // Tries the strongest shrink first. For 4000 x 3000 and a bound of 640, 8 gives 500 x 375, too
    // small, and 4 gives 1000 x 750, which fits. Both sides must pass, so a narrow panorama may
    // stay at 1.
    for (const int shrink : { 8, 4, 2 })
        if (width / shrink >= bound && height / shrink >= bound)
            return shrink;
    return 1;
}

QImage decode_analysis_item(const AnalysisItem& item)
{
    ensure_vips();
    const QString path = item_path(item);
    const QByteArray* bytes = std::holds_alternative<AnalysisSource>(item) ? &std::get<AnalysisSource>(item).second : nullptr;
    if (!bytes && !QFileInfo(path).isFile())
        throw failure(QStringLiteral("Нет файла ") + path);
    if (!bytes && media_suffix(path) == QLatin1String(".bmp"))
        return load_bmp(path);
    try {
        // No draft bound here: the picture is decoded at its own size, and fit_within or
        // embedding_input reduces it later.
        return to_qimage(load_upright(path, bytes, std::nullopt));
    } catch (const std::exception& error) {
        // Bytes have no fallback, so their error is final. For a file the error is dropped and
        // LibRaw tries the path; if that fails too, it is LibRaw's message the caller sees.
        if (bytes)
            throw failure(QString::fromUtf8(error.what()));
    }
    // Only the path is ever developed, never the bytes.
    return develop_half_size(path);
}

AnalysisSource prepare_analysis_source(const QString& path)
{
    ensure_vips();
    if (!QFileInfo(path).isFile())
        throw failure(QStringLiteral("Нет файла ") + path);
    try {
        VImage image;
        // libvips reads the preview's bytes lazily, until the source is encoded.
        std::variant<QByteArray, QImage> picture;
        // The suffix alone chooses the way in. All three give an upright picture that is reduced
        // and encoded once below; JPEGs are opened at a draft scale that keeps both sides at least
        // FACE_LONG_SIDE, leaving the final Lanczos step enough pixels.
        if (RAW_EXTENSIONS.contains(media_suffix(path))) {
            picture = raw_picture(path);
            if (const QByteArray* jpeg = std::get_if<QByteArray>(&picture))
                image = load_upright({}, jpeg, FACE_LONG_SIDE);
            else
                image = from_qimage(std::get<QImage>(picture));
        } else if (media_suffix(path) == QLatin1String(".bmp")) {
            image = from_qimage(load_bmp(path));
        } else {
            image = load_upright(path, nullptr, FACE_LONG_SIDE);
        }
        return { path, encode_source(fit_lanczos(image, FACE_LONG_SIDE)) };
    } catch (const VError& error) {
        // Only libvips errors are translated; those made by failure() are of another type and pass
        // through unchanged. The trim removes the line break that libvips puts at the end of its
        // messages.
        throw failure(QString::fromUtf8(error.what()).trimmed());
    }
}

std::vector<float> embedding_input(const QImage& rgb)
{
    ensure_vips();
    const int side = std::max(rgb.width(), rgb.height());
    QImage square(side, side, QImage::Format_RGB888);
    // A new QImage holds undefined memory; without the fill, the bars beside the photo would carry
    // random values into the embedding.
    square.fill(Qt::black);
    // A 640 x 480 photo lies in a 640 square with 80 black rows above and below. Nothing is
    // cropped or stretched, so the embedding covers the whole frame.
    const int ox = (side - rgb.width()) / 2, oy = (side - rgb.height()) / 2;
    const QImage source = rgb.convertToFormat(QImage::Format_RGB888);
    for (int y = 0; y < source.height(); ++y)
        std::memcpy(square.scanLine(y + oy) + 3 * ox, source.constScanLine(y), size_t(source.width()) * 3);
    QImage resized;
    try {
        const double scale = double(EMBEDDING_INPUT_SIZE) / side;
        resized = to_qimage(from_qimage(square).resize(scale, VImage::option()
                                                                  ->set("vscale", scale)
                                                                  ->set("kernel", VIPS_KERNEL_CUBIC)));
    } catch (const VError& error) {
        throw failure(QString::fromUtf8(error.what()));
    }
    // Resizing by a fractional factor can land a pixel off; the loop below reads exactly 224 x 224
    // pixels, so the size is made certain first.
    if (resized.size() != QSize(EMBEDDING_INPUT_SIZE, EMBEDDING_INPUT_SIZE))
        resized = resized.scaled(EMBEDDING_INPUT_SIZE, EMBEDDING_INPUT_SIZE);
    const int n = EMBEDDING_INPUT_SIZE;
    std::vector<float> values(size_t(3) * n * n);
    for (int y = 0; y < n; ++y) {
        const uchar* row = resized.constScanLine(y);
        // Turns interleaved pixels into three planes, all of red, then green, then blue, as the
        // model's shape demands. Channel 1 at y = 2, x = 3 goes to (224 + 2) x 224 + 3 = 50627; a
        // red byte of 255 becomes (1 - 0.4815) / 0.2686, about 1.93.
        for (int x = 0; x < n; ++x)
            for (int c = 0; c < 3; ++c)
                values[(size_t(c) * n + y) * n + x] = float((row[3 * x + c] / 255.0 - CLIP_MEAN[c]) / CLIP_STD[c]);
    }
    return values;
}

// The result may be shorter than the list of paths, so results are matched by the path each
// carries, not by position.
std::vector<AnalysisSource> prepare_analysis_batch(const QStringList& paths)
{
    lower_background_priority();
    std::vector<AnalysisSource> sources;
    for (const QString& path : paths) {
        try {
            sources.push_back(prepare_analysis_source(path));
        } catch (const std::exception&) {
            // A photo that cannot be prepared is left out; the next analysis tries it again.
        }
    }
    return sources;
}

std::vector<std::pair<QString, QByteArray>> extract_embedding_batch(const std::vector<AnalysisItem>& items,
                                                                    const QString& models)
{
    lower_background_priority();
    // All items are decoded before the first model run, so skipped photos leave no holes in the
    // batches. When none can be decoded, the model is not even loaded.
    std::vector<std::pair<QString, std::vector<float>>> inputs;
    for (const AnalysisItem& item : items) {
        try {
            inputs.emplace_back(item_path(item), embedding_input(decode_analysis_item(item)));
        } catch (const std::exception&) {
            // Not decodable: left out.
        }
    }
    std::vector<std::pair<QString, QByteArray>> results;
    // Twenty inputs run as 16 and then 4. An error from the model is not caught here, so the
    // results of earlier runs in this call are lost with it.
    for (size_t start = 0; start < inputs.size(); start += MAX_EMBEDDING_BATCH) {
        const size_t end = std::min(inputs.size(), start + MAX_EMBEDDING_BATCH);
        const auto chunk = embed_chunk({ inputs.begin() + start, inputs.begin() + end }, models);
        results.insert(results.end(), chunk.begin(), chunk.end());
    }
    return results;
}

std::vector<std::pair<QString, QString>> recognize_face_batch(const std::vector<AnalysisItem>& items,
                                                              const QString& models,
                                                              std::vector<std::pair<QString, QString>>* failures)
{
    lower_background_priority();
    // The face models sit in a subfolder, so they get another path than the embedding model from
    // the same root.
    FaceModels& face_models = FaceModels::for_folder(QDir(models).filePath(MODEL_DIR));
    std::vector<std::pair<QString, QString>> results;
    for (const AnalysisItem& item : items) {
        QImage rgb;
        try {
            // Prepared sources normally fit already and pass unchanged; a plain path may decode to
            // a large picture and is reduced here, so faces are sought at about the same scale
            // either way.
            rgb = fit_within(decode_analysis_item(item), FACE_LONG_SIDE);
        } catch (const std::exception&) {
            continue;  // not decodable: left out, tried again by the next analysis
        }
        // A model that cannot load or run fails every photo alike: the call fails with its error.
        const std::vector<Face> faces = recognize(rgb, face_models);
        // The size given must be that of the picture the faces were found in, as the boxes are in
        // its pixels.
        QString json = faces_json(faces, rgb.width(), rgb.height());
        // The text is ASCII, so its length in characters equals the bytes it will take as UTF-8.
        // Without a `failures` list, a photo past the limit is left out without a trace.
        if (json.size() <= MAX_FACES_JSON_BYTES) {
            results.emplace_back(item_path(item), std::move(json));
        } else if (failures) {
            failures->emplace_back(item_path(item), QStringLiteral("%1 лиц: их запись (%2 МБ) больше предела в %3 МБ")
                                                        .arg(faces.size())
                                                        .arg(double(json.size()) / (1 << 20), 0, 'f', 1)
                                                        .arg(MAX_FACES_JSON_BYTES >> 20));
        }
    }
    return results;
}

} // namespace tsm
