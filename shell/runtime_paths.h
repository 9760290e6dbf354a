#pragma once

#include <QString>

// Where the program finds its read-only data and where it writes its own files.
namespace tsm {

// True when the built executable has a regular file "portable.flag" beside it.
bool portable();

QString application_directory();
QString work_path();
QString application_cache_path();
QString data_path(const QString& name);
QString filesystem_name_key(const QString& name);
QString filesystem_path_key(const QString& path);

} // namespace tsm
