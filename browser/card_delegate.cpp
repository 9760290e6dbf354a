/*
 * Paints one photo or folder card for an item view and works out its size hint and caption text.
 * Each paint reads the item's roles into a CardData once, then layers frame, picture or folder
 * icon, caption and, for photos, top badges, with positions taken from one of two metrics tables.
 * Text layout and scaled pixmaps are cached, so repainting an unchanged card mostly reuses earlier
 * work. The glyph lookup is shared by every delegate, and until one is set the badges draw plain
 * fallback characters.
 */
#include "browser/card_delegate.h"

#include "browser/photo_grid.h"
#include "imaging/canon_burst.h"
#include "imaging/decode_cache.h"
#include "imaging/imaging.h"
#include "shell/constants.h"
#include "viewer/annotations.h"

#include <QFileInfo>
#include <QListView>
#include <QPainter>
#include <QPixmapCache>

#include <cmath>

namespace tsm {

namespace {

// Holds the single lookup in a function-local static, so it exists from first use whatever the
// initialisation order. It starts empty, and draw_glyph tests for that before calling it.
CardGlyphLookup& glyph_lookup()
{
    static CardGlyphLookup lookup;
    return lookup;
}

// Distances are in logical pixels. The two tables below fill the fields by position, so a field
// added or moved here must be added or moved in both of them.
struct CardMetrics {
    int image_top, image_side, image_bottom;
    int folder_caption_reserve, folder_caption_height;
    double photo_font_points, folder_font_points;
    int badge_height, badge_width, glyph_width;
    int series_pixels;
    double rating_points;
    int mark_diameter, mark_glyph;
};

constexpr CardMetrics GRID_METRICS{20, 4, 16, 28, 24, 7.5, 10.5, 12, 32, 10, 8, 8.0, 16, 9};
constexpr CardMetrics COMPACT_METRICS{14, 4, 15, 22, 20, 7.0, 8.5, 10, 26, 8, 7, 7.0, 13, 7};

struct LabelStyle {
    QColor border;
    QColor tint;
};

// Returns nullopt for an empty or unknown label. The tints have alpha 118, so the background shade
// for hover and selection still shows through them.
std::optional<LabelStyle> label_style(const QString& label)
{
    static const QHash<QString, LabelStyle> styles{
        {QStringLiteral("red"), {QColor("#c45b5b"), QColor(196, 91, 91, 118)}},
        {QStringLiteral("yellow"), {QColor("#c39b2f"), QColor(195, 155, 47, 118)}},
        {QStringLiteral("green"), {QColor("#459d63"), QColor(69, 157, 99, 118)}},
        {QStringLiteral("blue"), {QColor("#4a7fbc"), QColor(74, 127, 188, 118)}},
        {QStringLiteral("purple"), {QColor("#9261af"), QColor(146, 97, 175, 118)}},
    };
    const auto found = styles.constFind(label);
    if (found == styles.constEnd())
        return std::nullopt;
    return *found;
}

// What a card shows, read once from the item.
struct CardData {
    std::optional<MediaValue> media;
    bool folder = false;
    QImage preview;
    QVariantMap detail;
    QVariantMap series;
    QString text;

    // True both for the card that stands for an expanded series and for the members it reveals;
    // such cards get a darker background and a dimmed picture.
    bool open_series() const
    {
        return series.value(QStringLiteral("expanded")).toBool() || series.value(QStringLiteral("member")).toBool();
    }
    QString path() const { return media ? media_file_path(*media) : QString(); }
};

CardData read_card(const QModelIndex& index)
{
    CardData card;
    card.media = media_value(index.data(MEDIA_ROLE));
    const QVariant directory = index.data(DIRECTORY_ROLE);
    // An explicit role value wins, even when it is false, which spares a file system query on
    // every paint. Only when the model gives none is a path-type media value checked on disk.
    if (directory.isValid())
        card.folder = directory.toBool();
    else
        card.folder = card.media && std::holds_alternative<QString>(*card.media)
            && QFileInfo(std::get<QString>(*card.media)).isDir();
    card.preview = index.data(PREVIEW_ROLE).value<QImage>();
    card.detail = index.data(DETAIL_ROLE).toMap();
    card.series = index.data(SERIES_ROLE).toMap();
    card.text = index.data(Qt::DisplayRole).toString();
    return card;
}

// Leaves its font and pen set on the painter. Callers that draw text afterwards must set their own
// font, and may rely on the pen colour.
void draw_glyph(QPainter* painter, const QRect& rect, const QString& name, const QString& fallback, int pixels,
                const QColor& color)
{
    QFont font = painter->font();
    QString text = fallback;
    const auto glyph = glyph_lookup() ? glyph_lookup()(name) : std::nullopt;
    // A font glyph replaces both text and font. With no lookup, no match or an empty family, the
    // fallback text is drawn in the painter's current font.
    if (glyph && !glyph->family.isEmpty()) {
        font = QFont(glyph->family);
        text = QString::fromUcs4(&glyph->code, 1);
    }
    font.setPixelSize(std::max(1, pixels));
    painter->setFont(font);
    painter->setPen(color);
    painter->drawText(rect, Qt::AlignCenter, text);
}

void paint_frame(QPainter* painter, const QStyleOptionViewItem& option, const QRect& r, const CardData& card)
{
    const bool selected = option.state & QStyle::State_Selected;
    const bool hovered = option.state & QStyle::State_MouseOver;
    QColor background;
    if (card.open_series())
        background = QColor(selected ? "#dddddd" : hovered ? "#888888" : "#747474");
    else
        background = QColor(selected ? "#e0e0e0" : hovered ? "#b3b3b3" : "#a7a7a7");
    painter->fillRect(r, background);

    const QString label = card.detail.value(QStringLiteral("color_label")).toString();
    const auto style = label_style(label);
    if (style)
        painter->fillRect(r, style->tint);
    const QColor border = style ? style->border : QColor("#767676");
    // Tests the label text, not the style, so an unknown label gets no tint but still a 2-pixel
    // border in the default grey.
    const int width = label.isEmpty() ? 1 : 2;
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(border, width));
    painter->drawRect(r.adjusted(1, 1, -1, -1));
    // Drawn last and one pixel further in than the border, so the selection ring lies over the
    // tint.
    if (selected) {
        painter->setPen(QPen(Qt::white, 3));
        painter->drawRect(r.adjusted(2, 2, -2, -2));
    }
}

void paint_folder(QPainter* painter, const QRect& r, const QRect& image, const CardData& card,
                  const CardMetrics& metrics, qreal ratio)
{
    const int text_height = metrics.folder_caption_reserve;
    const int caption_top = r.bottom() - text_height - 5;
    // The icon area ends above the taller folder caption, not at the bottom of the photo area.
    // With grid metrics and a 160x160 card at the origin, r.bottom() is 157, caption_top is 157 -
    // 28 - 5 = 124 and image.top() is 22, giving a height of 100. The floor of 24 keeps the area
    // usable on very short cards.
    const QRect area(image.left(), image.top(), image.width(), std::max(24, caption_top - image.top() - 2));
    const QPixmap icon = folder_card_pixmap(card.path(), area.size(), ratio);
    if (icon.isNull())
        return;
    // The pixmap's size is in device pixels, so it is divided by its ratio before being fitted to
    // the logical area.
    const QSize size = (QSizeF(icon.size()) / icon.devicePixelRatio()).toSize().scaled(area.size(), Qt::KeepAspectRatio);
    QRect target(QPoint(0, 0), size);
    target.moveCenter(area.center());
    painter->drawPixmap(target, icon);
}

void paint_round_badge(QPainter* painter, const QRect& circle, const QString& glyph, const QString& fallback)
{
    painter->setPen(QPen(QColor(255, 255, 255, 220), 1));
    painter->setBrush(QColor(243, 245, 247, 235));
    painter->drawEllipse(circle);
    draw_glyph(painter, circle, glyph, fallback, 10, QColor("#30363d"));
}

void paint_photo(QPainter* painter, const QRect& image, const CardData& card, qreal ratio)
{
    painter->fillRect(image, QColor("#8f8f8f"));
    if (!card.preview.isNull()) {
        QRect target(QPoint(0, 0), card.preview.size().scaled(image.size(), Qt::KeepAspectRatio));
        target.moveCenter(image.center());
        // A very thin preview can scale to nothing: 1000x1 fitted into 148x120 gives 148x0.
        // Skipping it keeps an empty size out of scaled_card_pixmap.
        if (!target.isEmpty())
            painter->drawPixmap(target.topLeft(), scaled_card_pixmap(card.preview, target.size(), ratio));
    }
    if (card.media && std::holds_alternative<QString>(*card.media) && is_supported_video(std::get<QString>(*card.media))) {
        const QRect badge(image.left() + 5, image.bottom() - 20, 22, 16);
        painter->fillRect(badge, QColor(20, 20, 20, 190));
        draw_glyph(painter, badge, QStringLiteral("film"), QStringLiteral("▶"), 10, QColor("#f1f1f1"));
    }
    const bool audio = !card.detail.value(QStringLiteral("audio_comment_path")).toString().isEmpty();
    if (audio)
        paint_round_badge(painter, QRect(image.left() + 5, image.bottom() - 21, 18, 18), QStringLiteral("microphone"),
                          QStringLiteral("M"));
    // The pencil moves right when the microphone is present: 5 + 18 for that badge + 2 of gap =
    // 25.
    if (_has_visible_annotations(card.detail))
        paint_round_badge(painter, QRect(image.left() + (audio ? 25 : 5), image.bottom() - 21, 18, 18),
                          QStringLiteral("pencil"), QStringLiteral("*"));
    // Must stay last, so that the shade covers the badges as well as the picture.
    if (card.open_series())
        painter->fillRect(image, QColor(0, 0, 0, 76));
}

void paint_caption(QPainter* painter, const QStyleOptionViewItem& option, const QRect& r, const CardData& card,
                   const CardMetrics& metrics, CaptionCache& captions)
{
    QRect caption;
    QString text;
    QFont font = option.font;
    font.setWeight(QFont::Normal);
    if (card.folder) {
        caption = QRect(r.left() + 8, r.bottom() - metrics.folder_caption_height - 1, r.width() - 16,
                        metrics.folder_caption_height);
        const QString path = card.path();
        // A root path has no file name, so the whole path is shown instead.
        text = QFileInfo(path).fileName().isEmpty() ? path : QFileInfo(path).fileName();
        font.setPointSizeF(metrics.folder_font_points);
    } else {
        caption = QRect(r.left() + 5, r.bottom() - metrics.image_bottom + 2, r.width() - 10, metrics.image_bottom - 2);
        text = card.text;
        font.setPointSizeF(metrics.photo_font_points);
    }
    painter->setFont(font);
    painter->setPen(QColor("#242424"));
    // Width and font must be final here, since the cache lays the text out for exactly these.
    // Folders pass no media, as their text is already the name to show.
    text = captions.caption(text, card.folder ? std::nullopt : card.media, card.folder, font, caption.width());
    const Qt::Alignment align = card.folder ? Qt::AlignCenter : (Qt::AlignLeft | Qt::AlignVCenter);
    painter->drawText(caption, int(align), text);
}

void paint_top_badges(QPainter* painter, const QStyleOptionViewItem& option, const QRect& r, const CardData& card,
                      const CardMetrics& metrics, bool compact)
{
    int x = r.left() + 4;
    const int y = r.top() + 4;
    const int count = card.series.value(QStringLiteral("count")).toInt();
    if (count > 1) {
        const QRect glyph(x, y, metrics.glyph_width, metrics.badge_height);
        draw_glyph(painter, glyph, QStringLiteral("images"), QStringLiteral("▣"), metrics.series_pixels,
                   QColor("#262626"));
        // Replaces the glyph font that draw_glyph may have left behind, while its pen colour is
        // kept for the count.
        QFont font = option.font;
        font.setPixelSize(metrics.series_pixels);
        painter->setFont(font);
        const QString label =
            series_badge_label(count, card.series.value(QStringLiteral("expanded")).toBool(), compact);
        painter->drawText(QRect(x + metrics.glyph_width, y, metrics.badge_width - metrics.glyph_width,
                                metrics.badge_height),
                          Qt::AlignCenter, label);
        // The stars start after the series badge: in the grid at 4 + 32 + 3 = 39 pixels from the
        // frame's left edge, or at 4 when there is no badge.
        x += metrics.badge_width + 3;
    }
    const int rating = card.detail.value(QStringLiteral("rating")).toInt();
    if (rating > 0) {
        QFont font = option.font;
        font.setPointSizeF(metrics.rating_points);
        painter->setFont(font);
        painter->setPen(QColor("#3a3123"));
        // Ratings above 5 are drawn as five stars.
        const QString stars(std::min(rating, 5), QChar(0x2605));
        const int width = QFontMetrics(font).horizontalAdvance(stars) + 2;
        painter->drawText(QRect(x, y, width, metrics.badge_height), Qt::AlignLeft | Qt::AlignVCenter, stars);
    }
    if (card.series.value(QStringLiteral("materialized")).toBool()) {
        const int d = metrics.mark_diameter;
        const QRect circle(r.right() - d - 5, r.top() + 4, d, d);
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(72, 91, 118, 225));
        painter->drawEllipse(circle);
        draw_glyph(painter, circle, QStringLiteral("link"), QStringLiteral("↗"), metrics.mark_glyph, Qt::white);
    }
}

} // namespace

// Replaces the lookup for all delegates. It requests no repaint, so cards already on screen keep
// their glyphs until they are next painted.
void set_card_glyph_lookup(CardGlyphLookup lookup)
{
    glyph_lookup() = std::move(lookup);
}

PhotoCardDelegate::PhotoCardDelegate(bool compact, QObject* parent)
    : QStyledItemDelegate(parent)
    , compact_(compact)
{
}

void PhotoCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The helpers change pen, brush and font freely and rely on this save and the restore at the
    // end to keep those changes from leaking into the next item.
    painter->save();
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
    const CardMetrics& metrics = compact_ ? COMPACT_METRICS : GRID_METRICS;
    QRect r0 = option.rect;
    // In the last column the card is widened by the 2 pixels that the inset below removes, so its
    // frame reaches the right edge of the cell.
    if (const auto* grid = qobject_cast<const PhotoGrid*>(option.widget); grid && grid->is_last_grid_column(index.row()))
        r0.setRight(r0.right() + 2);
    const QRect r = r0.adjusted(2, 2, -2, -2);
    const CardData card = read_card(index);
    paint_frame(painter, option, r, card);
    // Takes r0 rather than r, because card_image_rect applies the 2-pixel frame inset itself;
    // passing r would inset the picture twice.
    const QRect image = card_image_rect(r0, compact_);
    if (card.folder)
        paint_folder(painter, r, image, card, metrics, ratio);
    else
        paint_photo(painter, image, card, ratio);
    paint_caption(painter, option, r, card, metrics, captions_);
    if (!card.folder)
        paint_top_badges(painter, option, r, card, metrics, compact_);
    painter->restore();
}

// Takes the full card rectangle, before the frame inset. In the grid a 160x200 card loses 6 on
// each side, 22 above and 18 below, leaving 148x160.
QRect card_image_rect(const QRect& card, bool compact)
{
    const CardMetrics& metrics = compact ? COMPACT_METRICS : GRID_METRICS;
    return card.adjusted(2 + metrics.image_side, 2 + metrics.image_top, -2 - metrics.image_side,
                         -2 - metrics.image_bottom);
}

QSize PhotoCardDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The photo grid decides sizes per row and is asked first. A plain list view uses its grid
    // size if one is set, and anything else falls back to the base class.
    if (const auto* grid = qobject_cast<const PhotoGrid*>(option.widget))
        return grid->card_size_hint(index.row());
    if (const auto* list = qobject_cast<const QListView*>(option.widget); list && list->gridSize().isValid())
        return list->gridSize();
    return QStyledItemDelegate::sizeHint(option, index);
}

QString photo_caption_text(const QString& text, const std::optional<MediaValue>& media, const QFontMetrics& metrics,
                           int width)
{
    QString caption = text;
    // The caption holds one line: a failure text (name, line break, message) never fits.
    const bool fits = !text.contains(QLatin1Char('\n')) && metrics.horizontalAdvance(text) <= width;
    // Text that does not fit gives way to the media's name without its last extension, so
    // "a.b.jpg" becomes "a.b". Without media the text stays, and either result is elided in the
    // middle if still too wide.
    if (media && !fits)
        caption = QFileInfo(media_name(*media)).completeBaseName();
    return metrics.elidedText(caption, Qt::ElideMiddle, width);
}

QString CaptionCache::caption(const QString& text, const std::optional<MediaValue>& media, bool folder,
                              const QFont& font, int width)
{
    // The font is not part of the key, so a font change has to drop every stored caption. The
    // first call also lands here, as no metrics exist yet.
    if (!metrics_ || font != font_) {
        captions_.clear();
        font_ = font;
        metrics_.emplace(font);
    }
    Key key {text, media, folder, width};
    if (const QString* known = captions_.object(key))
        return *known;
    ++layouts_;
    QString laid = folder ? metrics_->elidedText(text, Qt::ElideMiddle, width)
                          : photo_caption_text(text, media, *metrics_, width);
    // The cache takes ownership of a separate copy, and the local string is returned, so the
    // result does not depend on the entry staying stored.
    captions_.insert(std::move(key), new QString(laid));
    return laid;
}

// Covers the same four fields the key is built from. Absent media hashes as 0; a clash with a real
// value costs only an extra equality check.
size_t qHash(const CaptionCache::Key& key, size_t seed)
{
    const size_t media = key.media ? std::hash<MediaValue>()(*key.media) : 0;
    return qHashMulti(seed, key.text, media, key.folder, key.width);
}

// A count of 7 gives "7 +" when collapsed and "7 −" when expanded, but just "7" in compact mode,
// where the expanded state is not shown.
QString series_badge_label(int count, bool expanded, bool compact)
{
    if (compact)
        return QString::number(count);
    return QString::number(count) + (expanded ? QStringLiteral(" \u2212") : QStringLiteral(" +"));
}

QPixmap scaled_card_pixmap(const QImage& image, const QSize& target, qreal device_pixel_ratio)
{
    // Scaling targets device pixels so the picture stays sharp: 148x98 at a ratio of 1.5 becomes
    // 222x147.
    const QSize device(int(std::lround(target.width() * device_pixel_ratio)),
                       int(std::lround(target.height() * device_pixel_ratio)));
    const QString key = QStringLiteral("gridcard:") + QString::number(image.cacheKey());
    QPixmap pixmap;
    // The key names only the image, not the size, so each image holds one entry. After a resize
    // the size test fails and the insert below replaces the old pixmap instead of adding another.
    if (QPixmapCache::find(key, &pixmap) && !pixmap.isNull() && pixmap.size() == device)
        return pixmap;
    // Scaled ahead on the thread that brought the preview, or here; either way in the pixmap's
    // own format, so the pixmap adopts the pixels without converting or copying them.
    std::optional<QImage> scaled = prepared_card_images().take(image.cacheKey(), device);
    if (!scaled)
        scaled = scale_card_image(image, device);
    pixmap = QPixmap::fromImage(std::move(*scaled));
    // Makes the pixmap's logical size match the target again, which paint_photo needs because it
    // draws from a top-left point without giving a size.
    pixmap.setDevicePixelRatio(device_pixel_ratio);
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

QPixmap folder_card_pixmap(const QString& folder, const QSize& target, qreal device_pixel_ratio)
{
    // Icons are square, sized by the shorter side: a 148x100 area at a ratio of 1.5 asks for
    // 150x150 device pixels. The side is in the key, so several sizes of one folder's icon can be
    // cached together.
    const int logical = std::max(1, std::min(target.width(), target.height()));
    const int device = std::max(1, round_half_even(logical * device_pixel_ratio));
    const QString side = QString::number(device);
    const QString key = QStringLiteral("foldericon:") + folder + u':' + side + u'x' + side;
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap) && !pixmap.isNull())
        return pixmap;
    const QIcon icon = folder_icon_provider().icon(QFileInfo(folder));
    // An empty result is returned without being cached, so the next paint tries again;
    // paint_folder then draws no icon.
    if (icon.isNull())
        return {};
    // The size is already in device pixels, so a ratio of 1.0 is passed to avoid scaling twice;
    // the real ratio is set on the result below.
    pixmap = icon.pixmap(QSize(device, device), 1.0);
    if (pixmap.isNull())
        return {};
    pixmap.setDevicePixelRatio(device_pixel_ratio);
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

QFileIconProvider& folder_icon_provider()
{
    // Created on first use and never deleted, so no destructor runs for it during static teardown,
    // after the application object may be gone.
    static QFileIconProvider* provider = new QFileIconProvider();
    return *provider;
}

} // namespace tsm
