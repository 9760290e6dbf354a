#include "browser/card_delegate.h"

#include "browser/photo_grid.h"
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
    auto* item = new QStandardItem(QStringLiteral("a.jpg"));
    item->setData(QStringLiteral("/photos/a.jpg"), MEDIA_ROLE);
    item->setData(false, DIRECTORY_ROLE);
    item->setData(detail, DETAIL_ROLE);
    item->setData(series, SERIES_ROLE);
    model.appendRow(item);
    QImage image(150, 127, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = image.rect();
    option.state = state;
    PhotoCardDelegate(compact).paint(&painter, option, model.index(0, 0));
    painter.end();
    return image;
}

QColor at(const QImage& image, int x, int y)
{
    return image.pixelColor(x, y);
}

} // namespace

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
    EXPECT_GT(tinted.red(), tinted.green() + 20);
    EXPECT_EQ(at(red, 3, 60), QColor("#c45b5b"));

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
    EXPECT_LT(at(member, 75, 60).value(), QColor("#8f8f8f").value()) << "open series darkens the image";
}

TEST(CardDelegate, CaptionFallsBackToTheStem)
{
    QFont font;
    font.setPointSizeF(7.5);
    const QFontMetrics metrics(font);
    const MediaValue media = QStringLiteral("/p/A_wedding_photo_with_a_long_name_0001.jpg");
    const QString text = media_name(media);
    const int width = metrics.horizontalAdvance(text) - 5;
    const QString caption = photo_caption_text(text, media, metrics, width);
    EXPECT_FALSE(caption.contains(".jpg"));
    EXPECT_LE(metrics.horizontalAdvance(caption), width);
    EXPECT_TRUE(caption.startsWith("A_wedding")) << caption.toStdString();

    const MediaValue failed = QStringLiteral("/p/x.jpg");
    EXPECT_EQ(photo_caption_text("x.jpg\nНе удалось прочитать", failed, metrics, 500), "x")
        << "a failure text never fits the one-line caption";
    EXPECT_EQ(photo_caption_text("x.jpg", failed, metrics, 500), "x.jpg");
    const int stem_width = metrics.horizontalAdvance("IMG [001]") + 1;
    EXPECT_EQ(photo_caption_text("IMG [001].CR3", BurstFrame("/p/IMG.CR3", 0, 3), metrics, stem_width), "IMG [001]")
        << "a burst frame's stem is its display name without the suffix";
}

TEST(CardDelegate, SeriesBadgeLabels)
{
    EXPECT_EQ(series_badge_label(5, false, false), "5 +");
    EXPECT_EQ(series_badge_label(5, true, false), QString("5 \u2212"));
    EXPECT_EQ(series_badge_label(5, false, true), "5");
}

TEST(CardDelegate, ScaledPreviewsAreCachedOncePerSize)
{
    QImage preview(256, 171, QImage::Format_RGB888);
    preview.fill(Qt::darkCyan);
    const QString key = "gridcard:" + QString::number(preview.cacheKey());
    QPixmapCache::remove(key);

    const QPixmap first = scaled_card_pixmap(preview, QSize(140, 93), 1.0);
    EXPECT_EQ(first.size(), QSize(140, 93));
    QPixmap cached;
    ASSERT_TRUE(QPixmapCache::find(key, &cached));
    EXPECT_EQ(cached.cacheKey(), first.cacheKey());
    EXPECT_EQ(scaled_card_pixmap(preview, QSize(140, 93), 1.0).cacheKey(), first.cacheKey()) << "scrolling hits";

    const QPixmap sharp = scaled_card_pixmap(preview, QSize(140, 93), 2.0);
    EXPECT_EQ(sharp.size(), QSize(280, 186)) << "scaled in device pixels";
    EXPECT_DOUBLE_EQ(sharp.devicePixelRatio(), 2.0);
    ASSERT_TRUE(QPixmapCache::find(key, &cached));
    EXPECT_EQ(cached.cacheKey(), sharp.cacheKey()) << "one entry per preview, replaced on a new size";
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
    set_card_glyph_lookup({});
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
    option.widget = &grid;
    EXPECT_EQ(delegate.sizeHint(option, grid.model()->index(0, 0)), grid.card_size_hint(0));
}
