#include "shell/ui/theme.h"

#include "shell/runtime_paths.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyleFactory>
#include <cmath>

namespace tsm {

namespace {

// Returns a reference so that register_fonts() can write the name and the icon code can read it.
// The string is created on first use, which avoids any dependence on the order of static
// initialisation.
QString& icon_family()
{
    static QString family;
    return family;
}

bool& fonts_registered()
{
    static bool done = false;
    return done;
}

void register_fonts(const QString& assets_dir)
{
    if (fonts_registered())
        return;
    // The flag is set before anything is loaded, so a missing font file is not tried again by a
    // later call, even one with another folder.
    fonts_registered() = true;
    const QDir dir(assets_dir);
    QFontDatabase::addApplicationFont(dir.filePath("Lato-Regular.ttf"));
    QFontDatabase::addApplicationFont(dir.filePath("Lato-Bold.ttf"));
    if (!icon_family().isEmpty())
        return;
    // A negative id means the font could not be loaded; the family name then stays empty and
    // fomantic_icon() returns null icons.
    const int id = QFontDatabase::addApplicationFont(dir.filePath("fomantic-icons.ttf"));
    if (id < 0)
        return;
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (!families.isEmpty())
        icon_family() = families.first();
}

// The sheet asks code fields for Consolas, then "monospace". Where Consolas is missing Qt may take
// a proportional fallback for it before it reaches the generic name, so Consolas is mapped to the
// first fixed-pitch family this machine has.
void substitute_code_font()
{
    const QString wanted = QStringLiteral("Consolas");
    if (QFontDatabase::hasFamily(wanted))
        return;
    // QFontInfo tells which family the system really picks for the request. That can still be a
    // proportional one, so the pitch is checked, and on failure the installed families are
    // searched in order for the first fixed-pitch one that is not private to the system.
    QFont probe(QStringLiteral("monospace"));
    probe.setStyleHint(QFont::TypeWriter);
    QString family = QFontInfo(probe).family();
    if (!QFontDatabase::isFixedPitch(family)) {
        family.clear();
        for (const QString& candidate : QFontDatabase::families()) {
            if (QFontDatabase::isFixedPitch(candidate) && !QFontDatabase::isPrivateFamily(candidate)) {
                family = candidate;
                break;
            }
        }
    }
    // Without any fixed-pitch family no substitution is registered and Qt's own fallback applies.
    if (!family.isEmpty())
        QFont::insertSubstitution(wanted, family);
}

QPixmap transparent_pixmap(int side)
{
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// With the default rounding mode a half goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
int round_half_even(double value)
{
    return static_cast<int>(std::nearbyint(value));
}

} // namespace

const std::map<QString, char32_t>& FOMANTIC_ICON_CODES()
{
    // Built on the first call and kept until exit, so the returned reference stays valid. To add
    // an icon, add its name with a code point that exists in the icon font; the lookup is by
    // exact, case-sensitive name.
    static const std::map<QString, char32_t> codes = {
        {"images", 0xF302}, {"grid", 0xF00A}, {"user", 0xF007}, {"brush", 0xF1FC},
        {"pencil", 0xF303}, {"media", 0xF87C}, {"sort", 0xF160}, {"search", 0xF002},
        {"list", 0xF03A}, {"star", 0xF005}, {"ban", 0xF05E}, {"chevron-down", 0xF078},
        {"chevron-up", 0xF077}, {"bookmark", 0xF02E}, {"chevron-left", 0xF053},
        {"chevron-right", 0xF054}, {"eraser", 0xF12D}, {"font", 0xF031}, {"circle", 0xF111},
        {"step-forward", 0xF051}, {"keyboard", 0xF11C}, {"folder", 0xF07C}, {"filter", 0xF0B0},
        {"lightbulb", 0xF0EB}, {"volume", 0xF028}, {"microphone", 0xF130}, {"close", 0xF00D},
        {"plus", 0xF067}, {"trash", 0xF1F8}, {"expand", 0xF065}, {"zoom", 0xF00E},
        {"zoom-out", 0xF010}, {"play", 0xF04B}, {"pause", 0xF04C}, {"film", 0xF008},
        {"cloud", 0xF0C2}, {"sign-out", 0xF2F5}, {"lock", 0xF023}, {"unlock", 0xF09C},
        {"sync", 0xF021}, {"download", 0xF56D}, {"upload", 0xF574}, {"save", 0xF0C7},
        {"eye", 0xF06E}, {"stop", 0xF04D}, {"check", 0xF00C}, {"link", 0xF0C1}, {"cog", 0xF013},
        {"help", 0xF128}, {"magic", 0xF0D0}, {"wrench", 0xF0AD}, {"undo", 0xF0E2},
        {"redo", 0xF01E}, {"crop", 0xF125}, {"ruler-horizontal", 0xF547}, {"edit", 0xF044},
        {"calendar", 0xF133}, {"clock", 0xF017}, {"camera", 0xF030}, {"file", 0xF15B},
        {"arrow-right", 0xF061}, {"arrow-up", 0xF062}, {"level-up", 0xF3BF},
        {"folder-plus", 0xF65E},
    };
    return codes;
}

QString FOMANTIC_ICON_FAMILY()
{
    return icon_family();
}

QString assets_directory()
{
    return data_path("assets");
}

void apply_theme(QApplication& application, const QString& assets_dir)
{
    application.setStyle(QStyleFactory::create("Fusion"));
    register_fonts(assets_dir);
    QFont font = application.font();
    font.setFamily("Lato");
    application.setFont(font);
    // Runs before the sheet is set, so that the sheet's Consolas rules already find the
    // substitute.
    substitute_code_font();
    application.setStyleSheet(application_style_sheet());
}

QIcon fomantic_icon(const QString& name, int size, const QString& color)
{
    const auto found = FOMANTIC_ICON_CODES().find(name);
    if (found == FOMANTIC_ICON_CODES().end() || icon_family().isEmpty() || size <= 0)
        return {};
    // The canvas is twice the glyph size to leave room around it: size 18 gives a 36 pixel square
    // with an 18 pixel font centred in it. Glyphs wider than the font size are therefore not cut
    // at the edge.
    QPixmap pixmap = transparent_pixmap(size * 2);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font(icon_family());
    font.setPixelSize(size);
    painter.setFont(font);
    painter.setPen(QColor(color));
    const char32_t code = found->second;
    painter.drawText(pixmap.rect(), Qt::AlignCenter, QString::fromUcs4(&code, 1));
    // Painting ends before the icon takes the pixmap, since a pixmap should not be copied while a
    // painter is active on it.
    painter.end();
    return QIcon(pixmap);
}

QIcon color_swatch_icon(const std::optional<QString>& color)
{
    static const std::map<QString, QString> labels = {
        {"red", "#c45b5b"}, {"yellow", "#c39b2f"}, {"green", "#459d63"},
        {"blue", "#4a7fbc"}, {"purple", "#9261af"},
    };
    // No colour or an empty text gives this grey, a known label gives its table colour, and any
    // other text is taken as a colour itself, such as "#112233".
    QString fill = "#686868";
    if (color && !color->isEmpty()) {
        const auto found = labels.find(*color);
        fill = found != labels.end() ? found->second : *color;
    }
    QPixmap pixmap = transparent_pixmap(18);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor("#8c8c8c"), 1));
    painter.setBrush(QColor(fill));
    painter.drawRect(QRect(3, 3, 12, 12));
    painter.end();
    return QIcon(pixmap);
}

QIcon orientation_icon(bool vertical, int size, const QString& color)
{
    // With size 18 the side is 36, the short edge 15.84 rounded to 16 and the long edge 25.92
    // rounded to 26. A vertical frame then starts at (10, 5), which centres it; the corner radius
    // is 3 and the pen 2 wide.
    const int side = 2 * size;
    const int narrow = round_half_even(0.44 * side);
    const int tall = round_half_even(0.72 * side);
    const int width = vertical ? narrow : tall;
    const int height = vertical ? tall : narrow;
    const int radius = size / 6;
    QPixmap pixmap = transparent_pixmap(side);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(color), std::max(2, size / 9));
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRect((side - width) / 2, (side - height) / 2, width, height), radius,
                            radius);
    painter.end();
    return QIcon(pixmap);
}

QIcon chrome_icon(const QString& kind)
{
    QPixmap pixmap = transparent_pixmap(32);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor("#d0d0d0"), 2);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    if (kind == "app") {
        // The shapes are layered from back to front: each later disc covers the middle of what is
        // below it, and the light disc also hides the inner part of the orange wedge. Changing the
        // order changes the picture.
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor("#2492c4"));
        painter.drawEllipse(QRect(4, 4, 24, 24));
        painter.setBrush(QColor("#f19b38"));
        painter.drawPolygon(QPolygon({QPoint(16, 5), QPoint(25, 10), QPoint(18, 16)}));
        painter.setBrush(QColor("#f5f5f5"));
        painter.drawEllipse(QRect(9, 9, 14, 14));
        painter.setBrush(QColor("#273746"));
        painter.drawEllipse(QRect(12, 12, 8, 8));
        painter.setBrush(QColor("#58b9dc"));
        painter.drawEllipse(QRect(14, 14, 4, 4));
    } else if (kind == "plus") {
        painter.drawLine(10, 16, 22, 16);
        painter.drawLine(16, 10, 16, 22);
    } else if (kind == "minimize") {
        painter.drawLine(9, 20, 23, 20);
    } else if (kind == "maximize") {
        painter.drawRect(QRect(10, 10, 12, 12));
    } else if (kind == "close") {
        painter.drawLine(11, 11, 21, 21);
        painter.drawLine(21, 11, 11, 21);
    } else if (kind == "settings") {
        painter.drawEllipse(QRect(10, 10, 12, 12));
        painter.drawEllipse(QRect(14, 14, 4, 4));
        painter.drawLine(16, 6, 16, 9);
        painter.drawLine(16, 23, 16, 26);
        painter.drawLine(6, 16, 9, 16);
        painter.drawLine(23, 16, 26, 16);
    }
    painter.end();
    return QIcon(pixmap);
}

QIcon application_icon(const QString& assets_dir)
{
    const QString path = QDir(assets_dir).filePath("tsmaro-icon.ico");
    // A QIcon made from a path is not null even when the file is absent, so the file is looked for
    // first and isNull() stays meaningful to callers.
    return QFile::exists(path) ? QIcon(path) : QIcon();
}

QIcon title_bar_icon(const QString& assets_dir)
{
    const QString path = QDir(assets_dir).filePath("tsmaro-mark.png");
    return QFile::exists(path) ? QIcon(path) : QIcon();
}

} // namespace tsm
