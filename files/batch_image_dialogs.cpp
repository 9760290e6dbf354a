/*
 * Builds two modal option windows and guards them while a caller runs the batch. The base
 * constructor makes the status line and progress bar, and each derived constructor lays out its
 * inputs, places those two and finishes with add_buttons. A click on the scope buttons reaches the
 * virtual start, which stores the options and emits startRequested. The caller then moves the
 * window through set_waiting, set_running, update_progress and set_finished. While running_ is
 * set, attempts to close become a stop question, and the window stays open until the caller
 * reports the end.
 */
#include "files/batch_image_dialogs.h"

#include "shell/i18n.h"
#include "shell/runtime_paths.h"
#include "shell/ui/theme.h"
#include "shell/ui/widgets.h"

#include <QCloseEvent>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

namespace tsm {

namespace {

QLabel* labelled(const QString& text, const QString& name, QWidget* parent)
{
    // The object name is what style sheets match on, so several labels may share one.
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    return label;
}

QSpinBox* spin(int minimum, int maximum, int value, const QString& suffix, QWidget* parent)
{
    auto* box = new QSpinBox(parent);
    box->setObjectName("batchResizeSpin");
    // The range must come before the value: a new spin box spans 0 to 99, and setValue clamps, so
    // 1920 set first would become 99. The same clamping brings an out-of-range saved value back to
    // the nearest limit.
    box->setRange(minimum, maximum);
    box->setSuffix(suffix);
    box->setValue(value);
    return box;
}

SettingsCheckBox* option_box(const QString& text, bool checked, QWidget* parent)
{
    auto* box = new SettingsCheckBox(text, parent);
    box->setObjectName("batchResizeOption");
    box->setChecked(checked);
    return box;
}

QFrame* options_frame(QWidget* parent)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName("batchResizeOptions");
    // Callers cast the frame's layout back to QVBoxLayout, so the layout type must not change here
    // alone.
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(2, 3, 2, 3);
    return frame;
}

// Title and hint at the top of both windows.
void add_heading(QVBoxLayout* layout, const QString& title, const QString& hint, QWidget* parent)
{
    layout->addWidget(labelled(title, "batchRenameTitle", parent));
    QLabel* hint_label = labelled(hint, "batchRenameHint", parent);
    hint_label->setWordWrap(true);
    layout->addWidget(hint_label);
}

} // namespace

// ---- shared ----

BatchImageDialog::BatchImageDialog(QSettings& settings, QString title, QString stop_question, QString progress_text,
                                   QWidget* parent)
    : QDialog(parent)
    , settings_(settings)
    , title_(std::move(title))
    , stop_question_(std::move(stop_question))
    , progress_text_(std::move(progress_text))
{
    setWindowTitle(title_);
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 20, 22, 18);
    layout->setSpacing(12);
    // The status line and the bar get a parent here but no place in the layout. Each derived
    // constructor adds them below its own inputs.
    status = new QLabel(this);
    status->setObjectName("batchResizeStatus");
    progress = new BatchProgressBar(this);
    connect(progress, &BatchProgressBar::pauseToggled, this, &BatchImageDialog::pauseToggled);
    // Pausing is passed on directly, while a stop request goes through the question first.
    connect(progress, &BatchProgressBar::stopRequested, this, &BatchImageDialog::ask_stop);
}

// Called at the end of the derived constructors, which puts the row at the bottom. Until then
// scope and cancel_button are null, and set_waiting, set_running and set_finished dereference
// them.
void BatchImageDialog::add_buttons(const QString& verb, int total, int selected)
{
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    cancel_button = new QPushButton(gettext("Отмена").toUpper(), this);
    cancel_button->setObjectName("batchResizeSecondaryButton");
    connect(cancel_button, &QPushButton::clicked, this, &BatchImageDialog::reject);
    row->addWidget(cancel_button);
    scope = new ScopeButtons(verb, total, selected, "batchResize", QStringLiteral("play"), false, this);
    // The virtual start is looked up at the click, when the derived dialog is complete, so the
    // call lands in its override.
    connect(scope, &ScopeButtons::startRequested, this, [this](bool selected_only) { start(selected_only); });
    row->addWidget(scope);
    static_cast<QVBoxLayout*>(layout())->addLayout(row);
}

// Leaves running_ alone, so closing the window during the wait needs no stop question. The cancel
// button stays usable as well.
void BatchImageDialog::set_waiting(bool waiting)
{
    set_inputs_enabled(!waiting);
    scope->setEnabled(!waiting);
}

void BatchImageDialog::set_running(int total)
{
    // Set before the inputs are disabled, because refresh_strengths, reached through
    // set_inputs_enabled, reads it.
    running_ = true;
    set_inputs_enabled(false);
    scope->setEnabled(false);
    cancel_button->setEnabled(false);
    // A total of 0 is raised to 1, so the bar is not started with an empty total.
    progress->start(std::max(1, total), gettext("Подготовка…"));
}

void BatchImageDialog::update_progress(int value, int total)
{
    // replace edits the string in place, so each call works on a copy and the template keeps its
    // placeholders. With 3 of 10 done, "{done}/{total}" becomes "3/10".
    progress->set_progress(value, total,
                           QString(progress_text_)
                               .replace("{done}", QString::number(value))
                               .replace("{total}", QString::number(total)));
}

// Only the cancel button comes back, now as a close button. The inputs and scope buttons stay as
// set_running left them, so a finished window does not offer another start. With running_ cleared,
// reject closes the window again.
void BatchImageDialog::set_finished(const QString& summary)
{
    running_ = false;
    progress->finish();
    status->setText(summary);
    cancel_button->setText(gettext("Закрыть"));
    cancel_button->setEnabled(true);
}

// The Escape key arrives here as well as the cancel button. During a run the window stays open,
// whatever the answer to the question.
void BatchImageDialog::reject()
{
    if (running_) {
        ask_stop();
        return;
    }
    QDialog::reject();
}

void BatchImageDialog::closeEvent(QCloseEvent* event)
{
    if (running_) {
        // Ignoring the event keeps the window open, and returning before the base handler keeps
        // the question from being asked twice through reject.
        event->ignore();
        ask_stop();
        return;
    }
    QDialog::closeEvent(event);
}

// A confirmed stop marks the bar and emits the signal, but running_ stays set. The window can
// close once the caller has wound the run down and called set_finished.
void BatchImageDialog::ask_stop()
{
    if (!ask_stop_running_operation(this, title_, stop_question_))
        return;
    progress->set_stopping();
    emit stopRequested();
}

// ---- resize ----

BatchResizeDialog::BatchResizeDialog(const QString& source_dir, QSettings& settings, int total, int selected,
                                     QWidget* parent)
    : BatchImageDialog(settings, gettext("Групповой резайс"), gettext("Экспорт ещё выполняется. Остановить его?"),
                       gettext("Экспорт: {done}/{total}"), parent)
{
    setObjectName("batchResizeDialog");
    resize(570, 370);
    // The local variable hides the member function of the same name, hence the explicit this. The
    // cast relies on the base constructor having installed a QVBoxLayout.
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    add_heading(layout, gettext("Групповой резайс"),
                gettext("Экспортирует текущий отсортированный список в JPEG. RAW-файлы используют встроенное превью, "
                        "если оно есть."),
                this);

    auto* folder_row = new QHBoxLayout;
    folder_row->addWidget(labelled(gettext("Папка экспорта"), "batchResizeFieldLabel", this));
    // For /photos/trip this suggests /photos/trip/resized. The folder is not created here.
    output = new QLineEdit(QDir(source_dir).filePath("resized"), this);
    output->setObjectName("batchResizeOutput");
    folder_row->addWidget(output, 1);
    browse = new QToolButton(this);
    browse->setObjectName("batchResizeBrowse");
    browse->setIcon(fomantic_icon("folder", 15));
    browse->setToolTip(gettext("Выбрать папку"));
    connect(browse, &QToolButton::clicked, this, &BatchResizeDialog::choose_folder);
    folder_row->addWidget(browse);
    layout->addLayout(folder_row);

    auto* size_row = new QHBoxLayout;
    size_row->addWidget(labelled(gettext("Большая сторона"), "batchResizeFieldLabel", this));
    // The settings keys read in this constructor must match the option names in start, which
    // writes them back under the same prefix. A stored 30 would show as 64, the lower limit.
    max_side = spin(64, 20000, settings.value("batch_resize/max_side", 1920).toInt(), " px", this);
    size_row->addWidget(max_side);
    size_row->addStretch(1);
    layout->addLayout(size_row);

    QFrame* frame = options_frame(this);
    auto* options = static_cast<QVBoxLayout*>(frame->layout());
    sharpen = option_box(gettext("Шарп"), settings.value("batch_resize/sharpen", false).toBool(), frame);
    options->addWidget(sharpen);
    auto* sharpen_row = new QHBoxLayout;
    sharpen_row->setContentsMargins(24, 0, 0, 0);
    sharpen_row->addWidget(labelled(gettext("Сила"), "batchResizeSettingLabel", frame));
    sharpen_amount = spin(0, 500, settings.value("batch_resize/sharpen_amount", 125).toInt(), " %", frame);
    sharpen_row->addWidget(sharpen_amount);
    sharpen_row->addStretch(1);
    options->addLayout(sharpen_row);

    unsharp = option_box("Unsharp Mask", settings.value("batch_resize/unsharp", true).toBool(), frame);
    options->addWidget(unsharp);
    auto* unsharp_row = new QHBoxLayout;
    unsharp_row->setContentsMargins(24, 0, 0, 0);
    unsharp_row->addWidget(labelled(gettext("Радиус"), "batchResizeSettingLabel", frame));
    unsharp_radius = new QDoubleSpinBox(frame);
    unsharp_radius->setObjectName("batchResizeSpin");
    unsharp_radius->setRange(0.1, 10.0);
    unsharp_radius->setSingleStep(0.1);
    // The box rounds to two decimals, so a stored radius of 0.347 is shown and passed on as 0.35.
    unsharp_radius->setDecimals(2);
    unsharp_radius->setValue(settings.value("batch_resize/unsharp_radius", 0.3).toDouble());
    unsharp_row->addWidget(unsharp_radius);
    unsharp_row->addWidget(labelled(gettext("Сила"), "batchResizeSettingLabel", frame));
    unsharp_amount = spin(1, 500, settings.value("batch_resize/unsharp_amount", 220).toInt(), " %", frame);
    unsharp_row->addWidget(unsharp_amount);
    unsharp_row->addWidget(labelled(gettext("Порог"), "batchResizeSettingLabel", frame));
    unsharp_threshold = spin(0, 255, settings.value("batch_resize/unsharp_threshold", 4).toInt(), QString(), frame);
    unsharp_row->addWidget(unsharp_threshold);
    unsharp_row->addStretch(1);
    options->addLayout(unsharp_row);

    keep_exif = option_box(gettext("Сохранить EXIF"), settings.value("batch_resize/keep_exif", true).toBool(), frame);
    options->addWidget(keep_exif);
    layout->addWidget(frame);
    connect(sharpen, &QCheckBox::toggled, this, &BatchResizeDialog::refresh_strengths);
    connect(unsharp, &QCheckBox::toggled, this, &BatchResizeDialog::refresh_strengths);
    // The check boxes got their saved state before the signals were connected, so the strength
    // fields need this one explicit update. All the fields it reads exist by now.
    refresh_strengths();

    layout->addStretch(1);
    layout->addWidget(status);
    layout->addWidget(progress);
    add_buttons(gettext("Экспортировать"), total, selected);
}

void BatchResizeDialog::refresh_strengths()
{
    // The output field stands for the whole set of inputs. This covers the wait before a run, when
    // running() is still false but the inputs are already held.
    const bool inputs = !running() && output->isEnabled();
    sharpen_amount->setEnabled(inputs && sharpen->isChecked());
    // The list type is spelled out because the fields are of different widget classes and a bare
    // braced list would not deduce a common pointer type.
    for (QWidget* field : std::initializer_list<QWidget*> { unsharp_radius, unsharp_amount, unsharp_threshold })
        field->setEnabled(inputs && unsharp->isChecked());
}

void BatchResizeDialog::set_inputs_enabled(bool enabled)
{
    for (QWidget* input : std::initializer_list<QWidget*> { output, max_side, sharpen, unsharp, keep_exif })
        input->setEnabled(enabled);
    // Must follow the loop, since refresh_strengths reads the enabled state of the output field
    // and the check boxes decide which strengths open again.
    refresh_strengths();
    if (!enabled) {
        for (QWidget* field : std::initializer_list<QWidget*> { sharpen_amount, unsharp_radius, unsharp_amount,
                                                                unsharp_threshold })
            field->setEnabled(false);
    }
}

void BatchResizeDialog::choose_folder()
{
    const QString chosen = QFileDialog::getExistingDirectory(this, gettext("Папка для экспорта"), output->text());
    // A cancelled folder dialog returns an empty string, and the typed path is then kept.
    if (!chosen.isEmpty())
        output->setText(chosen);
}

void BatchResizeDialog::start(bool selected_only)
{
    // A path of nothing but spaces counts as missing. In that case the status line says so, and
    // nothing is stored or emitted.
    const QString folder = output->text().trimmed();
    if (folder.isEmpty()) {
        status->setText(gettext("Укажите папку для экспорта."));
        return;
    }
    QVariantMap options {
        { "max_side", max_side->value() },
        { "sharpen", sharpen->isChecked() },
        { "sharpen_amount", sharpen_amount->value() },
        { "unsharp", unsharp->isChecked() },
        { "unsharp_radius", unsharp_radius->value() },
        { "unsharp_amount", unsharp_amount->value() },
        { "unsharp_threshold", unsharp_threshold->value() },
        { "keep_exif", keep_exif->isChecked() },
    };
    // Each key serves both as option name and as settings key, so an option added to the map above
    // is remembered without further code here, though the constructor must still read it.
    for (auto it = options.cbegin(); it != options.cend(); ++it)
        settings_.setValue("batch_resize/" + it.key(), it.value());
    // Added after the loop on purpose of order: the folder and the selection belong to this run
    // and must not reach the settings.
    options.insert("output_dir", expand_user(folder));
    options.insert("selected_only", selected_only);
    // The dialog does not mark itself as running. That waits for the receiver to call set_running.
    emit startRequested(options);
}

// ---- shrink ----

ShrinkJpegDialog::ShrinkJpegDialog(const QString& source_dir, int count, QSettings& settings, int selected,
                                   QWidget* parent)
    : BatchImageDialog(settings, gettext("Уменьшить JPG"), gettext("Пересжатие ещё выполняется. Остановить его?"),
                       gettext("Сжатие: {done}/{total}"), parent)
{
    setObjectName("shrinkJpegDialog");
    resize(520, 300);
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    add_heading(layout, gettext("Уменьшить JPG"),
                gettext("Пересохранит JPG-файлы папки «{name}» с выбранным качеством, поверх исходников без "
                        "подтверждения. В папке {count} шт., выделено {selected} шт.")
                    .replace("{name}", QFileInfo(source_dir).fileName())
                    .replace("{count}", QString::number(count))
                    .replace("{selected}", QString::number(selected)),
                this);

    auto* quality_row = new QHBoxLayout;
    quality_row->addWidget(labelled(gettext("Качество"), "batchResizeFieldLabel", this));
    // The percent sign is just a suffix, and value() still returns a plain number from 1 to 100.
    quality = spin(1, 100, settings.value("shrink_jpeg/quality", 85).toInt(), " %", this);
    quality_row->addWidget(quality);
    quality_row->addStretch(1);
    layout->addLayout(quality_row);

    QFrame* frame = options_frame(this);
    keep_exif = option_box(gettext("Сохранить EXIF"), settings.value("shrink_jpeg/keep_exif", true).toBool(), frame);
    frame->layout()->addWidget(keep_exif);
    layout->addWidget(frame);

    layout->addStretch(1);
    // A summary can quote a whole error line, which wraps here instead of stretching the window.
    status->setWordWrap(true);
    layout->addWidget(status);
    layout->addWidget(progress);
    add_buttons(gettext("Уменьшить"), count, selected);
}

void ShrinkJpegDialog::set_inputs_enabled(bool enabled)
{
    quality->setEnabled(enabled);
    keep_exif->setEnabled(enabled);
}

// There is nothing to validate, since the spin box keeps the quality in range, so each call emits
// startRequested. The options are stored first and stay remembered even if the run is stopped
// later.
void ShrinkJpegDialog::start(bool selected_only)
{
    settings_.setValue("shrink_jpeg/quality", quality->value());
    settings_.setValue("shrink_jpeg/keep_exif", keep_exif->isChecked());
    emit startRequested(
        { { "quality", quality->value() }, { "keep_exif", keep_exif->isChecked() }, { "selected_only", selected_only } });
}

} // namespace tsm
