#pragma once

#include "retouch/retouch_pipeline.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// The one object through which the retouch worker retouches frames. It owns the pipeline's
// neural models for the life of the process: the skin segmenter and the face parser, loaded when
// it is made, and the neural retouch model, loaded at the first neural stage that finds skin. It
// finds the skin (segmentation, face detection and face parsing merged into one soft mask), runs
// the skin stages in their fixed order, blends the neural tile retouch over the skin and finishes
// a frame with the colour adjustment and the .cube table (one parsed table cached).
//
// Full order of one frame: matte, tone evening, Lab chroma pull, dodge and burn, neural retouch,
// brightness, contrast, saturation, table.
//
// Thread contract: every member may be called from several threads at once (the frames of a
// batch share one retoucher). The neural session, the tile pool and the table cache are guarded
// by locks of their own; tile and face-parse jobs never submit further jobs.
namespace tsm {

class ModelSession;
class ThreadPoolExecutor;
struct SessionSettings;

inline constexpr int MASK_SIDE = 1600;
inline constexpr double FACE_DETECTION_THRESHOLD = 0.55;
inline constexpr int SMALLEST_FACE = 18;
inline constexpr int LEAST_SKIN_PIXELS = 300;
inline constexpr int NEURAL_MARGIN = 48;
inline constexpr int NEURAL_TILE = 278;
inline constexpr int NEURAL_CORE = 214;
inline constexpr int NEURAL_BORDER = 32;
inline constexpr double NEURAL_MASK_BLUR = 1.3;
inline const char* const SEGMENTER_MODEL = "selfie_multiclass_256x256.onnx";
inline const char* const FACE_PARSER_MODEL = "face_parsing_resnet18.onnx";
inline const char* const RETOUCH_MODEL = "opt.onnx";
inline const char* const MISSING_MODELS = "Не найдены ONNX-модели: ";

// Columns [x0, x1) and rows [y0, y1) of a frame.
struct Region {
    int x0 = 0;
    int y0 = 0;
    int x1 = 0;
    int y1 = 0;
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
};

// The canvas on which masks are made: long side at most MASK_SIDE, never below 64 a side.
std::pair<int, int> mask_canvas(int width, int height);
// The bounding box of all skin (reduced cells of level 8 or more), widened by the margin.
std::optional<Region> skin_region(const ByteMap& mask, int margin);
// The side of the guard's dilation window: max(3, 2 x rounded softness + 1).
int guard_dilation(double softness);
// The size a crop is worked at by the neural tiles: each side up to a multiple of the core.
std::pair<int, int> neural_padded_size(int width, int height);
// The margin of the tone, matte and dodge-and-burn stages around the skin.
int stage_margin(double face_scale);
// The crop mirrored out (edge pixel not repeated, periodically where the crop is small) by
// `left`, `top`, `right`, `bottom` pixels.
RgbFrame mirror_extend(const RgbFrame& crop, int left, int top, int right, int bottom);

class SkinRetoucher {
public:
    // `models_dir` holds the three retouch models; `face_models_dir` the face detector's. Throws
    // RetouchError "Не найдены ONNX-модели: ..." naming the missing files (segmenter, neural
    // retouch, face parser), or the model layer's error when a session cannot be made.
    explicit SkinRetoucher(const QString& models_dir, QString face_models_dir = {});
    ~SkinRetoucher();
    SkinRetoucher(const SkinRetoucher&) = delete;
    SkinRetoucher& operator=(const SkinRetoucher&) = delete;

    SkinMasks skin_masks(const RgbFrame& frame);
    // The skin stages in their order; computes the masks itself when none are given.
    RgbFrame retouch_skin(const RgbFrame& frame, const RetouchSettings& settings, const SkinMasks* masks = nullptr);
    // The neural stage alone; the frame itself when it does nothing.
    RgbFrame neural_retouch(const RgbFrame& frame, const ByteMap& skin, double strength);
    // Colour adjustment, then the table.
    RgbFrame finish(const RgbFrame& frame, const RetouchSettings& settings);
    RgbFrame process(const RgbFrame& frame, const RetouchSettings& settings, const SkinMasks* masks = nullptr);
    // The parsed table of the path; none for an empty path or a file that cannot be examined.
    // A table that fails to parse throws each time.
    std::shared_ptr<const CubeLut> lut(const QString& path);
    // Whether any of the model sessions (the neural one once loaded) runs on the GPU.
    bool uses_gpu() const;
    // Whether the neural model has been loaded (it is loaded at its first use only).
    bool neural_model_loaded() const;

private:
    struct FacialMasks;
    FacialMasks facial_masks(const RgbFrame& frame, int canvas_width, int canvas_height);
    ByteMap body_skin(const RgbFrame& frame, int canvas_width, int canvas_height);
    ByteMap parse_face(const RgbFrame& frame, const Region& crop);
    ModelSession& neural_session();
    ThreadPoolExecutor& tile_pool();
    RgbFrame neural_tiles(const RgbFrame& crop, const ByteMap& mask);

    std::shared_ptr<SessionSettings> options_;
    QString retoucher_path_;
    QString face_models_dir_;
    std::unique_ptr<ModelSession> segmenter_;
    std::unique_ptr<ModelSession> face_parser_;
    std::string segmenter_input_;
    std::string face_parser_input_;
    std::shared_ptr<ModelSession> retoucher_session_;
    std::string retoucher_input_;
    mutable std::mutex retoucher_lock_;
    int workers_ = 4;
    std::unique_ptr<ThreadPoolExecutor> tile_pool_;
    std::mutex tile_lock_;
    std::mutex lut_lock_;
    std::optional<std::pair<std::pair<QString, qint64>, std::shared_ptr<const CubeLut>>> lut_cache_;
};

} // namespace tsm
