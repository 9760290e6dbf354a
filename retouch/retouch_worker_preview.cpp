// The preview side of the retouch worker: reading frames, the cached frame with its masks, and the
// answers of a preview job.
#include "retouch/retouch_worker.h"

#include "imaging/imaging.h"

namespace tsm {

namespace {

RgbFrame rgb_of(const PixelImage& image)
{
    RgbFrame frame(image.width, image.height);
    const auto* rgba = reinterpret_cast<const std::uint8_t*>(image.pixels.constData());
    auto* rgb = reinterpret_cast<std::uint8_t*>(frame.pixels.data());
    const qsizetype count = qsizetype(image.width) * image.height;
    // Has to come before the loop, which reads four bytes per pixel with no bounds check: a 100 x
    // 50 image needs at least 20000 bytes.
    if (image.pixels.size() < count * 4)
        throw RetouchError(QStringLiteral("декодер вернул неполный кадр"));
    for (qsizetype i = 0; i < count; ++i)
        std::copy_n(rgba + 4 * i, 3, rgb + 3 * i);
    return frame;
}

} // namespace

FrameRead read_frame(const QString& source, std::optional<int> max_side, std::optional<QRect> crop)
{
    FrameRead read;
    // A raw file ignores the crop and takes the ordinary decode below, so its full_size equals the
    // decoded frame and compute_masks treats it as uncropped.
    if (crop && !is_raw(source)) {
        // Converted to sRGB like every other frame, so the 1:1 view shows what the batch writes.
        const PixelRegion region = decode_original_region(source, *crop);
        read.rgb = rgb_of(region.frame);
        read.origin = region.origin;
        read.full_size = region.full_size;
        return read;
    }
    const PixelImage image = max_side ? decode_pixels(QString(source), *max_side) : decode_original_pixels(QString(source));
    read.rgb = rgb_of(image);
    read.full_size = QSize(image.width, image.height);
    // For a file that is not raw, the size read from the file replaces the decoded one, so a frame
    // limited by max_side still reports the whole photo. If that read gives nothing, the decoded
    // size stays.
    if (!is_raw(source))
        if (const std::optional<QSize> size = read_pixel_size(source, true))
            read.full_size = *size;
    return read;
}

QByteArray preview_jpeg(const RgbFrame& frame)
{
    return encode_rgb_jpeg(reinterpret_cast<const uchar*>(frame.pixels.constData()), frame.width, frame.height, 92, false);
}

struct RetouchPreview::Frame {
    QString source;
    std::optional<int> max_side;
    std::optional<QRect> crop;
    FrameRead read;
    // Empty until compute_masks fills it; depends on the pixels alone, so a change of settings
    // reuses it.
    std::optional<SkinMasks> masks;
    bool sent_before = false;
};

struct RetouchPreview::Whole {
    QString source;
    SkinMasks masks;
    int width = 0;
    int height = 0;
};

RetouchPreview::RetouchPreview(SkinRetoucher& retoucher, EventSink send)
    : retoucher_(retoucher), send_(std::move(send))
{
}

void RetouchPreview::run(const RetouchTask& task, const RetouchSettings& settings, const std::function<bool()>& stale)
{
    // Source, side limit and crop together form the cache key. The old frame is released first and
    // the new one stored only after read_frame succeeds, so a failed read leaves no frame for the
    // next job to mistake for its own.
    if (!frame_ || frame_->source != task.source || frame_->max_side != task.max_side || frame_->crop != task.region) {
        frame_.reset();
        auto frame = std::make_shared<Frame>();
        frame->source = task.source;
        frame->max_side = task.max_side;
        frame->crop = task.region;
        frame->read = read_frame(task.source, task.max_side, task.region);
        frame_ = std::move(frame);
    }
    Frame& frame = *frame_;
    // Done before the first stale check, so even an abandoned job leaves its masks cached for the
    // next one on this frame.
    if (!frame.masks)
        compute_masks(frame);
    if (stale())
        return;
    RetouchSettings quick = settings;
    quick.neural_retouch = false;
    const RgbFrame base = retoucher_.retouch_skin(frame.read.rgb, quick, &*frame.masks);
    send(frame, retoucher_.finish(base, settings), !settings.neural_retouch);
    if (!settings.neural_retouch || stale())
        return;
    // Starts from base, not from the finished quick result, so finish is applied once to each
    // preview sent.
    const RgbFrame cleaned = retoucher_.neural_retouch(base, frame.masks->skin, settings.neural_strength);
    send(frame, retoucher_.finish(cleaned, settings), true);
}

void RetouchPreview::compute_masks(Frame& frame)
{
    // A crop gets no masks of its own (a face cut by the crop would escape detection): the whole
    // photo's masks, made once per photo, are carried onto it.
    const bool cropped = frame.crop && frame.read.full_size != QSize(frame.read.rgb.width, frame.read.rgb.height);
    if (!frame.crop || !cropped) {
        frame.masks = retoucher_.skin_masks(frame.read.rgb);
        return;
    }
    // Keyed by source alone, so moving the crop over one photo doesn't decode and detect again.
    if (!whole_ || whole_->source != frame.source) {
        whole_.reset();
        const FrameRead whole = read_frame(frame.source, MASK_SIDE, std::nullopt);
        auto made = std::make_shared<Whole>();
        made->source = frame.source;
        made->masks = retoucher_.skin_masks(whole.rgb);
        made->width = whole.rgb.width;
        made->height = whole.rgb.height;
        whole_ = std::move(made);
    }
    // Scales the crop from photo pixels to mask pixels. With a 6000 x 4000 photo and 1500 x 1000
    // masks both factors are 0.25, so an 800 x 600 crop at (2000, 1000) becomes the box 500, 250,
    // 700, 400.
    const double sx = double(whole_->width) / frame.read.full_size.width();
    const double sy = double(whole_->height) / frame.read.full_size.height();
    const Box box { frame.read.origin.x() * sx, frame.read.origin.y() * sy, (frame.read.origin.x() + frame.read.rgb.width) * sx,
                    (frame.read.origin.y() + frame.read.rgb.height) * sy };
    frame.masks = crop_masks(whole_->masks, box, frame.read.rgb.width, frame.read.rgb.height);
}

void RetouchPreview::send(Frame& frame, const RgbFrame& result, bool exact)
{
    std::optional<QByteArray> before;
    // The flag lives in the cached frame, so the untouched picture is encoded once and goes out
    // again only after the frame is replaced.
    if (!frame.sent_before) {
        before = preview_jpeg(frame.read.rgb);
        frame.sent_before = true;
    }
    send_(RetouchEvent::preview(preview_jpeg(result), std::move(before), frame.read.origin, frame.read.full_size, exact));
}

} // namespace tsm
