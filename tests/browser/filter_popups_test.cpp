/*
 * Drives the two filter pop-ups through their own widgets and checks the view state they write to.
 * The time range pop-up turns slider positions into bounds in epoch seconds; the file numbers
 * pop-up keeps its text in both the state and the settings. Both emit changed when the filter is
 * altered by the user, not when the menu opens, and the counts in these tests hold them to that.
 */
#include "browser/file_numbers_popup.h"
#include "browser/time_range_popup.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace tsm;

class TimeRangePopupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The window is the parent of the button and the pop-up and deletes them, so the fixture
        // keeps bare pointers.
        opener = new QToolButton(&window);
        opener->setCheckable(true);
        popup = new TimeRangePopup(state, opener, &window);
        window.show();
    }
    void TearDown() override { popup->menu->close(); }

    const qint64 start = QDateTime(QDate(2024, 5, 3), QTime(9, 5), Qt::LocalTime).toSecsSinceEpoch();
    QWidget window;
    ViewState state;
    QToolButton* opener = nullptr;
    TimeRangePopup* popup = nullptr;
};

TEST_F(TimeRangePopupTest, SlidersSpanTheFolderAndSetTheBounds)
{
    QSignalSpy changed(popup, &TimeRangePopup::changed);
    popup->show_menu({start + 100, start + 3000});
    EXPECT_TRUE(popup->menu->isVisible());
    EXPECT_EQ(changed.count(), 0) << "opening emits nothing";
    // A slider counts seconds from the first capture time rounded down to whole ten minutes. A
    // first photo at 09:06:40 starts the scale at 09:00 where local time is whole hours from UTC.
    const qint64 minimum = start + 100 - (start + 100) % 600;
    EXPECT_EQ(popup->from_slider->value(), 0);
    EXPECT_EQ(popup->to_slider->maximum(), popup->to_slider->value());
    EXPECT_FALSE(opener->isChecked());
    EXPECT_FALSE(popup->reset_button->isEnabled());

    popup->from_slider->setValue(1200);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(state.time_from, minimum + 1200);
    // The upper slider still stands at its end, which means no bound rather than a bound at the
    // last photo.
    EXPECT_FALSE(state.time_to);
    EXPECT_TRUE(opener->isChecked());
    EXPECT_TRUE(popup->reset_button->isEnabled());
    const auto labels = time_range_labels(minimum + 1200, minimum + popup->to_slider->value());
    EXPECT_EQ(popup->from_label->text(), labels.first);
    EXPECT_EQ(popup->to_label->text(), labels.second);

    // Pulling the upper slider below the lower one takes the lower one along.
    popup->to_slider->setValue(600);
    EXPECT_EQ(popup->from_slider->value(), 600);
    EXPECT_EQ(state.time_to, minimum + 600);
    EXPECT_EQ(state.time_from, minimum + 600);

    popup->clear();
    EXPECT_FALSE(state.time_from);
    EXPECT_FALSE(state.time_to);
    EXPECT_EQ(popup->from_slider->value(), 0);
    EXPECT_EQ(popup->to_slider->value(), popup->to_slider->maximum());
    EXPECT_FALSE(opener->isChecked());
    // The lower slider, the upper slider and the reset give one signal each, though the second
    // also moved the lower slider.
    EXPECT_EQ(changed.count(), 3);
}

TEST_F(TimeRangePopupTest, WithoutCaptureTimesNothingOpens)
{
    QSignalSpy changed(popup, &TimeRangePopup::changed);
    // A click would have checked the button already, so opening without times has to uncheck it
    // again.
    opener->setChecked(true);
    popup->show_menu({});
    EXPECT_FALSE(popup->menu->isVisible());
    EXPECT_FALSE(opener->isChecked());
    popup->clear();
    EXPECT_EQ(changed.count(), 0) << "reset only after the pop-up has been opened";
}

TEST_F(TimeRangePopupTest, KeptBoundsAreClampedIntoANewFolder)
{
    // The lower bound lies before the folder's first photo, so its slider stops at 0; the upper
    // one lies inside the range and keeps its place.
    state.time_from = start - 100000;
    state.time_to = start + 1200;
    popup->show_menu({start, start + 6000});
    EXPECT_EQ(popup->from_slider->value(), 0);
    // With start at 09:05 and the scale at 09:00, this is 1200 + 300 = 1500.
    EXPECT_EQ(popup->to_slider->value(), int(start + 1200 - (start - start % 600)));
    EXPECT_TRUE(opener->isChecked());
}

TEST(FileNumbersPopup, ApplyStoresTheListAndClearRemovesIt)
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath("settings.ini"), QSettings::IniFormat);
    // The padding shows that a stored text is trimmed when it is read.
    settings.setValue(FILE_NUMBERS_FILTER_KEY, " 12 ");
    QWidget window;
    auto* search = new QLineEdit(&window);
    ViewState state;
    FileNumbersPopup popup(state, settings, search, &window);
    window.show();
    EXPECT_EQ(state.file_numbers_text, "12") << "read from the setting";
    EXPECT_FALSE(popup.badge->isHidden());
    QSignalSpy changed(&popup, &FileNumbersPopup::changed);

    popup.show_menu();
    EXPECT_TRUE(popup.menu->isVisible());
    EXPECT_EQ(popup.edit->toPlainText(), "12");
    popup.edit->setPlainText("  IMG_0239.jpg, 0240 \n");
    popup.apply_button->click();
    EXPECT_FALSE(popup.menu->isVisible());
    // Just the ends are trimmed; the file name and the comma stay as typed.
    EXPECT_EQ(state.file_numbers_text, "IMG_0239.jpg, 0240");
    EXPECT_EQ(settings.value(FILE_NUMBERS_FILTER_KEY).toString(), "IMG_0239.jpg, 0240");
    // The badge goes by the numbers, so IMG_0239.jpg and 0240 count like 239 and 240.
    EXPECT_EQ(popup.badge->text(), file_numbers_badge_text("239 240"));
    EXPECT_EQ(changed.count(), 1);

    popup.reset_button->click();
    EXPECT_TRUE(state.file_numbers_text.isEmpty());
    EXPECT_TRUE(popup.edit->toPlainText().isEmpty());
    // Reset removes the key instead of storing an empty text.
    EXPECT_FALSE(settings.contains(FILE_NUMBERS_FILTER_KEY));
    EXPECT_TRUE(popup.badge->isHidden());
    EXPECT_TRUE(popup.reset_button->isHidden());
    EXPECT_EQ(changed.count(), 2);
}
