// The application style sheet: colours and geometry keyed by object names. Widgets set object
// names (and a few dynamic properties) and leave colours and fonts to this sheet.
#include "shell/ui/theme.h"

namespace tsm {

namespace {

// The widest rules, matched by widget type. In Qt a type selector also matches subclasses, so the
// QWidget rule gives its dark background to labels, inputs and containers alike, and later rules
// must set another background or "transparent" to undo it. Order matters inside the block too:
// QTreeView's "border: none" has the same weight as the shared rule above it and wins only by
// coming later. The dialog button rules name no object, so a button with its own named rule
// overrides them, but still inherits properties that rule leaves out, such as the padding.
const char* const BASE_RULES = R"(
QMainWindow, QWidget { background: #1f1f1f; color: #d6d6d6; font-size: 12px; }
QLabel { color: #d6d6d6; background: transparent; }
QTreeView, QListWidget { background: #252525; border: 1px solid #161616; color: #d8d8d8;
  alternate-background-color: #202020; outline: 0; }
QTreeView { border: none; }
QTreeView::item, QListWidget::item { padding: 6px; }
QTreeView::item:hover, QListWidget::item:hover { background: #333333; }
QTreeView::item:selected, QListWidget::item:selected { background: #3f6db5; color: #ffffff; }
QTreeView[treeFocused="false"]::item:selected { background: #30445d; color: #d2d8e0; }
QComboBox { background: #2b2b2b; border: 1px solid #151515; color: #d8d8d8; padding: 5px 8px; }
QComboBox:hover { background: #333333; }
QComboBox::drop-down { width: 24px; border: none; }
QComboBox QAbstractItemView { background: #252525; selection-background-color: #3f6db5; }
QSplitter::handle { background: #111111; }
QScrollBar:vertical { width: 6px; background: #202020; border: none; }
QScrollBar:horizontal { height: 6px; background: #202020; border: none; }
QScrollBar::handle { background: #555555; border-radius: 2px; }
QScrollBar::handle:hover { background: #6a6a6a; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QProgressBar { border: 1px solid #171717; border-radius: 2px; background: #2a2a2a; color: #c9c9c9;
  text-align: center; }
QProgressBar::chunk { background: #5284bd; }
QToolTip { background: #2b2b2b; color: #e0e0e0; border: 1px solid #4b4b4b; }
QMenu { background: #252525; border: 1px solid #161616; }
QMenu::item:selected { background: #3f6db5; color: #ffffff; }
QMessageBox QPushButton, QDialogButtonBox QPushButton { background: #2b2b2b;
  border: 1px solid #4b4b4b; border-radius: 5px; min-width: 72px; min-height: 26px; padding: 0 10px; }
QMessageBox QPushButton:hover, QDialogButtonBox QPushButton:hover { background: #3a3a3a; }
QMessageBox QPushButton:focus, QDialogButtonBox QPushButton:focus { border-color: #79aaff; }
)";

// A hovered selected tab mixes two rules: ":hover" and ":selected" weigh the same, so the later
// one decides the text colour, #f2f2f2, while the background #171717 comes from the hover rule
// because the selected rule sets none. The hover rule of settingsTitleAction stands before its
// normal rule and still wins, since a pseudo-state adds weight. Neighbouring tabs are 2 pixels
// apart, one from each tab's margin. The buttons' minimum heights of 30 and 28 fit inside the
// title bar's 38; raising them beyond that makes the bar grow.
const char* const WINDOW_FRAME_RULES = R"(
QFrame#chromeTitleBar { background: #000000; min-height: 38px; border: none; }
QFrame#chromeTitleBar QLabel#appIcon { background: transparent; border: none; }
QTabBar#workspaceTabs { background: transparent; }
QTabBar#workspaceTabs::tab { background: transparent; color: #b5b5b5; padding: 0 8px;
  margin-left: 1px; margin-right: 1px; border: none; }
QTabBar#workspaceTabs::tab:hover { background: #171717; color: #e0e0e0; }
QTabBar#workspaceTabs::tab:selected { color: #f2f2f2; }
QTabBar#workspaceTabs::close-button { width: 16px; height: 16px; }
QTabBar#workspaceTabs::close-button:hover { border-radius: 7px; }
QToolButton#titleAction { background: transparent; border: none; min-width: 26px;
  min-height: 30px; border-radius: 5px; }
QToolButton#titleAction:hover, QToolButton#settingsTitleAction:hover { background: #2a2a2a; }
QToolButton#settingsTitleAction { background: transparent; border: none; border-radius: 5px; }
QToolButton#windowControl { background: transparent; border: none; min-width: 32px;
  min-height: 28px; border-radius: 0; }
QToolButton#windowControl:hover { background: #2a2a2a; }
)";

// A button may collect its look from several rules. settingsPrimaryButton takes its colours from
// the rule shared with vornelixPrimaryButton and its minimum size from the one shared with
// settingsSecondaryButton, so a change to either reaches the other button as well. The ":disabled"
// rules come after the ":hover" rules because both weigh the same: with this order a disabled
// button under the pointer stays grey. Widths and heights exclude the border, so the batch
// progress buttons, pinned to 22 by equal minimum and maximum, take 24 pixels with their 1 pixel
// border on both sides.
const char* const BUTTON_RULES = R"(
QPushButton#settingsPrimaryButton, QPushButton#vornelixPrimaryButton {
  background: #315b92; border: 1px solid #79aaff; color: #ffffff; font-weight: 600;
  border-radius: 5px; }
QPushButton#settingsPrimaryButton:hover, QPushButton#vornelixPrimaryButton:hover { background: #396bab; }
QPushButton#settingsPrimaryButton, QPushButton#settingsSecondaryButton { min-width: 88px;
  min-height: 30px; border-radius: 5px; }
QPushButton#settingsSecondaryButton { background: #2b2b2b; border: 1px solid #4b4b4b; }
QPushButton#settingsSecondaryButton:hover { background: #3a3a3a; }
QPushButton#helpDialogCloseButton { min-width: 90px; min-height: 30px; background: #2b2b2b;
  border: 1px solid #4b4b4b; border-radius: 5px; }
QPushButton#helpPopupPrimaryButton, QPushButton#toolbarPopupPrimaryButton,
QPushButton#batchResizePrimaryButton, QPushButton#batchRenamePrimaryButton {
  background: #315b80; border: 1px solid #79aaff; color: #ffffff; font-weight: 600;
  border-radius: 5px; min-height: 28px; padding: 0 12px; }
QPushButton#helpPopupPrimaryButton:hover, QPushButton#toolbarPopupPrimaryButton:hover,
QPushButton#batchResizePrimaryButton:hover, QPushButton#batchRenamePrimaryButton:hover {
  background: #3d6f9d; }
QPushButton#helpPopupButton, QPushButton#toolbarPopupUtilityButton,
QPushButton#batchResizeSecondaryButton, QPushButton#batchRenameSecondaryButton {
  background: #2b2b2b; border: 1px solid #4b4b4b; border-radius: 5px; min-height: 28px;
  padding: 0 12px; }
QPushButton#helpPopupButton:hover, QPushButton#toolbarPopupUtilityButton:hover,
QPushButton#batchResizeSecondaryButton:hover, QPushButton#batchRenameSecondaryButton:hover {
  background: #3a3a3a; }
QPushButton:disabled#settingsPrimaryButton, QPushButton:disabled#batchResizePrimaryButton,
QPushButton:disabled#batchRenamePrimaryButton, QPushButton:disabled#helpPopupPrimaryButton {
  background: #303030; border: 1px solid #464646; color: #777d84; }
QMenu#helpPopup, QMenu#toolbarPopup { background: #252525; border: 1px solid #3a3a3a;
  border-radius: 6px; }
QWidget#helpPopupContent, QWidget#toolbarPopupContent { background: #252525; }
QLabel#helpPopupTitle, QLabel#toolbarPopupTitle { font-weight: 600; color: #f0f0f0; }
QToolButton#batchProgressAction, QToolButton#batchProgressStop { min-width: 22px; max-width: 22px;
  min-height: 22px; max-height: 22px; background: #2b2b2b; border: 1px solid #4b4b4b;
  border-radius: 4px; }
QToolButton#batchProgressStop:hover { background: #633536; border-color: #a65c5d; }
QProgressBar#batchProgress { min-height: 20px; }
QLabel#viewerToast, QLabel#faceSetsToast { background: #34573b; color: #f3fff3;
  border: 1px solid #5c9464; border-radius: 6px; padding: 6px 10px; }
QWidget#gridRestoreLoader, QWidget#faceSearchLoader { background: rgba(24, 24, 24, 0.94);
  border: 1px solid rgba(255, 255, 255, 0.14); border-radius: 10px; }
)";

// Mostly sizes and corner radii; equal minimum and maximum values pin a size, with border and
// padding added outside it. The "none" colour button is therefore 22 wide plus a 1 pixel left
// border, matching the 23 of its neighbours. Selectors in square brackets read dynamic properties,
// and a widget whose property changes after it was styled must be polished again to show it.
// "QWidget#viewerToolbar QToolButton" outweighs a rule with just a button name, so inside that
// toolbar it decides the minimum height. The photo grid's item rules cancel the general hover and
// selection backgrounds, so the sheet does not show those states there.
const char* const GEOMETRY_RULES = R"(
QTabBar#settingsTabs::tab { min-width: 92px; padding: 8px 13px; border-top-left-radius: 6px;
  border-top-right-radius: 6px; }
QPushButton#cardImportButton { min-height: 42px; border-radius: 6px; }
QToolButton#driveButton, QPushButton#driveButton { min-height: 22px; border-radius: 5px; }
QLabel#cardImportFieldLabel { min-width: 142px; }
QLabel#batchResizeFieldLabel { min-width: 118px; }
QToolButton#directoryAction { min-width: 18px; max-width: 18px; min-height: 24px; max-height: 24px; }
QToolButton#favoritesAdd, QToolButton#favoritesTrash { min-width: 22px; max-width: 22px;
  min-height: 20px; max-height: 20px; }
QToolButton#favoritesTrash[dropActive="true"] { background: #633536; border: 1px solid #a65c5d; }
QSplitter#favoritesSplitter::handle, QSplitter#panelSplitter::handle { height: 9px; width: 9px; }
QToolButton#transferQueueAction, QToolButton#transferQueueCancel,
QToolButton#transferQueueItemCancel { min-width: 20px; max-width: 20px; min-height: 20px;
  max-height: 20px; }
QToolButton#transferQueueCancel:hover, QToolButton#transferQueueItemCancel:hover {
  background: #633536; border: 1px solid #a65c5d; }
QProgressBar#transferQueueProgress { min-height: 13px; max-height: 13px; }
QToolButton#toolbarAction { min-width: 52px; min-height: 40px; }
QWidget#viewerToolbar { min-height: 36px; background: qlineargradient(x1:0, y1:0, x2:0, y2:1,
  stop:0 #3d3d3d, stop:0.48 #303030, stop:1 #272727); }
QWidget#viewerToolbar QComboBox, QWidget#viewerToolbar QLineEdit,
QWidget#viewerToolbar QToolButton { min-height: 21px; font-size: 10px; }
QWidget#viewerFiltersPanel { min-height: 27px; border-radius: 10px; }
QWidget#viewerFiltersPanel QComboBox, QWidget#viewerFiltersPanel QLineEdit { min-height: 21px;
  max-height: 21px; }
QWidget#viewerAiPanel { min-height: 30px; }
QToolButton#aiFilter { min-height: 21px; border-radius: 10px; }
QToolButton#shotFilter { min-height: 21px; border-radius: 12px; }
QProgressBar#gridRestoreLoaderProgress, QProgressBar#faceSearchLoaderProgress { min-height: 5px;
  max-height: 5px; }
QProgressBar#gridRestoreLoaderProgress[hasText="true"] { min-height: 16px; max-height: 16px;
  border-radius: 5px; font-size: 10px; }
QProgressBar#viewerStatusProgress { min-height: 14px; max-height: 14px; border-radius: 6px; }
QWidget#viewerMeta { min-height: 30px; max-height: 30px; }
QWidget#viewerRatingRow { min-width: 149px; max-width: 149px; min-height: 24px; max-height: 24px; }
QToolButton#viewerRating { min-width: 24px; max-width: 24px; min-height: 24px; max-height: 24px; }
QToolButton#viewerRating[ratingClear="true"] { color: rgba(220, 220, 220, 0.42); }
QToolButton#viewerRating[ratingClear="true"]:checked { color: #c8c8c8; }
QToolButton#viewerColor { min-width: 23px; max-width: 23px; min-height: 22px; max-height: 22px; }
QToolButton#viewerColor[colorLabel="red"] { background: #765555; }
QToolButton#viewerColor[colorLabel="red"]:hover { background: #9a6565; }
QToolButton#viewerColor[colorLabel="yellow"] { background: #7b7155; }
QToolButton#viewerColor[colorLabel="yellow"]:hover { background: #9c8c5f; }
QToolButton#viewerColor[colorLabel="green"] { background: #5a705e; }
QToolButton#viewerColor[colorLabel="green"]:hover { background: #6d8d72; }
QToolButton#viewerColor[colorLabel="blue"] { background: #586a80; }
QToolButton#viewerColor[colorLabel="blue"]:hover { background: #6d87a2; }
QToolButton#viewerColor[colorLabel="purple"] { background: #705f7b; }
QToolButton#viewerColor[colorLabel="purple"]:hover { background: #896f9a; }
QToolButton#viewerColor[colorLabel="none"] { min-width: 22px; max-width: 22px;
  border-left: 1px solid #4b4b4b; }
QToolButton#viewerColor[colorLabel="none"]:hover { background: #696969; }
QToolButton#fullQuickMark { min-width: 96px; max-width: 96px; min-height: 24px; max-height: 24px; }
QToolButton#fullAutoAdvance { min-width: 28px; max-width: 28px; min-height: 24px; max-height: 24px; }
QToolButton#videoPlay { min-width: 28px; max-width: 28px; min-height: 22px; max-height: 22px; }
QLineEdit#fullComment { min-width: 72px; max-width: 420px; min-height: 24px; max-height: 24px; }
QWidget#annotationToolbar { min-height: 24px; max-height: 24px; }
QToolButton#annotationTool { min-width: 24px; max-width: 24px; min-height: 24px; max-height: 24px; }
QToolButton#annotationTool[annotationColor="r"] { color: #ef4444; }
QToolButton#annotationTool[annotationColor="y"] { color: #facc15; }
QToolButton#annotationTool[annotationColor="g"] { color: #22c55e; }
QToolButton#annotationTool[annotationColor="b"] { color: #3b82f6; }
QPushButton#annotationRecordAction { min-width: 110px; max-width: 110px; min-height: 36px;
  max-height: 36px; }
QPushButton#annotationRecordDelete { min-width: 30px; max-width: 30px; min-height: 36px;
  max-height: 36px; }
QToolButton#annotationRecordClose { min-width: 24px; max-width: 24px; min-height: 24px;
  max-height: 24px; }
QWidget#stripHeader { min-height: 24px; }
QToolButton#stripToggle { min-width: 46px; max-width: 46px; min-height: 16px; max-height: 16px;
  border-radius: 8px; }
QToolButton#seriesNav { min-height: 26px; max-height: 26px; border-radius: 6px; }
QWidget#fullViewMarkIndicator { border-radius: 22px; }
QToolButton#audioToggle { border-radius: 24px; }
QToolButton#inpaintToolbarButton, QToolButton#inpaintToolbarPrimaryButton { min-width: 28px;
  max-width: 28px; min-height: 28px; max-height: 28px; }
QPushButton#vornelixSendButton { min-height: 36px; max-height: 36px; }
QFrame#vornelixShootingCard[currentShooting="true"] { border: 2px solid #dddddd; }
QLineEdit#fileNumbersEdit, QPlainTextEdit#fileNumbersEdit { min-width: 280px; }
QWidget#quickMarkMenuItem { min-width: 170px; min-height: 26px; max-height: 26px; }
QLabel#batchRenameValidation[invalid="true"] { color: #f08b8b; }
QLineEdit#batchRenameTemplate, QListWidget#batchRenameList { font-family: Consolas, monospace; }
QListWidget#photoGrid, QListView#photoGrid { background: #666666; }
QListWidget#photoGrid::item, QListView#photoGrid::item { background: transparent; }
QListWidget#photoGrid::item:selected, QListWidget#photoGrid::item:hover,
QListView#photoGrid::item:selected, QListView#photoGrid::item:hover { background: transparent; }
)";


// Mostly colours, borders and text styles of named areas, plus the general look of input fields.
// Many names also have a rule in GEOMETRY_RULES, so look there before changing a shape: the viewer
// progress chunk's radius of 6 here matches the bar's radius there. For buttons with both states,
// ":checked" follows ":hover" at equal weight, which keeps a checked button blue under the
// pointer. The slider handle is 12 wide and its -4 pixel margins extend the 4 pixel groove to 12
// high, so a radius of 6 makes it round; these numbers must change together.
const char* const AREA_RULES = R"(
QDialog#settingsDialog, QDialog#helpDialog, QDialog#quickTransferDialog, QDialog#cardImportDialog,
QDialog#batchRenameDialog, QDialog#batchResizeDialog, QDialog#faceSetsDialog,
QDialog#batchRetouchDialog, QDialog#inpaintDialog { background: #1f1f1f; }
QLabel#settingsDialogTitle, QLabel#helpDialogTitle, QLabel#quickTransferTitle, QLabel#cardImportTitle,
QLabel#batchRenameTitle, QLabel#faceSetsTitle, QLabel#vornelixTitle, QLabel#vornelixUploadPopupTitle,
QLabel#vornelixUploadStateTitle { color: #f0f0f0; font-size: 16px; font-weight: 600; }
QLabel#settingsSectionTitle, QLabel#cardImportSection, QLabel#batchRetouchSectionLabel,
QLabel#directoryTitle, QLabel#favoritesTitle, QLabel#transferQueueTitle, QLabel#vornelixSection,
QLabel#aiPanelTitle, QLabel#batchRenamePreviewTitle { color: #e6e6e6; font-weight: 600; }
QLabel#settingsHint, QLabel#helpDialogHint, QLabel#quickTransferHint, QLabel#externalEditorHint,
QLabel#batchRenameHint, QLabel#toolbarPopupHint, QLabel#fileNumbersHint, QLabel#vornelixHint,
QLabel#vornelixUploadPopupHint, QLabel#vornelixUploadStateHint, QLabel#cardImportStatus,
QLabel#batchResizeStatus, QLabel#transferQueueDetail, QLabel#transferQueueCaption { color: #9aa0a6; }
QLabel#vornelixError { color: #f08b8b; }
QTabWidget#settingsTabs::pane { border: 1px solid #303030; background: #232323; }
QTabBar#settingsTabs::tab { background: #2b2b2b; color: #b5b5b5; border: 1px solid #303030; }
QTabBar#settingsTabs::tab:selected { background: #232323; color: #f2f2f2; }
QWidget#settingsTabPage, QWidget#behaviorTabPage { background: #232323; }
QFrame#externalEditorCard { background: #262626; border: 1px solid #343434; border-radius: 6px; }
QLabel#externalEditorTitle { color: #e6e6e6; font-weight: 600; }
QLineEdit, QSpinBox, QDoubleSpinBox, QPlainTextEdit, QTextEdit { background: #2b2b2b;
  border: 1px solid #151515; color: #d8d8d8; border-radius: 4px; padding: 3px 6px;
  selection-background-color: #3f6db5; }
QLineEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus, QPlainTextEdit:focus, QTextEdit:focus {
  border-color: #79aaff; }
QLineEdit:read-only { color: #9aa0a6; }
QTableWidget#helpHotkeysTable, QTableView#helpHotkeysTable { background: #252525;
  alternate-background-color: #202020; gridline-color: #303030; border: 1px solid #161616; }
QHeaderView::section { background: #2b2b2b; color: #d6d6d6; border: none; padding: 4px 8px; }
QListWidget#quickTransferDestinations::item, QListWidget#cardImportSources::item { padding: 8px; }
QPushButton#editorBrowseButton, QPushButton#cardImportBrowse, QPushButton#batchResizeBrowse,
QPushButton#batchRetouchBrowse, QPushButton#vornelixUploadPopupBrowse, QPushButton#vornelixRefreshButton,
QPushButton#vornelixLogoutButton, QPushButton#vornelixUploadPopupCancel, QPushButton#fileNumbersReset,
QPushButton#timeRangeReset, QPushButton#faceActionButton {
  background: #2b2b2b; border: 1px solid #4b4b4b; border-radius: 5px; padding: 4px 10px; }
QPushButton#editorBrowseButton:hover, QPushButton#cardImportBrowse:hover,
QPushButton#batchResizeBrowse:hover, QPushButton#batchRetouchBrowse:hover,
QPushButton#vornelixUploadPopupBrowse:hover, QPushButton#vornelixRefreshButton:hover,
QPushButton#vornelixLogoutButton:hover, QPushButton#faceActionButton:hover { background: #3a3a3a; }
QPushButton#vornelixUploadPopupCancel:hover { background: #633536; border-color: #a65c5d; }
QPushButton#cardImportButton, QPushButton#vornelixSendButton, QPushButton#vornelixUploadPopupSend,
QPushButton#batchRetouchOverlayButton { background: #315b80; border: 1px solid #79aaff;
  color: #ffffff; font-weight: 600; }
QPushButton#cardImportButton:hover, QPushButton#vornelixSendButton:hover,
QPushButton#vornelixUploadPopupSend:hover, QPushButton#batchRetouchOverlayButton:hover {
  background: #3d6f9d; }
QPushButton#cardImportButton:disabled, QPushButton#vornelixSendButton:disabled,
QPushButton#vornelixUploadPopupSend:disabled { background: #303030; border: 1px solid #464646;
  color: #777d84; }
QLineEdit#vornelixField, QLineEdit#vornelixUploadPopupField { font-family: "Lato"; min-height: 28px; }
QLineEdit#vornelixField:focus, QLineEdit#vornelixUploadPopupField:focus { border-color: #5689d6; }
QWidget#directoryPanel, QWidget#favoritesPanel, QWidget#vornelixPanel,
QWidget#transferQueuePanel { background: #252525; }
QToolButton#driveButton, QPushButton#driveButton { background: #2b2b2b; border: 1px solid #4b4b4b;
  padding: 0 8px; }
QToolButton#driveButton:hover, QPushButton#driveButton:hover { background: #3a3a3a; }
QToolButton#driveButton:checked, QPushButton#driveButton:checked { background: #315b80;
  border-color: #79aaff; color: #ffffff; }
QToolButton#directoryAction, QToolButton#favoritesAdd, QToolButton#favoritesTrash,
QToolButton#transferQueueAction, QToolButton#transferQueueCancel, QToolButton#transferQueueItemCancel {
  background: transparent; border: 1px solid transparent; border-radius: 4px; }
QToolButton#directoryAction:hover, QToolButton#favoritesAdd:hover, QToolButton#transferQueueAction:hover {
  background: #333333; }
QToolButton#favoritesTrash:hover { background: #633536; border-color: #a65c5d; }
QListWidget#favoritesList { border: none; }
QWidget#transferQueueContainer, QWidget#transferQueueRow, QWidget#transferQueueItem { background: transparent; }
QLabel#transferQueueActive { color: #e6e6e6; }
QProgressBar#transferQueueProgress::chunk { background: #5284bd; }
QWidget#gridZoomControls { background: transparent; }
QToolButton#gridZoomButton { background: transparent; border: none; border-radius: 4px; }
QToolButton#gridZoomButton:hover { background: #333333; }
QLabel#gridRestoreLoaderText, QLabel#faceSearchLoaderText { color: #e6e6e6; background: transparent; }
QLabel#overlayLabel { color: #e6e6e6; background: rgba(24, 24, 24, 0.94);
  border: 1px solid rgba(255, 255, 255, 0.14); border-radius: 10px; padding: 8px 14px; }
QWidget#viewerStatusPanel { background: #1b1b1b; border-top: 1px solid #111111; }
QLabel#viewerStatusText { color: #b5b5b5; }
QProgressBar#viewerStatusProgress::chunk { background: #5284bd; border-radius: 6px; }
QComboBox#viewerSearchBox, QLineEdit#viewerSearchEdit { background: #2b2b2b; }
QToolButton#toolbarAction { background: transparent; border: none; border-radius: 5px; color: #d6d6d6; }
QToolButton#toolbarAction:hover { background: #3a3a3a; }
QToolButton#toolbarAction:checked { background: #315b80; color: #ffffff; }
QMenu#fileNumbersMenu, QMenu#timeRangeMenu, QMenu#faceActionMenu { background: #252525;
  border: 1px solid #3a3a3a; border-radius: 6px; }
QWidget#timeRangePanel { background: #252525; }
QToolButton#fileNumbersBadge, QLabel#fileNumbersBadge { background: #315b80; border: none; color: #ffffff; border-radius: 7px; padding: 0 5px; }
QToolButton#aiFilter, QToolButton#shotFilter { background: #2b2b2b; border: 1px solid #4b4b4b;
  padding: 0 8px; }
QToolButton#aiFilter:checked, QToolButton#shotFilter:checked { background: #315b80;
  border-color: #79aaff; color: #ffffff; }
QFrame#faceFilterChip, QFrame#fullFaceFilterChip { background: #2b2b2b; border: 1px solid #4b4b4b;
  border-radius: 12px; }
QToolButton#faceFilterClear, QToolButton#fullFaceFilterClear { background: transparent; border: none; }
QToolButton#faceFilterClear:hover, QToolButton#fullFaceFilterClear:hover { background: #633536;
  border-radius: 8px; }
QWidget#faceSetRow { background: #252525; border-bottom: 1px solid #303030; }
QListWidget#vornelixShootingList { border: none; background: transparent; }
QFrame#vornelixShootingCard { background: #2a2a2a; border: 1px solid #3a3a3a; border-radius: 6px; }
QLabel#vornelixShootingTitle, QLabel#vornelixProfileName { color: #f0f0f0; font-family: "Lato";
  font-weight: 600; }
QWidget#vornelixProfile { background: transparent; }
QLabel#vornelixViewerLink { color: #8fb8ff; }
QWidget#vornelixUploadPopup { background: #252525; border: 1px solid #3a3a3a; border-radius: 8px; }
QListWidget#batchRenameTokens, QListWidget#batchRenameList { background: #252525; }
QPushButton#batchRenameToken { background: #2b2b2b; border: 1px solid #4b4b4b; border-radius: 4px;
  padding: 2px 8px; }
QPushButton#batchRenameToken:hover { background: #3a3a3a; }
QWidget#batchRetouchPanel, QScrollArea#batchRetouchScroll { background: #232323; border: none; }
QGroupBox#batchRetouchGroup { border: 1px solid #343434; border-radius: 6px; margin-top: 12px;
  padding-top: 6px; }
QSlider#batchRetouchSlider::groove:horizontal, QSlider#timeRangeSlider::groove:horizontal,
QSlider#videoSeek::groove:horizontal { height: 4px; background: #3a3a3a; border-radius: 2px; }
QSlider#batchRetouchSlider::sub-page:horizontal, QSlider#timeRangeSlider::sub-page:horizontal,
QSlider#videoSeek::sub-page:horizontal { background: #5284bd; border-radius: 2px; }
QSlider#batchRetouchSlider::handle:horizontal, QSlider#timeRangeSlider::handle:horizontal,
QSlider#videoSeek::handle:horizontal { width: 12px; margin: -4px 0; background: #d6d6d6;
  border-radius: 6px; }
QWidget#batchRetouchOverlay { background: rgba(24, 24, 24, 0.94); border-radius: 10px; }
QWidget#inpaintToolbarGroup { background: #2a2a2a; border-radius: 6px; }
QToolButton#inpaintToolbarButton { background: #2b2b2b; border: 1px solid #4b4b4b; border-radius: 5px; }
QToolButton#inpaintToolbarButton:checked { background: #315b80; border-color: #79aaff; }
QToolButton#inpaintToolbarPrimaryButton { background: #315b80; border: 1px solid #79aaff;
  border-radius: 5px; }
QLabel#inpaintInformation { color: #9aa0a6; }
QWidget#fullView, QWidget#fullImageView { background: #111111; }
QLabel#fullViewCounter { color: #d6d6d6; background: rgba(24, 24, 24, 0.7); border-radius: 8px;
  padding: 2px 8px; }
QWidget#fullViewMarkIndicator { background: rgba(24, 24, 24, 0.8); }
QWidget#viewerMeta, QWidget#viewerExifPanel { background: #262626; }
QLabel#viewerExif, QLabel#viewerCaptureDate { color: #b5b5b5; }
QLabel#viewerFilename { color: #f0f0f0; font-weight: 600; }
QToolButton#viewerRating { background: transparent; border: none; color: #8c8c8c; }
QToolButton#viewerRating:checked { color: #f5c542; }
QWidget#stripPanel, QWidget#seriesPanel { background: #1b1b1b; }
QListView#photoStrip, QListView#seriesStrip, QListWidget#photoStrip, QListWidget#seriesStrip {
  background: #1b1b1b; border: none; }
QToolButton#stripToggle, QToolButton#seriesNav { background: #2b2b2b; border: 1px solid #4b4b4b; }
QWidget#annotationToolbar, QWidget#videoControls, QWidget#audioPanel { background: rgba(24, 24, 24, 0.9);
  border-radius: 6px; }
QToolButton#annotationTool { background: transparent; border: none; border-radius: 4px; }
QToolButton#annotationTool:checked { background: #315b80; }
QWidget#annotationRecordPopover { background: #252525; border: 1px solid #3a3a3a; border-radius: 8px; }
QLabel#annotationRecordTitle { color: #f0f0f0; font-weight: 600; }
QLabel#annotationRecordHint, QLabel#videoTime { color: #9aa0a6; }
QLabel#annotationRecordTimer { color: #f0f0f0; font-size: 18px; }
QTextEdit#annotationTextEditor, QPlainTextEdit#annotationTextEditor { background: rgba(24, 24, 24, 0.9); }
QToolButton#videoPlay, QToolButton#audioToggle { background: #2b2b2b; border: 1px solid #4b4b4b; }
QToolButton#fullQuickMark, QToolButton#fullAutoAdvance { background: #2b2b2b; border: 1px solid #4b4b4b;
  border-radius: 4px; }
QToolButton#fullAutoAdvance:checked { background: #315b80; border-color: #79aaff; }
QWidget#quickMarkMenuItem { background: transparent; }
QLabel#quickMarkMenuValue { color: #9aa0a6; }
)";


// Check boxes and radio buttons of the dialogs. The checked box is a filled square because the
// settings check box paints its own white tick on it; names used on either a check box or a
// radio button are matched as QWidget.
const char* const CONTROL_RULES = R"(
QCheckBox { spacing: 8px; background: transparent; }
QCheckBox::indicator { width: 16px; height: 16px; border: 1px solid #565656; border-radius: 3px;
  background: #2b2b2b; }
QCheckBox::indicator:hover { border-color: #79aaff; }
QCheckBox::indicator:checked { background: #315b80; border-color: #79aaff; }
QCheckBox::indicator:disabled { background: #303030; border-color: #464646; }
QRadioButton { spacing: 8px; background: transparent; }
QRadioButton::indicator { width: 14px; height: 14px; border: 1px solid #565656; border-radius: 7px;
  background: #2b2b2b; }
QRadioButton::indicator:hover { border-color: #79aaff; }
QRadioButton::indicator:checked { border-color: #79aaff; background: qradialgradient(cx:0.5, cy:0.5,
  radius:0.5, fx:0.5, fy:0.5, stop:0 #ffffff, stop:0.3 #ffffff, stop:0.42 #315b80, stop:1 #315b80); }
QWidget#editorChoice, QWidget#cardImportFolderMode, QWidget#cardImportDateMode,
QWidget#cardImportNameMode, QWidget#cardImportSourceOption, QWidget#batchResizeOption,
QWidget#vornelixUploadPopupCheck { color: #d8d8d8; background: transparent; }
QWidget#editorChoice:disabled, QWidget#cardImportFolderMode:disabled, QWidget#cardImportDateMode:disabled,
QWidget#cardImportNameMode:disabled, QWidget#cardImportSourceOption:disabled,
QWidget#batchResizeOption:disabled, QWidget#vornelixUploadPopupCheck:disabled { color: #777d84; }
QWidget#customEditorControls, QWidget#cardImportDestination, QWidget#batchResizeOptions,
QWidget#batchRenameConstructor, QWidget#batchRenamePreview, QWidget#batchRetouchStages,
QWidget#toolbarActionsGroup, QWidget#aiPanelGroup { background: transparent; }
QLineEdit#editorExecutable, QLineEdit#cardImportPath, QLineEdit#batchResizeOutput,
QLineEdit#batchRetouchOutput { background: #252525; color: #c9c9c9; }
QLineEdit#cardImportShootName { font-size: 14px; }
QLabel#batchRenameLabel, QLabel#batchResizeSettingLabel, QLabel#batchRetouchSliderLabel,
QLabel#timeRangeLabel { color: #b5b5b5; background: transparent; }
QLabel#batchRetouchSliderValue { color: #e6e6e6; background: transparent; min-width: 36px; }
QSpinBox#batchRenameSpin, QSpinBox#batchResizeSpin, QDoubleSpinBox#batchResizeSpin { min-height: 24px; }
QComboBox#inpaintCropRatio { min-height: 28px; }
QLabel#faceSetAvatar { background: #2b2b2b; border: 1px solid #4b4b4b; border-radius: 4px; }
QToolButton#timeRangeOpen, QToolButton#fileNumbersOpen { background: #2b2b2b; border: 1px solid #151515;
  border-radius: 4px; }
QToolButton#timeRangeOpen:hover, QToolButton#fileNumbersOpen:hover { background: #333333; }
QToolButton#timeRangeOpen:checked { background: #315b80; border-color: #79aaff; }
QLabel#quickMarkMenuCheck { color: #79aaff; background: transparent; min-width: 16px; }
QTreeView#directoryTree, QTreeWidget#directoryTree { background: #252525; border: none; }
QDialog#errorLogDialog { background: #1f1f1f; }
QPlainTextEdit#errorLogContent { background: #252525; color: #d8d8d8; border: 1px solid #161616;
  font-family: Consolas, monospace; }
QWidget#codeReplacementsEditor { background: #232323; }
QListWidget#settingsList { min-height: 120px; }
QTableWidget#hotkeysTable, QTableView#hotkeysTable { background: #252525;
  alternate-background-color: #202020; gridline-color: #303030; border: 1px solid #161616; }
QComboBox#settingsLanguageCombo { min-width: 220px; }
)";

} // namespace

// Joins the rule blocks into one text on the first call and returns the same string afterwards, so
// the reference stays valid until exit and repeated calls cost nothing. The text holds no
// translated words and does not depend on the interface language. Qt parses the joined text as a
// whole: an unbalanced brace in one block can make it reject the complete sheet, not just that
// block. A new block takes effect only when it is added to the sum here.
const QString& application_style_sheet()
{
    // The order of the sum is part of the styling, because between rules of equal weight the later
    // one wins. BASE_RULES must come first: its QWidget rule weighs as much as the QLineEdit and
    // QCheckBox rules of later blocks, and placed after them it would turn input fields from
    // #2b2b2b back to #1f1f1f. GEOMETRY_RULES comes last although it is defined before AREA_RULES
    // and CONTROL_RULES, so it wins ties against both. Each block begins and ends with a line
    // break, so no separator is needed between them.
    static const QString sheet = QString::fromUtf8(BASE_RULES) + QString::fromUtf8(WINDOW_FRAME_RULES)
        + QString::fromUtf8(BUTTON_RULES) + QString::fromUtf8(AREA_RULES) + QString::fromUtf8(CONTROL_RULES)
        + QString::fromUtf8(GEOMETRY_RULES);
    return sheet;
}

} // namespace tsm
