#pragma once

#include <QString>
#include <QTemporaryDir>

namespace tsm::test {

// Folder of the real sample files (read in place, never copied into the repository).
QString samples_dir();
QString sample(const QString& relative_path);

// Folder of the build tree (the program, _native/ and data/ live there).
QString build_dir();

// Writes bytes to a file, creating missing folders; fails the test when it cannot.
void write_file(const QString& path, const QByteArray& bytes);

} // namespace tsm::test
