#pragma once

#include <QChar>
#include <QIcon>
#include <QString>
#include <map>
#include <optional>

class QApplication;

// The program's dark look: Fusion style, Lato, one application style sheet keyed by object
// names, and icons painted from the icon font by glyph name. GUI thread only; a missing asset
// file is not an error: the font is absent and its icons are empty.
namespace tsm {

// Icon name to its code point in "fomantic-icons.ttf".
const std::map<QString, char32_t>& FOMANTIC_ICON_CODES();

// Family of the loaded icon font; empty until it loaded, and for good when it cannot load.
QString FOMANTIC_ICON_FAMILY();

// The read-only "assets" data folder.
QString assets_directory();

// Style "Fusion", fonts (once per process), "Lato" as the application family, the style sheet.
void apply_theme(QApplication& application, const QString& assets_dir = assets_directory());

// The application style sheet text.
const QString& application_style_sheet();

QIcon fomantic_icon(const QString& name, int size = 18, const QString& color = QStringLiteral("#d6d6d6"));
QIcon color_swatch_icon(const std::optional<QString>& color);
QIcon orientation_icon(bool vertical, int size = 18, const QString& color = QStringLiteral("#aeb5bf"));
// "app", "plus", "minimize", "maximize", "close" or "settings"; any other kind is transparent.
QIcon chrome_icon(const QString& kind);
QIcon application_icon(const QString& assets_dir = assets_directory());
QIcon title_bar_icon(const QString& assets_dir = assets_directory());

} // namespace tsm
