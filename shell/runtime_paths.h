#pragma once

#include <QString>

// Where the program finds its read-only data and where it writes its own files.
//
// The C++ program always runs as a built executable: its data folder lies beside it
// (build/data during development). Portable mode is fixed once per process, from the
// executable's resolved folder. Thread contract: every function is safe from any thread.
namespace tsm {

// The folders of one executable's installation. The process-wide layout comes from the running
// executable; tests build one for any folder.
struct RuntimeLayout {
    QString executable_dir;  // resolved folder of the executable
    bool portable = false;   // a regular file "portable.flag" lies in executable_dir

    static RuntimeLayout for_executable_dir(const QString& dir);

    QString application_directory() const;
    // The per-user folder of the program's working files (cloud items, previews, transfers):
    // "work" beside the executable when portable; otherwise the per-user data folder that holds
    // the application cache, or ".cache/tsmaro" in home where the platform names none.
    QString work_path() const;
    QString application_cache_path() const;
    QString data_path(const QString& name) const;
    // work/settings/tsmaro.ini; used only in portable mode.
    QString portable_settings_file() const;
};

// The layout of the running executable, computed on first use and fixed afterwards.
const RuntimeLayout& runtime_layout();

// True when the built executable has a regular file "portable.flag" beside it.
bool portable();

QString application_directory();
// The layout's work folder, created 0700 (and closed to others when it exists); the path even
// when it cannot be made.
QString make_work_folder(const RuntimeLayout& layout);
// make_work_folder of the running executable's layout.
QString work_path();
QString application_cache_path();
QString data_path(const QString& name);

// Comparison key of a name: case-folded where the file system ignores case (Windows, macOS),
// unchanged on Linux.
QString filesystem_name_key(const QString& name);
// Comparison key of a folder: "~" expanded, absolute, symbolic links resolved as far as the path
// exists, then filesystem_name_key.
QString filesystem_path_key(const QString& path);

// A leading "~" or "~/" replaced by the home folder; anything else unchanged.
QString expand_user(const QString& path);

} // namespace tsm
