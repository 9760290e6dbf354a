/*
 * Formats progress as a whole percentage: 1 of 8 is 12.5 and shows as 12%.
 */
#include "shell/taskbar_progress.h"

#include <cmath>

namespace tsm {

QString dock_badge_text(qint64 value, qint64 total)
{
    if (total == 0)
        return {};
    const double percent = std::nearbyint(double(value) / double(total) * 100.0);  // halves to even
    return QString::number(qint64(percent)) + QLatin1Char('%');
}

} // namespace tsm
