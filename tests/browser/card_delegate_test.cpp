/*
 * Paints photo cards off screen and compares single pixels or whole pictures, and calls the
 * caption, badge, scaling and size helpers directly. Card tests put the text and roles of one item
 * into a model, let PhotoCardDelegate paint it into a black image, and read the result. The pixmap
 * cache, the glyph lookup and the store of prepared images outlive a single test, so tests that
 * depend on them clear or restore them. Fonts and pixmaps need a running Qt GUI application.
 */
#include "browser/card_delegate.h"

#include "browser/photo_grid.h"
#include "imaging/decode_cache.h"
#include "shell/constants.h"

#include <QPainter>
#include <QPixmapCache>
#include <QStandardItemModel>
#include <gtest/gtest.h>

using namespace tsm;

namespace {

// Paints one 150 x 127 grid card (not in a PhotoGrid) and returns the picture.
QImage paint_card(const QVariantMap& detail, const QVariantMap& series = {}, QStyle::State state = {},
                  bool compact = false)
{
    QStandardItemModel model;
    // The model takes ownership of the item in appendRow and deletes it at the end of the call.
    auto* item = new QStandardItem(QStringLiteral("a.jpg"));
    item->setData(QStringLiteral("/photos/a.jpg"), MEDIA_ROLE);
    item->setData(false, DIRECTORY_ROLE);
    item->setData(detail, DETAIL_ROLE);
    item->setData(series, SERIES_ROLE);
    model.appendRow(item);
    QImage image(150, 127, QImage::Format_RGB32);
    // A new QImage holds undefined pixels; the fill gives places the delegate leaves unpainted a
    // fixed value, so pictures can be compared.
    image.fill(Qt::black);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = image.rect();
    option.state = state;
    // Each call uses a new delegate, so nothing an earlier card left inside one can reach this
    // picture.
    PhotoCardDelegate(compact).paint(&painter, option, model.index(0, 0));
    painter.end();
    return image;
}

QColor at(const QImage& image, int x, int y)
{
    return image.pixelColor(x, y);
}

} // namespace

// All probes lie at y = 60, halfway down the left edge and far from the corners. In a plain card x
// = 3 is border while x = 2 and x = 5 have the background colour; a label widens the border
// outwards to x = 2.
TEST(CardDelegate, ColourLabelsTintAndBorderTheCard)
{
    const QImage plain = paint_card({});
    EXPECT_EQ(at(plain, 3, 60), QColor("#767676")) << "grey 1-pixel border";
    EXPECT_EQ(at(plain, 2, 60), QColor("#a7a7a7"));
    EXPECT_EQ(at(plain, 5, 60), QColor("#a7a7a7"));

    const QImage pink = paint_card({{"color_label", "pink"}});
    EXPECT_EQ(at(pink, 2, 60), QColor("#767676")) << "unknown label: grey border 2 pixels wide";
    EXPECT_EQ(at(pink, 3, 60), QColor("#767676"));
    EXPECT_EQ(at(pink, 5, 60), QColor("#a7a7a7")) << "and no tint";

    const QImage red = paint_card({{"color_label", "red"}});
    const QColor tinted = at(red, 5, 60);
    // The plain background is grey, with equal channels, so a red channel more than 20 above green
    // shows a tint without fixing its exact shade.
    EXPECT_GT(tinted.red(), tinted.green() + 20);
    EXPECT_EQ(at(red, 3, 60), QColor("#c45b5b"));

    // The selection frame lies inside the border: x = 5 is plain background on an unselected card.
    const QImage selected = paint_card({}, {}, QStyle::State_Selected);
    EXPECT_EQ(at(selected, 5, 60), QColor(Qt::white)) << "white selection frame";
    const QImage open = paint_card({}, {{"member", true}, {"count", 0}});
    EXPECT_EQ(at(open, 5, 60), QColor("#747474")) << "open series background";
}

TEST(CardDelegate, PhotoWithoutPreviewShowsTheImageArea)
{
    const QImage card = paint_card({});
    EXPECT_EQ(at(card, 75, 60), QColor("#8f8f8f"));
    const QImage member = paint_card({}, {{"member", true}, {"count", 0}});
    // Only the direction is checked: the value must fall below 143, which is 0x8f.
    EXPECT_LT(at(member, 75, 60).value(), QColor("#8f8f8f").value()) << "open series darkens the image";
}

TEST(CardDelegate, CaptionFallsBackToTheStem)
{
    QFont font;
    font.setPointSizeF(7.5);
    const QFontMetrics metrics(font);
    const MediaValue media = QStringLiteral("/p/A_wedding_photo_with_a_long_name_0001.jpg");
    const QString text = media_name(media);
    // Five pixels less than the whole name needs, so the name cannot be shown in full and the
    // fallback has to run.
    const int width = metrics.horizontalAdvance(text) - 5;
    const QString caption = photo_caption_text(text, media, metrics, width);
    EXPECT_FALSE(caption.contains(".jpg"));
    EXPECT_LE(metrics.horizontalAdvance(caption), width);
    EXPECT_TRUE(caption.startsWith("A_wedding")) << caption.toStdString();

    const MediaValue failed = QStringLiteral("/p/x.jpg");
    // 500 pixels leave ample room, so it is the line break that forces the stem; the same name
    // without one stays whole at this width.
    EXPECT_EQ(photo_caption_text("x.jpg\nНе удалось прочитать", failed, metrics, 500), "x")
        << "a failure text never fits the one-line caption";
    EXPECT_EQ(photo_caption_text("x.jpg", failed, metrics, 500), "x.jpg");
    // One pixel more than the stem needs: the stem fits without elision, but the name with .CR3
    // does not. A stem cut from the file path would give IMG and lose the frame number.
    const int stem_width = metrics.horizontalAdvance("IMG [001]") + 1;
    EXPECT_EQ(photo_caption_text("IMG [001].CR3", BurstFrame("/p/IMG.CR3", 0, 3), metrics, stem_width), "IMG [001]")
        << "a burst frame's stem is its display name without the suffix";
}

// One cache goes through all steps in order, so each expectation depends on the steps before it.
// Over the nine steps layouts() rises by seven: only the plain repaint and the return to the first
// width are served from the cache.
TEST(CardDelegate, CaptionCacheLaysOutOnceAndAgainWhenTextWidthOrFontChange)
{
    CaptionCache cache;
    QFont font;
    font.setPointSizeF(7.5);
    const QFontMetrics metrics(font);
    const MediaValue media = QStringLiteral("/p/A_wedding_photo_with_a_long_name_0001.jpg");
    const QString name = media_name(media);
    const int narrow = metrics.horizontalAdvance(name) - 5;

    struct Step {
        const char* what;
        QString text;
        MediaValue media;
        bool folder;
        QFont font;
        int width;
        bool laid_out;
    };
    QFont larger = font;
    larger.setPointSizeF(10.5);
    const MediaValue renamed = QStringLiteral("/p/B.jpg");
    // Two widths of the same text must be held together, or going back from 500 to the narrow
    // width would lay out again. The last step repeats the inputs of the rename step and still
    // counts as a new layout, because text, folder flag and font have changed in between.
    const Step steps[] {
        {"first paint", name, media, false, font, narrow, true},
        {"repaint (scrolling)", name, media, false, font, narrow, false},
        {"zoom step: wider", name, media, false, font, 500, true},
        {"back to the first width", name, media, false, font, narrow, false},
        {"rename", "B.jpg", renamed, false, font, narrow, true},
        {"failure text on the card", "B.jpg\nНе удалось прочитать", renamed, false, font, narrow, true},
        {"same text as a folder", "B.jpg", renamed, true, font, narrow, true},
        {"another font", "B.jpg", renamed, false, larger, narrow, true},
        {"the first font again", "B.jpg", renamed, false, font, narrow, true},
    };
    for (const Step& step : steps) {
        const int before = cache.layouts();
        const QString caption = cache.caption(step.text, step.media, step.folder, step.font, step.width);
        EXPECT_EQ(cache.layouts() - before, step.laid_out ? 1 : 0) << step.what;
        const QFontMetrics step_metrics(step.font);
        // The expected caption is worked out without the cache, so a stale entry shows up as a
        // wrong text even when the count is right. A folder name is elided in the middle and has
        // no suffix to drop first.
        const QString expected = step.folder ? step_metrics.elidedText(step.text, Qt::ElideMiddle, step.width)
                                             : photo_caption_text(step.text, step.media, step_metrics, step.width);
        EXPECT_EQ(caption, expected) << step.what;
    }
}

TEST(CardDelegate, RepaintedCardShowsItsNewCaption)
{
    QStandardItemModel model;
    auto* item = new QStandardItem(QStringLiteral("a.jpg"));
    item->setData(QStringLiteral("/photos/a.jpg"), MEDIA_ROLE);
    item->setData(false, DIRECTORY_ROLE);
    model.appendRow(item);
    const auto paint = [&](const PhotoCardDelegate& delegate, int width) {
        QImage image(width, 127, QImage::Format_RGB32);
        image.fill(Qt::black);
        QPainter painter(&image);
        QStyleOptionViewItem option;
        option.rect = image.rect();
        delegate.paint(&painter, option, model.index(0, 0));
        return image;
    };
    PhotoCardDelegate kept;
    const QImage before = paint(kept, 150);
    EXPECT_EQ(paint(kept, 150), before);
    // A rename changes both the text and the media value; the caption uses the second for its stem
    // when the text does not fit.
    item->setText(QStringLiteral("renamed_photo_with_a_much_longer_name.jpg"));
    item->setData(QStringLiteral("/photos/renamed_photo_with_a_much_longer_name.jpg"), MEDIA_ROLE);
    const QImage renamed = paint(kept, 150);
    // Without this check the next comparison could pass with a caption that never appears in the
    // picture.
    EXPECT_NE(renamed, before);
    EXPECT_EQ(renamed, paint(PhotoCardDelegate(), 150)) << "as a delegate that never saw the old name paints it";
    EXPECT_EQ(paint(kept, 90), paint(PhotoCardDelegate(), 90)) << "a narrower card (zoom) elides anew";
}

TEST(CardDelegate, SeriesBadgeLabels)
{
    EXPECT_EQ(series_badge_label(5, false, false), "5 +");
    // The sign is U+2212, the minus sign, not the ASCII hyphen.
    EXPECT_EQ(series_badge_label(5, true, false), QString("5 \u2212"));
    EXPECT_EQ(series_badge_label(5, false, true), "5");
}

TEST(CardDelegate, ScaledPreviewsAreCachedOncePerSize)
{
    QImage preview(256, 171, QImage::Format_RGB888);
    preview.fill(Qt::darkCyan);
    // This must match the key scaled_card_pixmap builds. It holds the preview's cacheKey but no
    // size, which is why a new size replaces the entry.
    const QString key = "gridcard:" + QString::number(preview.cacheKey());
    QPixmapCache::remove(key);

    const QPixmap first = scaled_card_pixmap(preview, QSize(140, 93), 1.0);
    EXPECT_EQ(first.size(), QSize(140, 93));
    QPixmap cached;
    ASSERT_TRUE(QPixmapCache::find(key, &cached));
    // Equal cacheKeys mean the very same pixmap, not merely one with equal pixels.
    EXPECT_EQ(cached.cacheKey(), first.cacheKey());
    EXPECT_EQ(scaled_card_pixmap(preview, QSize(140, 93), 1.0).cacheKey(), first.cacheKey()) << "scrolling hits";

    // At ratio 2.0 the 140 x 93 card area needs 280 x 186 device pixels.
    const QPixmap sharp = scaled_card_pixmap(preview, QSize(140, 93), 2.0);
    EXPECT_EQ(sharp.size(), QSize(280, 186)) << "scaled in device pixels";
    EXPECT_DOUBLE_EQ(sharp.devicePixelRatio(), 2.0);
    ASSERT_TRUE(QPixmapCache::find(key, &cached));
    EXPECT_EQ(cached.cacheKey(), sharp.cacheKey()) << "one entry per preview, replaced on a new size";
}

TEST(CardDelegate, ScaledPreviewIsThePixmapScaledAsBefore)
{
    // At three bytes a pixel, 255 pixels make 765 bytes, which QImage pads to 768 per line. Code
    // that takes lines as tightly packed would skew the picture; a width of 256 would hide that.
    QImage preview(255, 171, QImage::Format_RGB888);
    for (int y = 0; y < preview.height(); ++y)
        for (int x = 0; x < preview.width(); ++x)
            preview.setPixelColor(x, y, QColor((x * 7) & 0xff, (y * 13) & 0xff, (x ^ y) & 0xff));
    // The targets cover shrinking, the unchanged size and enlarging.
    for (const QSize target : {QSize(140, 93), QSize(255, 171), QSize(300, 201)}) {
        const QImage expected = QPixmap::fromImage(preview)
                                    .scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                    .toImage()
                                    .convertToFormat(QImage::Format_RGB32);
        QPixmapCache::clear();
        EXPECT_EQ(scaled_card_pixmap(preview, target, 1.0).toImage().convertToFormat(QImage::Format_RGB32), expected)
            << target.width();
    }
}

TEST(CardDelegate, CardAdoptsThePreviewScaledAheadAndLooksTheSame)
{
    QImage preview(256, 171, QImage::Format_RGB888);
    for (int y = 0; y < preview.height(); ++y)
        for (int x = 0; x < preview.width(); ++x)
            preview.setPixelColor(x, y, QColor((x * 3) & 0xff, (y * 11) & 0xff, (x * y) & 0xff));
    QStandardItemModel model;
    auto* item = new QStandardItem(QStringLiteral("a.jpg"));
    item->setData(QStringLiteral("/photos/a.jpg"), MEDIA_ROLE);
    item->setData(false, DIRECTORY_ROLE);
    item->setData(preview, PREVIEW_ROLE);
    model.appendRow(item);
    const QRect card(0, 0, 240, 190);
    const auto paint = [&] {
        QImage image(card.size(), QImage::Format_RGB32);
        image.fill(Qt::black);
        QPainter painter(&image);
        QStyleOptionViewItem option;
        option.rect = card;
        PhotoCardDelegate().paint(&painter, option, model.index(0, 0));
        return image;
    };
    QPixmapCache::clear();
    const QImage scaled_here = paint();

    PreparedCardImages& store = prepared_card_images();
    // The box has to be set before prepare, and must be the size the card gives its image, or the
    // prepared picture would not fit this card.
    store.set_box(card_image_rect(card, false).size(), 1.0);
    store.prepare(preview);
    ASSERT_EQ(store.size(), 1u);
    // The first paint left its scaled pixmap in the cache; unless that is cleared, the second
    // paint could use it and never turn to the store.
    QPixmapCache::clear();
    EXPECT_EQ(paint(), scaled_here);
    EXPECT_EQ(store.size(), 0u) << "the card took the prepared image";
    // The store is shared, so the box is emptied again for the tests that follow.
    store.set_box(QSize(), 1.0);
}

TEST(CardDelegate, GlyphLookupIsUsedForBadges)
{
    QStringList asked;
    set_card_glyph_lookup([&](const QString& name) -> std::optional<CardGlyph> {
        asked << name;
        return std::nullopt;
    });
    paint_card({{"audio_comment_path", "/p/a.ogg"}, {"rating", 3},
                {"annotations", QVariantMap{{"v", 1}, {"i", QVariantList{QVariantMap{{"t", "s"}}}}}}},
               {{"count", 4}, {"expanded", false}, {"materialized", true}});
    // The lookup holds a reference to the local list and must be removed before the test returns.
    set_card_glyph_lookup({});
    // Comparing whole lists fixes the order as well as the names, and a glyph asked for twice
    // would fail too.
    EXPECT_EQ(asked, (QStringList{"microphone", "pencil", "images", "link"}));
}

TEST(CardDelegate, SizeHintFollowsTheGridOrTheListsGridSize)
{
    PhotoCardDelegate delegate(true);
    QListWidget strip;
    strip.addItem("a.jpg");
    strip.setGridSize(QSize(120, 90));
    QStyleOptionViewItem option;
    option.widget = &strip;
    EXPECT_EQ(delegate.sizeHint(option, strip.model()->index(0, 0)), QSize(120, 90));

    PhotoGrid grid;
    grid.addItem("a.jpg");
    grid.resize(1000, 500);
    // The same option now points to the other widget, and that alone switches the source of the
    // size from gridSize to card_size_hint.
    option.widget = &grid;
    EXPECT_EQ(delegate.sizeHint(option, grid.model()->index(0, 0)), grid.card_size_hint(0));
}
