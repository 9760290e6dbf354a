#pragma once

#include "imaging/canon_burst.h"

#include <QCache>
#include <QFileIconProvider>
#include <QFont>
#include <QFontMetrics>
#include <QPixmap>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>

// Paints the cards of the photo grid and, compact, of the viewer strips, from item data alone.
// Scaled previews and folder icons live in Qt's process-wide pixmap cache, so scrolling only copies
// ready pixmaps.
//
// Thread contract: GUI thread only (painting and the pixmap cache).
namespace tsm {

// A glyph of the icon font: its family and code point.
struct CardGlyph {
    QString family;
    char32_t code = 0;
};
// Finds a glyph by its icon-font name; none while the font is missing. The theme installs it at
// start-up (the icon font lives above this library); without it the cards draw text fallbacks.
using CardGlyphLookup = std::function<std::optional<CardGlyph>(const QString& name)>;
void set_card_glyph_lookup(CardGlyphLookup lookup);

// A card caption's elided text by what decides it: the card's text, its media value (whose stem
// stands in for a text too wide), whether it is a folder, the width and the font. Each caption is
// laid out once instead of on every paint; a rename, a new text or a zoom step makes a new key,
// and another font empties the cache.
class CaptionCache {
public:
    explicit CaptionCache(int capacity = 4096) { captions_.setMaxCost(capacity); }

    // The caption as photo_caption_text (a photo) or a middle elision (a folder) lays it out.
    QString caption(const QString& text, const std::optional<MediaValue>& media, bool folder, const QFont& font,
                    int width);
    // Captions laid out since the cache was made (the misses).
    int layouts() const { return layouts_; }

    struct Key {
        QString text;
        std::optional<MediaValue> media;
        bool folder = false;
        int width = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };

private:
    QCache<Key, QString> captions_;
    QFont font_;
    std::optional<QFontMetrics> metrics_;
    int layouts_ = 0;
};
size_t qHash(const CaptionCache::Key& key, size_t seed = 0);

class PhotoCardDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit PhotoCardDelegate(bool compact = false, QObject* parent = nullptr);

    bool compact() const { return compact_; }
    const CaptionCache& captions() const { return captions_; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    bool compact_;
    // Painting is const; the cache is only a memo of it.
    mutable CaptionCache captions_;
};

// A photo card's caption: the text, or the media value's stem when the text is too wide, elided in
// the middle to width.
QString photo_caption_text(const QString& text, const std::optional<MediaValue>& media, const QFontMetrics& metrics,
                           int width);
// Where a card drawn in the card rectangle shows its preview or folder icon.
QRect card_image_rect(const QRect& card, bool compact);
// "5 +" collapsed, "5 −" expanded; the count alone on compact cards.
QString series_badge_label(int count, bool expanded, bool compact);

// The preview scaled to target (logical pixels, aspect already fitted) at the device ratio, cached
// under "gridcard:" and the image's cache key; one size per image.
QPixmap scaled_card_pixmap(const QImage& image, const QSize& target, qreal device_pixel_ratio);
// The folder's system icon at the smaller side of target, cached per path and device size; an
// empty pixmap (not cached) when the system has no icon for it.
QPixmap folder_card_pixmap(const QString& folder, const QSize& target, qreal device_pixel_ratio);
// The one system file-icon provider of the process.
QFileIconProvider& folder_icon_provider();

} // namespace tsm
