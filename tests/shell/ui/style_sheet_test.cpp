/*
 * Checks the application style sheet in two ways: as text, by searching for an id selector per
 * widget name, and by effect, on real widgets polished under it. The fixture installs the sheet on
 * the application once, and the tests then create widgets, give them object names and force
 * polishing without showing them. Sizes are compared through a shared tolerance helper, because
 * borders and padding add to what the sheet states. Name, and any property a selector depends on,
 * must be set before polishing.
 */
#include "shell/ui/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Tests that use this fixture share one application-wide sheet, so they must not replace it with
// something else and leave it so.
class StyleSheet : public testing::Test {
protected:
    // Runs once before the first test of the suite and needs an existing QApplication. Widgets
    // made afterwards pick the sheet up from the application.
    static void SetUpTestSuite() { qApp->setStyleSheet(tsm::application_style_sheet()); }
};

// Searches the sheet's text and not a live widget, so it shows that a rule mentions the name, not
// that the rule has a visible effect.
bool sheet_keys_on(const QString& object_name)
{
    // The lookahead demands that the name ends there. Without it "settingsDialog" would be found
    // inside "#settingsDialogTitle" and a missing rule would go unnoticed.
    const QRegularExpression selector(QStringLiteral("#%1(?![A-Za-z0-9_])").arg(object_name));
    return selector.match(tsm::application_style_sheet()).hasMatch();
}

// Every object name the windows give their widgets for the sheet, by area, and the names the
// dialogs, sidebar and grid page add.
TEST_F(StyleSheet, KeysOnEveryNamedWidget)
{
    const QStringList names = {
        "chromeTitleBar", "appIcon", "workspaceTabs", "titleAction", "settingsTitleAction", "windowControl",
        "settingsDialog", "settingsDialogTitle", "settingsTabs", "settingsTabPage", "behaviorTabPage",
        "externalEditorCard", "externalEditorTitle", "externalEditorHint", "editorChoice", "editorExecutable",
        "editorBrowseButton", "settingsSectionTitle", "settingsHint", "settingsSecondaryButton",
        "settingsPrimaryButton", "helpDialog", "helpDialogTitle", "helpDialogHint", "helpHotkeysTable",
        "helpDialogCloseButton", "helpPopup", "helpPopupContent", "helpPopupTitle", "helpPopupPrimaryButton",
        "helpPopupButton", "quickTransferDialog", "quickTransferTitle", "quickTransferHint",
        "quickTransferDestinations", "cardImportDialog", "cardImportTitle", "cardImportSection",
        "cardImportFieldLabel", "cardImportSources", "cardImportDestination", "cardImportPath",
        "cardImportShootName", "cardImportBrowse", "cardImportFolderMode", "cardImportDateMode",
        "cardImportNameMode", "cardImportSourceOption", "cardImportStatus", "cardImportButton", "driveButton",
        "directoryPanel", "directoryTitle", "directoryAction", "favoritesPanel", "favoritesTitle",
        "favoritesAdd", "favoritesTrash", "favoritesList", "favoritesSplitter", "panelSplitter",
        "transferQueuePanel", "transferQueueContainer", "transferQueueRow", "transferQueueTitle",
        "transferQueueActive", "transferQueueDetail", "transferQueueCaption", "transferQueueItem",
        "transferQueueProgress", "transferQueueAction", "transferQueueCancel", "transferQueueItemCancel",
        "photoGrid", "gridZoomControls", "gridZoomButton", "gridRestoreLoader", "gridRestoreLoaderText",
        "gridRestoreLoaderProgress", "overlayLabel", "vornelixPanel", "vornelixTitle", "vornelixHint",
        "vornelixError", "vornelixSection", "vornelixRefreshButton", "vornelixField", "vornelixPrimaryButton",
        "vornelixSendButton", "vornelixUploadPopup", "vornelixUploadPopupTitle", "vornelixUploadPopupHint",
        "vornelixUploadPopupField", "vornelixUploadPopupBrowse", "vornelixUploadPopupCancel",
        "vornelixUploadPopupSend", "vornelixUploadPopupCheck", "vornelixUploadStateTitle",
        "vornelixUploadStateHint", "vornelixProfile", "vornelixProfileName", "vornelixLogoutButton",
        "vornelixShootingList", "vornelixShootingCard", "vornelixShootingTitle", "vornelixViewerLink",
        "viewerToolbar", "viewerStatusPanel", "viewerStatusText", "viewerToast", "viewerStatusProgress",
        "viewerFiltersPanel", "viewerSearchBox", "viewerSearchEdit", "fileNumbersMenu", "fileNumbersHint",
        "fileNumbersEdit", "fileNumbersBadge", "fileNumbersReset", "timeRangeMenu", "timeRangePanel",
        "timeRangeLabel", "timeRangeSlider", "timeRangeReset", "timeRangeOpen", "toolbarAction",
        "toolbarPopup", "toolbarPopupContent", "toolbarPopupTitle", "toolbarPopupHint",
        "toolbarPopupPrimaryButton", "toolbarPopupUtilityButton", "viewerAiPanel", "aiPanelTitle", "aiFilter",
        "shotFilter", "faceSearchLoader", "faceSearchLoaderText", "faceSearchLoaderProgress", "faceFilterChip",
        "fullFaceFilterChip", "faceSetAvatar", "faceFilterClear", "fullFaceFilterClear", "faceActionMenu",
        "faceActionButton", "faceSetsDialog", "faceSetsTitle", "faceSetsToast", "faceSetRow",
        "batchRenameDialog", "batchRenameTitle", "batchRenameHint", "batchRenameTokens", "batchRenameLabel",
        "batchRenameTemplate", "batchRenameConstructor", "batchRenameSpin", "batchRenameToken",
        "batchRenamePreview", "batchRenamePreviewTitle", "batchRenameList", "batchRenameValidation",
        "batchRenameSecondaryButton", "batchRenamePrimaryButton", "batchRetouchDialog", "inpaintDialog",
        "batchRetouchPanel", "batchRetouchSliderLabel", "batchRetouchSliderValue", "batchRetouchScroll",
        "batchRetouchStages", "batchRetouchGroup", "batchRetouchSectionLabel", "batchRetouchSlider",
        "batchRetouchOutput", "batchRetouchBrowse", "batchRetouchOverlay", "batchRetouchOverlayButton",
        "inpaintToolbarGroup", "inpaintToolbarButton", "inpaintToolbarPrimaryButton", "inpaintCropRatio",
        "inpaintInformation", "batchResizeSecondaryButton", "batchResizeOption", "batchResizeDialog",
        "batchResizeFieldLabel", "batchResizeOutput", "batchResizeBrowse", "batchResizeSpin",
        "batchResizeOptions", "batchResizeSettingLabel", "batchResizeStatus", "batchResizePrimaryButton",
        "batchProgress", "batchProgressAction", "batchProgressStop", "fullView", "fullImageView",
        "fullViewCounter", "fullViewMarkIndicator", "viewerMeta", "viewerColor", "viewerRatingRow",
        "viewerRating", "viewerExif", "viewerExifPanel", "viewerFilename", "viewerCaptureDate", "fullComment",
        "fullQuickMark", "fullAutoAdvance", "quickMarkMenuItem", "quickMarkMenuCheck", "quickMarkMenuValue",
        "stripPanel", "stripHeader", "stripToggle", "photoStrip", "seriesStrip", "seriesPanel", "seriesNav",
        "annotationToolbar", "annotationTool", "annotationRecordPopover", "annotationRecordTitle",
        "annotationRecordHint", "annotationRecordTimer", "annotationRecordAction", "annotationRecordDelete",
        "annotationRecordClose", "annotationTextEditor", "videoPlay", "videoControls", "videoTime", "videoSeek",
        "audioToggle", "audioPanel",
        // Named by the dialogs, the sidebar and the grid page beyond the list above.
        "customEditorControls", "codeReplacementsEditor", "settingsList", "hotkeysTable",
        "settingsLanguageCombo", "errorLogDialog", "errorLogContent", "directoryTree", "toolbarActionsGroup",
        "aiPanelGroup", "fileNumbersOpen",
    };
    // The sum mirrors the two groups of the list: 239 names, then the 11 after the inner comment.
    // Adding or removing a name means changing the matching term.
    ASSERT_EQ(names.size(), 239 + 11);
    // Missing names are collected first, so one failure reports them all together.
    QStringList unstyled;
    for (const QString& name : names) {
        if (!sheet_keys_on(name))
            unstyled.append(name);
    }
    EXPECT_TRUE(unstyled.isEmpty()) << unstyled.join(", ").toStdString();
}

// One row of the size table: which name, what kind of widget to build for it, and the size limits
// the sheet gives.
struct Geometry {
    const char* object_name;
    // Returns a new widget without a parent; the caller takes ownership.
    std::function<QWidget*()> make;
    QSize minimum;
    QSize maximum; // QWIDGETSIZE_MAX where the sheet sets no maximum
};

// Qt's own default for a widget's maximum size, so it also stands for a side without a limit.
constexpr int ANY = QWIDGETSIZE_MAX;

// The sheet's sizes are content sizes: the widget's own border and padding come on top, a few
// up to 16 pixels for a padded line edit. An unset side stays 0 (minimum) or unbounded (maximum).
void expect_side(int actual, int sheet, const char* name)
{
    // Unset sides get no tolerance. A minimum of 0 or an unbounded maximum must come back exactly,
    // otherwise a rule has set a size the table does not know of.
    if (sheet == 0 || sheet == ANY) {
        EXPECT_EQ(actual, sheet) << name;
        return;
    }
    // For a sheet value of 26 the widget may report 26 to 42. A smaller result means that the rule
    // did not apply.
    EXPECT_GE(actual, sheet) << name;
    EXPECT_LE(actual, sheet + 16) << name;
}

// Width and height are judged separately, so one side can be fixed while the other is unset, as
// with {0, 42}.
void expect_box(QSize actual, QSize sheet, const char* name)
{
    expect_side(actual.width(), sheet.width(), name);
    expect_side(actual.height(), sheet.height(), name);
}

// The geometry the sheet fixes, on widgets of the classes the program builds with each name.
// A quoted list is one family name that no font has, so Qt falls back to the proportional
// default; the code fields and the error log must really get a fixed-pitch font under the
// program's theme, whatever fonts the machine has.
TEST_F(StyleSheet, CodeFieldsResolveToAMonospaceFont)
{
    // Applies the whole theme and not just the sheet, since the font check is about the program's
    // real setup. The change is application-wide and stays after this test.
    tsm::apply_theme(*qApp);
    QLineEdit template_field;
    template_field.setObjectName(QStringLiteral("batchRenameTemplate"));
    QPlainTextEdit log;
    log.setObjectName(QStringLiteral("errorLogContent"));
    // The element type is spelled out because the two addresses have different pointer types, from
    // which no common list type can be deduced.
    for (QWidget* widget : std::initializer_list<QWidget*>{&template_field, &log}) {
        // Fonts from a style sheet reach the widget on polishing, which otherwise waits until it
        // is shown.
        widget->ensurePolished();
        // QFontInfo describes the font actually matched, while QFont would only repeat what was
        // asked for. The family is printed so that a failure shows which fallback was taken.
        EXPECT_TRUE(QFontInfo(widget->font()).fixedPitch())
            << widget->objectName().toStdString() << ": " << QFontInfo(widget->font()).family().toStdString();
    }
}

TEST_F(StyleSheet, FixesTheGeometryOfNamedWidgets)
{
    const auto tool = [] { return new QToolButton; };
    const auto push = [] { return new QPushButton; };
    // Equal minimum and maximum mean a fixed side: "fullComment" is 24 high but may be 72 to 420
    // wide. The widget class matters too, because selectors can name it and each class brings its
    // own defaults.
    const Geometry table[] = {
        {"titleAction", tool, {26, 30}, {ANY, ANY}},
        {"windowControl", tool, {32, 28}, {ANY, ANY}},
        {"settingsPrimaryButton", push, {88, 30}, {ANY, ANY}},
        {"helpDialogCloseButton", push, {90, 30}, {ANY, ANY}},
        {"cardImportButton", push, {0, 42}, {ANY, ANY}},
        {"driveButton", tool, {0, 22}, {ANY, ANY}},
        {"directoryAction", tool, {18, 24}, {18, 24}},
        {"favoritesTrash", tool, {22, 20}, {22, 20}},
        {"transferQueueItemCancel", tool, {20, 20}, {20, 20}},
        {"batchProgressStop", tool, {22, 22}, {22, 22}},
        {"toolbarAction", tool, {52, 40}, {ANY, ANY}},
        {"fileNumbersEdit", [] { return new QPlainTextEdit; }, {280, 0}, {ANY, ANY}},
        {"fullComment", [] { return new QLineEdit; }, {72, 24}, {420, 24}},
        {"quickMarkMenuItem", [] { return new QWidget; }, {170, 26}, {ANY, 26}},
        {"viewerStatusProgress", [] { return new QProgressBar; }, {0, 14}, {ANY, 14}},
        {"gridRestoreLoaderProgress", [] { return new QProgressBar; }, {0, 5}, {ANY, 5}},
        {"cardImportFieldLabel", [] { return new QLabel; }, {142, 0}, {ANY, ANY}},
    };
    for (const Geometry& row : table) {
        // Takes ownership of the new widget, so each one is gone before the next row is built.
        std::unique_ptr<QWidget> widget(row.make());
        // Id selectors are matched against the object name during polishing; a name given later
        // would leave the widget without these sizes.
        widget->setObjectName(row.object_name);
        widget->ensurePolished();
        expect_box(widget->minimumSize(), row.minimum, row.object_name);
        expect_box(widget->maximumSize(), row.maximum, row.object_name);
    }
}

TEST_F(StyleSheet, LoaderBarWithTextGrowsTo16)
{
    QProgressBar bar;
    bar.setObjectName("gridRestoreLoaderProgress");
    // A string, to match an attribute selector's quoted value. It is set before polishing because
    // Qt does not restyle a widget when a dynamic property changes.
    bar.setProperty("hasText", "true");
    bar.ensurePolished();
    expect_side(bar.minimumHeight(), 16, "gridRestoreLoaderProgress");
    expect_side(bar.maximumHeight(), 16, "gridRestoreLoaderProgress");
    // The helper would accept up to 16 + 16 = 32, so this narrows the height to 16 to 19.
    EXPECT_LT(bar.maximumHeight(), 20);
}

TEST_F(StyleSheet, FileNumberBadgeIsABlueToolButton)
{
    QToolButton badge;
    badge.setObjectName("fileNumbersBadge");
    badge.ensurePolished();
    // A fixed size makes the sampled point, (20, 10), the middle of the badge.
    badge.resize(40, 20);
    // grab() renders the widget off screen, so no window has to appear.
    const QImage image = badge.grab().toImage();
    // The badge has neither text nor icon, so its middle shows plain background.
    EXPECT_EQ(QColor(image.pixel(20, 10)).name(), "#315b80");
}

} // namespace
