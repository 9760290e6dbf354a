#pragma once

#include <QString>
#include <QVariant>
#include <array>
#include <cstdint>
#include <string_view>

// The numbers that tie the photo browser, the decode pipeline and the viewer together, the
// item-data roles of every photo list, and the program's identities and formats.
namespace tsm {

// Decode sizes: the size half of a decode request key.
inline constexpr int THUMB_SIZE = 256;   // long side of a card thumbnail
inline constexpr int ORIGINAL_SIZE = 0;  // the original pixels; any other value is a fit size

// Grid cards.
inline constexpr int CARD_HARD_MIN_WIDTH = 96;
inline constexpr int CARD_TARGET_WIDTH = 200;
inline constexpr int CARD_MAX_WIDTH = 280;
inline constexpr std::array<int, 4> CARD_SIZE_TARGETS{120, 150, 200, 280}; // per thumbnail-size index
inline constexpr double CARD_ASPECT = 1.5;  // width to height (inverted when vertical)

// RAM caches and viewer.
inline constexpr int RAM_CACHE_LIMIT = 96;
inline constexpr std::int64_t THUMBNAIL_RAM_CACHE_LIMIT_BYTES = 734003200; // 700 MiB
inline constexpr int FULL_PRELOAD_RADIUS = 10;
inline constexpr int FULL_RAM_CACHE_LIMIT = FULL_PRELOAD_RADIUS * 2 + 1;
inline constexpr int FULL_STRIP_PAGE_SIZE = 160;
inline constexpr int QT_WIDGET_SIZE_MAX = 16777215;

// Worker counts.
inline constexpr int CURRENT_DECODE_WORKERS = 3;
inline constexpr int BACKGROUND_DECODE_WORKERS = 5;
inline constexpr int VISIBLE_THUMB_DECODE_WORKERS = 2;
// Folder-cache lookups read through connections of their own and run side by side.
inline constexpr int VISIBLE_THUMB_LOOKUP_WORKERS = 4;
inline constexpr int BACKGROUND_THUMB_LOOKUP_WORKERS = 4;
inline constexpr int CLOUD_THUMBNAIL_WORKERS = 8;

// Pumps and batches.
inline constexpr int POPULATE_BATCH = 48;
inline constexpr int THUMB_SUBMIT_BATCH = 32;
inline constexpr int VISIBLE_THUMB_SUBMIT_BATCH = 32;
inline constexpr int MAX_PENDING_THUMBS = 32;
inline constexpr int MAX_VISIBLE_THUMB_PENDING = 32;
inline constexpr int WORK_PUMP_INTERVAL_MS = 16;
inline constexpr int FLUSH_INTERVAL_MS = 30000;
inline constexpr int FOLDER_POLL_INTERVAL_MS = 3000;
inline constexpr int FOLDER_CHANGE_DEBOUNCE_MS = 1000;
inline constexpr int VOLUME_REFRESH_INTERVAL_MS = 2000;
inline constexpr int VIDEO_THUMBNAIL_TIMEOUT_MS = 10000;

// Filters and switches.
inline constexpr double EYES_OPEN_THRESHOLD = 0.25; // below: closed eyes
inline constexpr bool ENABLE_EXIF_METADATA = true;

// Identity and keys. SETTINGS_NAME lives in shell/settings.h; the version in shell/version.h.
QString APP_NAME(); // translated display name; call only after the language is active
inline constexpr const char* VORNELIX_BASE_URL = "https://vornelix.ru";
inline constexpr const char* VORNELIX_VOLUME_KEY = "__vornelix__";
inline constexpr const char* YANDEX_VOLUME_PREFIX = "__yandex__:";

// Formats and text properties.
inline constexpr const char* PREFERRED_DROP_EFFECT_MIME =
    "application/x-qt-windows-mime;value=\"Preferred DropEffect\"";
inline constexpr const char* YANDEX_CLIPBOARD_MIME = "application/x-zarvo-yandex-items";
inline constexpr int CODE_TOKEN_OBJECT = 0x1000 + 1; // QTextFormat::UserObject + 1
inline constexpr int CODE_TOKEN_RAW = 1025;
inline constexpr int CODE_TOKEN_VALUE = 1026;
inline constexpr int CODE_TOKEN_TAG = 1027;

// File-system types that never count as drives.
inline constexpr std::array<std::string_view, 30> PSEUDO_FILESYSTEM_TYPES{
    "fuse.portal", "fuse.gvfsd-fuse", "bpf",      "nsfs",       "proc",       "devfs",
    "ramfs",       "sysfs",           "tmpfs",    "autofs",     "cgroup",     "devpts",
    "mqueue",      "procfs",          "pstore",   "cgroup2",    "debugfs",    "fusectl",
    "overlay",     "tracefs",         "configfs", "devtmpfs",   "efivarfs",   "squashfs",
    "hugetlbfs",   "overlayfs",       "selinuxfs", "rpc_pipefs", "securityfs", "binfmt_misc",
};

constexpr bool is_pseudo_filesystem_type(std::string_view type)
{
    for (std::string_view pseudo : PSEUDO_FILESYSTEM_TYPES)
        if (pseudo == type)
            return true;
    return false;
}

// Item-data roles of every photo list (grid, viewer strips, cloud listings). Qt's user role (256)
// holds the media value.
inline constexpr int MEDIA_ROLE = 256;                 // Qt::UserRole
inline constexpr int PREVIEW_ROLE = MEDIA_ROLE + 1;    // 256-pixel card QImage
inline constexpr int DETAIL_ROLE = MEDIA_ROLE + 2;     // PhotoDetail map
inline constexpr int SERIES_ROLE = MEDIA_ROLE + 3;     // SeriesCard map, or an empty map
inline constexpr int DIRECTORY_ROLE = MEDIA_ROLE + 4;  // true for a folder card

// The compact capture-date text of an ISO 8601 date or date-time ("14:07:09 3 мая 2024"), in the
// active interface language; an empty text when the value is not such a date.
QString capture_datetime_display(const QVariant& value);
// The same for a given language code.
QString capture_datetime_display(const QVariant& value, const QString& language);

} // namespace tsm
