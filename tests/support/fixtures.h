#pragma once

#include <QString>
#include <QTemporaryDir>

#include <optional>
#include <gtest/gtest.h>

namespace tsm::test {

// Folder of the real sample files (read in place, never copied into the repository).
QString samples_dir();
QString sample(const QString& relative_path);

// Folder of the build tree (the program, _native/ and data/ live there).
QString build_dir();

// Writes bytes to a file, creating missing folders; fails the test when it cannot.
void write_file(const QString& path, const QByteArray& bytes);

// Returns once every question asked of the disk-probe threads before the call has been answered
// on this thread: each thread in turn takes one of the helper's own questions, which are
// answered after all the earlier ones. False when that took longer than the time given.
bool wait_for_earlier_disk_probes(int timeout_ms = 30000);

// HOME and the XDG folders of this test process in a temporary folder of its own, for binaries
// whose cases CTest runs side by side while they clear settings and break cache folders on
// purpose. Register once per binary with ::testing::AddGlobalTestEnvironment. The folder exists
// from SetUp to TearDown only: the test framework never destroys its environments, and listing a
// binary's cases runs neither.
class IsolatedHome : public ::testing::Environment {
public:
    explicit IsolatedHome(const QString& prefix);
    void SetUp() override;
    void TearDown() override;

private:
    QString prefix_;
    std::optional<QTemporaryDir> home_;
};

} // namespace tsm::test
