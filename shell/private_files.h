#pragma once

#include <QString>
#include <QStringList>

// The user's caches, logs and settings are private: folders 0700, files 0600, whatever the umask,
// as the XDG base-directory and thumbnail rules ask. And clearing them never follows a link out of
// the program's own folders.
//
// Thread contract: free functions without state; safe from any thread.
namespace tsm {

// Creates the folder and its missing parents as 0700; an existing folder of this user that others
// may enter is closed to them. False when it cannot be made.
bool make_private_folder(const QString& path);

// Takes group and other access from each existing file of this user; with create, first creates
// each missing one empty as 0600. A symbolic link is left alone. An existing file is changed by its
// path, never opened, so the POSIX locks this process holds on it (SQLite's) stay. False when a
// file could not be made private.
bool make_private_files(const QStringList& paths, bool create);

// Removes the entry: a symbolic link as a link (never what it points to), a folder with everything
// below it, walked without following any link. Missing is fine. False when something stayed.
bool remove_without_following_links(const QString& path);

} // namespace tsm
