// The folder map is the layer map: the shell's core at the bottom, shell/ui and imaging above it,
// the browser, viewer and the other subsystems above those, shell/app on top. A file may include
// only from its own layer and the layers below it.
#include "tests/support/fixtures.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tsm {
namespace {

struct Layer {
    QString folder;
    bool subfolders;         // whether files in folders below `folder` belong to the layer
    QStringList may_include; // patterns of the quoted include paths allowed
};

const QString CORE = QStringLiteral("^shell/[^/]+$");
const QString UI = QStringLiteral("^shell/ui/");
const QString IMAGING = QStringLiteral("^imaging/");
const QString THUMBGATE = QStringLiteral("^thumbgate/");
// A bare name is a generated header of the build tree ("_build_version.h").
const QString GENERATED = QStringLiteral("^[^/]+$");
// The cloud and service sources sit below the windows that show them; the batch tools below the
// browser that opens them.
const QString BELOW_THE_TABS = QStringLiteral("^(?!browser/|shell/app/)");
const QString BELOW_THE_TOOLS = QStringLiteral("^(?!browser/|shell/app/|viewer/|retouch/|editor/)");

const std::vector<Layer> LAYERS = {
    { QStringLiteral("shell"), false, { CORE, GENERATED } },
    { QStringLiteral("shell/ui"), true, { CORE, UI } },
    { QStringLiteral("imaging"), true, { CORE, IMAGING, THUMBGATE } },
    { QStringLiteral("yandex"), true, { BELOW_THE_TOOLS } },
    { QStringLiteral("vornelix"), true, { BELOW_THE_TOOLS } },
    { QStringLiteral("retouch"), true, { BELOW_THE_TABS } },
    { QStringLiteral("editor"), true, { BELOW_THE_TABS } },
};

// "file: include" for every quoted include of the layer's files that no pattern allows.
QStringList layer_violations(const QDir& root, const Layer& layer)
{
    static const QRegularExpression include(QStringLiteral(R"re(^\s*#\s*include\s*"([^"]+)")re"),
        QRegularExpression::MultilineOption);
    QStringList violations;
    QDirIterator files(root.filePath(layer.folder), { QStringLiteral("*.cpp"), QStringLiteral("*.h") },
        QDir::Files, layer.subfolders ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            violations << root.relativeFilePath(path) + QStringLiteral(": unreadable");
            continue;
        }
        const QString text = QString::fromUtf8(file.readAll());
        for (auto match = include.globalMatch(text); match.hasNext();) {
            const QString included = match.next().captured(1);
            const bool allowed = std::any_of(layer.may_include.cbegin(), layer.may_include.cend(),
                [&](const QString& pattern) { return QRegularExpression(pattern).match(included).hasMatch(); });
            if (!allowed)
                violations << root.relativeFilePath(path) + QStringLiteral(": ") + included;
        }
    }
    violations.sort();
    return violations;
}

QStringList all_violations(const QDir& root)
{
    QStringList violations;
    for (const Layer& layer : LAYERS)
        violations << layer_violations(root, layer);
    return violations;
}

TEST(Layering, FindsEveryIncludeFromAHigherLayer)
{
    QTemporaryDir root;
    const auto write = [&](const char* name, const char* text) {
        test::write_file(root.filePath(QLatin1String(name)), QByteArray(text));
    };
    write("shell/settings.cpp", "#include \"shell/settings.h\"\n#include \"_build_version.h\"\n"
                                "#include \"shell/app/main_window.h\"\n#include <QString>\n");
    write("shell/i18n.cpp", "#  include \"shell/ui/theme.h\"\n// #include \"browser/commented.h\"\n");
    write("shell/ui/theme.cpp", "#include \"shell/ui/theme.h\"\n#include \"shell/i18n.h\"\n"
                                "#include \"imaging/imaging.h\"\n");
    write("shell/ui/deeper/part.h", "#include \"viewer/full_view.h\"\n");
    write("imaging/cache.cpp", "#include \"imaging/cache.h\"\n#include \"thumbgate/thumbgate.h\"\n"
                               "#include \"shell/error_log.h\"\n#include \"shell/ui/widgets.h\"\n");
    write("imaging/deeper/road.cpp", "#include \"browser/workspace.h\"\n#include \"files/transfer.h\"\n");
    write("shell/app/main_window.cpp", "#include \"browser/workspace.h\"\n#include \"viewer/full_view.h\"\n");
    write("browser/workspace.cpp", "#include \"shell/app/main_window.h\"\n");
    write("yandex/yandex_disk.cpp", "#include \"shell/blocking_http.h\"\n#include \"files/transfer_queue.h\"\n"
                                    "#include \"browser/workspace.h\"\n#include \"viewer/full_view.h\"\n");
    write("vornelix/hub/socket.cpp", "#include \"imaging/cache.h\"\n#include \"retouch/x.h\"\n#include \"shell/app/x.h\"\n");
    write("retouch/dialog.cpp", "#include \"viewer/full_view.h\"\n#include \"editor/x.h\"\n#include \"browser/x.h\"\n");
    write("editor/dialog.cpp", "#include \"shell/ui/theme.h\"\n#include \"shell/app/main_window.h\"\n");

    EXPECT_EQ(all_violations(QDir(root.path())),
        QStringList({ "shell/i18n.cpp: shell/ui/theme.h", "shell/settings.cpp: shell/app/main_window.h",
            "shell/ui/deeper/part.h: viewer/full_view.h", "shell/ui/theme.cpp: imaging/imaging.h",
            "imaging/cache.cpp: shell/ui/widgets.h", "imaging/deeper/road.cpp: browser/workspace.h",
            "imaging/deeper/road.cpp: files/transfer.h", "yandex/yandex_disk.cpp: browser/workspace.h",
            "yandex/yandex_disk.cpp: viewer/full_view.h", "vornelix/hub/socket.cpp: retouch/x.h",
            "vornelix/hub/socket.cpp: shell/app/x.h", "retouch/dialog.cpp: browser/x.h",
            "editor/dialog.cpp: shell/app/main_window.h" }));
}

TEST(Layering, TheSourceTreeKeepsItsLayers)
{
    const QDir root(qEnvironmentVariable("TSM_SOURCE_DIR"));
    ASSERT_TRUE(root.exists(QStringLiteral("shell/ui"))) << root.path().toStdString();
    const QStringList violations = all_violations(root);
    EXPECT_TRUE(violations.isEmpty()) << violations.join(QLatin1Char('\n')).toStdString();
}

} // namespace
} // namespace tsm
