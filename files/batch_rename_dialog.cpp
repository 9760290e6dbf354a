/*
 * Turns a name template into a checked rename plan and lets the user edit the template while old
 * and new names stand side by side. Each refresh runs the whole scope through the naming function,
 * then looks for clashes among the new names and with other entries of the folder; a single
 * message leaves the plan empty. Edits reach the refresh through a restarting timer, while the
 * folder listing and a change of scope refresh at once. Once the owner calls set_renaming,
 * renaming_ holds back scheduled refreshes and closing until rename_failed or accept clears it.
 */
#include "files/batch_rename_dialog.h"

#include "imaging/cache.h"
#include "shell/disk_probe.h"
#include "shell/i18n.h"
#include "shell/runtime_paths.h"
#include "shell/ui/theme.h"
#include "shell/ui/widgets.h"
#include "viewer/comment_editors.h"

#include <QCloseEvent>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>
#include <QSpinBox>
#include <QSplitter>
#include <QStyle>
#include <QTime>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace tsm {

namespace {

const char* const TITLE = "Групповое переименование";
// Fills the row of a photo whose name could not be built, so that new_names keeps one entry per
// photo and the two lists stay aligned.
const QString PLACEHOLDER = QStringLiteral("—");
constexpr int PREVIEW_BOX_WIDTH = 420;

struct CaptureTime {
    QDate date;
    QTime time;
};

// The fields as recorded; an offset is read past, never applied.
std::optional<CaptureTime> capture_time(const QVariantMap& detail)
{
    // Seconds, their fraction and the zone are optional, but the pattern is anchored at both ends,
    // so other trailing text makes the value count as missing. "2024-05-01 12:30:45.12+03:00"
    // gives 12:30:45 on that day.
    static const QRegularExpression iso(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?(?:Z|[+-]\d{2}(?::?\d{2})?)?$)"));
    const QRegularExpressionMatch match = iso.match(detail.value(QStringLiteral("original_datetime")).toString().trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    // An absent seconds group is captured as an empty string, and toInt turns that into 0:
    // "2024-05-01T12:30" becomes 12:30:00.
    CaptureTime result { QDate(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt()),
                         QTime(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt()) };
    // The pattern checks digits, not ranges, so a month 13 or an hour 25 gets this far and is
    // dropped here.
    if (!result.date.isValid() || !result.time.isValid())
        return std::nullopt;
    return result;
}

QString two(int value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// Upper-casing first makes the test ignore case, as Windows does for its device names: "nul" and
// "Com1" match, while "COM10" does not because the pattern is anchored.
bool is_reserved_stem(const QString& stem)
{
    static const QRegularExpression reserved(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$"));
    return reserved.match(stem.toUpper()).hasMatch();
}

// Makes rendered text usable as the part before the suffix; the result may be empty, which the
// caller has to check. " a:b. " becomes " a_b. ", is trimmed to "a_b." and ends as "a_b".
QString cleaned_stem(QString text)
{
    // Replacement comes before trimming, so a tab at the edge turns into an underscore and stays,
    // whereas a plain space there is removed. Both slashes are in the set, so template text cannot
    // add a folder to the name.
    for (QChar& c : text)
        if (c.unicode() < 0x20 || QStringLiteral("<>:/\\|?*\"").contains(c))
            c = QLatin1Char('_');
    text = text.trimmed();
    while (!text.isEmpty() && (text.endsWith(QLatin1Char('.')) || text.back().isSpace()))
        text.chop(1);
    return text;
}

QSet<QString> name_keys(const QSet<QString>& names)
{
    QSet<QString> keys;
    for (const QString& name : names)
        keys.insert(filesystem_name_key(name));
    return keys;
}

QToolButton* token_button(const QString& text, const QString& icon, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName("batchRenameToken");
    button->setText(text);
    button->setIcon(fomantic_icon(icon, 13, QStringLiteral("#d6dce4")));
    button->setIconSize(QSize(13, 13));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    return button;
}

QLabel* icon_label(const QString& icon, int size, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setPixmap(fomantic_icon(icon, size, QStringLiteral("#a8b0bd")).pixmap(size, size));
    return label;
}

} // namespace

// Copies the template piece by piece, replacing known tokens, then cleans the result and adds the
// suffix of the old name. One of the two returned fields is filled. With start 1, position 2 and
// "IMG_{counter:04}", "a.jpg" becomes "IMG_0003.jpg".
RenameName build_rename_name(const QString& name_template, qint64 counter_start, int position,
                             const QString& file_name, const QVariantMap& detail)
{
    // The inner text may hold no brace, so in "{{day}}" the inner "{day}" is the token and the
    // outer braces stay as text.
    static const QRegularExpression token(QStringLiteral(R"(\{([^{}]*)\})"));
    static const QRegularExpression counter_width(QStringLiteral(R"(^counter:(\d+)$)"));
    static const QStringList time_tokens { "year", "month", "day", "hour", "minute", "second", "date", "time", "datetime" };
    const std::optional<CaptureTime> taken = capture_time(detail);
    QString rendered;
    qsizetype copied = 0;
    for (auto it = token.globalMatch(name_template); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        rendered += name_template.mid(copied, match.capturedStart() - copied);
        copied = match.capturedEnd();
        const QString name = match.captured(1);
        const qint64 counter = counter_start + position;
        if (name == QLatin1String("counter")) {
            rendered += QString::number(counter);
            continue;
        }
        if (const QRegularExpressionMatch width = counter_width.match(name); width.hasMatch()) {
            // A width past any real counter is capped rather than allocated.
            const int digits = int(std::min<qint64>(width.captured(1).right(3).toLongLong(), 255));
            // The width is a minimum: 7 with "{counter:04}" gives "0007", and 12345 stays "12345".
            rendered += QStringLiteral("%1").arg(counter, digits, 10, QLatin1Char('0'));
            continue;
        }
        // An unknown token is kept with its braces, so "{foo}" shows up in the preview as typed
        // instead of vanishing.
        if (!time_tokens.contains(name)) {
            rendered += match.captured(0);
            continue;
        }
        // Reached by time tokens alone, so a photo without a capture time can still be named by a
        // template of plain text and counters.
        if (!taken)
            return { {}, gettext("У файла «{name}» нет даты и времени съёмки в EXIF.").replace("{name}", file_name) };
        const QString date = QStringLiteral("%1-%2-%3").arg(taken->date.year(), 4, 10, QLatin1Char('0'))
                                 .arg(two(taken->date.month()), two(taken->date.day()));
        // Hyphens separate the clock parts, since cleaned_stem would turn a colon into an
        // underscore.
        const QString time = QStringLiteral("%1-%2-%3").arg(two(taken->time.hour()), two(taken->time.minute()),
                                                            two(taken->time.second()));
        if (name == QLatin1String("year"))
            rendered += QStringLiteral("%1").arg(taken->date.year(), 4, 10, QLatin1Char('0'));
        else if (name == QLatin1String("month"))
            rendered += two(taken->date.month());
        else if (name == QLatin1String("day"))
            rendered += two(taken->date.day());
        else if (name == QLatin1String("hour"))
            rendered += two(taken->time.hour());
        else if (name == QLatin1String("minute"))
            rendered += two(taken->time.minute());
        else if (name == QLatin1String("second"))
            rendered += two(taken->time.second());
        else if (name == QLatin1String("date"))
            rendered += date;
        else if (name == QLatin1String("time"))
            rendered += time;
        else
            rendered += date + QLatin1Char('_') + time;
    }
    rendered += name_template.mid(copied);

    // Cleaning runs before the suffix is joined, so a trailing dot goes away here: "IMG." with
    // ".jpg" gives "IMG.jpg", not "IMG..jpg".
    const QString stem = cleaned_stem(rendered);
    const QString suffix = split_suffix(file_name).second;
    const QString name = stem + suffix;
    // An empty stem would leave the suffix alone (".jpg"), a leading dot a hidden file: both
    // would take the photo out of every listing.
    if (stem.isEmpty() || stem.startsWith(QLatin1Char('.')) || name == QLatin1String(".")
        || name == QLatin1String("..") || name.endsWith(QLatin1Char('.')) || name.back().isSpace())
        return { {}, gettext("Шаблон не создаёт корректное имя файла.") };
    // The device-name test looks at the part before the last dot, so "con.jpg" is refused because
    // of "con"; a name without a dot is tested whole.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (is_reserved_stem(dot > 0 ? name.left(dot) : name))
        return { {}, gettext("Шаблон создаёт зарезервированное имя Windows.") };
    return { name, {} };
}

RenamePreview build_rename_preview(const QStringList& photos, const QHash<QString, QVariantMap>& details,
                                   const QString& name_template, qint64 counter_start,
                                   const QSet<QString>& folder_names)
{
    RenamePreview preview;
    RenamePlan plan;
    // Runs parallel to photos, with nullopt for a photo without a name, which keeps the
    // placeholder out of the clash tests below.
    QList<std::optional<QString>> valid;
    for (int position = 0; position < photos.size(); ++position) {
        const QString file_name = QFileInfo(photos[position]).fileName();
        const RenameName built
            = build_rename_name(name_template, counter_start, position, file_name, details.value(file_name));
        if (!built.message.isEmpty()) {
            preview.messages.append(built.message);
            preview.new_names.append(PLACEHOLDER);
            valid.append(std::nullopt);
            continue;
        }
        preview.new_names.append(built.name);
        valid.append(built.name);
        // Photos that keep their name enter the plan too; changed counts the real changes apart,
        // so a plan can be non-empty with nothing to rename.
        plan.append({ file_name, built.name });
        if (built.name != file_name)
            ++preview.changed;
    }
    QSet<QString> seen;
    for (const auto& name : valid) {
        if (!name)
            continue;
        const QString key = filesystem_name_key(*name);
        // One report is enough to block the plan, so the search ends at the first repeated key. A
        // template without tokens, such as "party", lands here as soon as two photos share a
        // suffix.
        if (seen.contains(key)) {
            preview.messages.append(gettext("Шаблон создаёт одинаковые имена файлов."));
            break;
        }
        seen.insert(key);
    }
    if (!photos.isEmpty()) {
        // An existing name is no obstacle when its owner is in the scope itself: with a.jpg going
        // to b.jpg and b.jpg to c.jpg, b.jpg is in the folder but about to be freed. Entries
        // outside the scope block the plan.
        const QSet<QString> folder_keys = name_keys(folder_names);
        QSet<QString> scope_keys;
        for (const QString& photo : photos)
            scope_keys.insert(filesystem_name_key(QFileInfo(photo).fileName()));
        for (const auto& name : valid) {
            if (!name)
                continue;
            const QString key = filesystem_name_key(*name);
            if (folder_keys.contains(key) && !scope_keys.contains(key)) {
                preview.messages.append(gettext("Файл «{name}» уже существует в папке.").replace("{name}", *name));
                break;
            }
        }
    }
    // All or nothing: the dialog takes an empty plan as the sign not to enable or start a rename.
    if (preview.messages.isEmpty())
        preview.plan = plan;
    return preview;
}

// Keeps references to details and settings, so both have to outlive the dialog, and later changes
// of the map show at the next refresh. The preview is filled last, when the widgets it reads and
// writes exist.
BatchRenameDialog::BatchRenameDialog(const QStringList& photos, const QHash<QString, QVariantMap>& details,
                                     QSettings& settings, const std::optional<QStringList>& selection, QWidget* parent)
    : QDialog(parent)
    , photos_(photos)
    , details_(details)
    , settings_(settings)
    , scope_(photos)
{
    if (selection) {
        // Walking photos and not the selection keeps the view's order, which sets the counter, and
        // drops selected paths that are not in the list.
        const QSet<QString> chosen(selection->cbegin(), selection->cend());
        for (const QString& photo : photos)
            if (chosen.contains(photo))
                selected_.append(photo);
    }
    setObjectName("batchRenameDialog");
    setWindowTitle(gettext(TITLE));
    setModal(true);
    resize(880, 620);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 20, 22, 18);
    layout->setSpacing(12);

    auto* title = new QLabel(gettext(TITLE), this);
    title->setObjectName("batchRenameTitle");
    layout->addWidget(title);
    auto* hint = new QLabel(
        gettext("Файлы идут в том же порядке, что и текущий список. Расширение каждого файла сохраняется."), this);
    hint->setObjectName("batchRenameHint");
    hint->setWordWrap(true);
    layout->addWidget(hint);

    auto* template_row = new QHBoxLayout;
    template_row->addWidget(icon_label("edit", 16, this));
    auto* label = new QLabel(gettext("Шаблон"), this);
    label->setObjectName("batchRenameLabel");
    template_row->addWidget(label);
    template_edit = new CodeCompletingLineEdit(this);
    template_edit->setObjectName("batchRenameTemplate");
    template_edit->setPlaceholderText(gettext("Например: свадьба_{counter:04}"));
    template_row->addWidget(template_edit, 1);
    layout->addLayout(template_row);

    auto* constructor = new QFrame(this);
    constructor->setObjectName("batchRenameConstructor");
    auto* constructor_layout = new QVBoxLayout(constructor);
    constructor_layout->setContentsMargins(10, 7, 10, 7);
    constructor_layout->setSpacing(6);
    auto* counter_row = new QHBoxLayout;
    counter_row->setSpacing(6);
    counter_row->addWidget(icon_label("sort", 14, constructor));
    counter_row->addWidget(new QLabel(gettext("Счётчик"), constructor));
    counter_start = new QSpinBox(constructor);
    counter_start->setObjectName("batchRenameSpin");
    counter_start->setRange(0, 999999999);
    counter_start->setPrefix(gettext("с "));
    counter_digits = new QSpinBox(constructor);
    counter_digits->setObjectName("batchRenameSpin");
    // Used when the counter button builds its token; a width already written in the template does
    // not follow later changes of this box.
    counter_digits->setRange(1, 9);
    counter_digits->setSuffix(gettext(" цифры"));
    counter_row->addWidget(counter_start);
    counter_row->addWidget(counter_digits);
    QToolButton* counter_button = token_button(gettext("Счётчик"), "sort", constructor);
    counter_row->addWidget(counter_button);
    counter_row->addStretch(1);
    constructor_layout->addLayout(counter_row);
    auto* time_row = new QHBoxLayout;
    time_row->setSpacing(6);
    const std::pair<const char*, const char*> date_tokens[] = { { "Год", "{year}" }, { "Месяц", "{month}" }, { "День", "{day}" } };
    const std::pair<const char*, const char*> clock_tokens[] = { { "Час", "{hour}" }, { "Минута", "{minute}" }, { "Секунда", "{second}" } };
    for (const auto& [text, value] : date_tokens) {
        QToolButton* button = token_button(gettext(text), "calendar", constructor);
        // The token is copied into the handler because the array and the loop variables are gone
        // by the time of a click.
        connect(button, &QToolButton::clicked, this, [this, token = QString::fromLatin1(value)] { _insert_token(token); });
        time_row->addWidget(button);
    }
    time_row->addSpacing(8);
    for (const auto& [text, value] : clock_tokens) {
        QToolButton* button = token_button(gettext(text), "clock", constructor);
        connect(button, &QToolButton::clicked, this, [this, token = QString::fromLatin1(value)] { _insert_token(token); });
        time_row->addWidget(button);
    }
    time_row->addStretch(1);
    constructor_layout->addLayout(time_row);
    layout->addWidget(constructor);

    // There is no fallback to the file's own times: the hint promises none.
    token_hint = new QLabel(gettext("Введите { в поле шаблона, чтобы выбрать подстановку. Дата и время берутся из EXIF."), this);
    token_hint->setObjectName("batchRenameTokens");
    token_hint->setWordWrap(true);
    layout->addWidget(token_hint);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    const auto preview_box = [&](const QString& heading, const QString& icon) {
        auto* box = new QFrame(splitter);
        box->setObjectName("batchRenamePreview");
        auto* box_layout = new QVBoxLayout(box);
        box_layout->setContentsMargins(8, 8, 8, 8);
        box_layout->setSpacing(6);
        auto* header = new QHBoxLayout;
        header->setContentsMargins(2, 0, 2, 0);
        header->setSpacing(5);
        header->addWidget(icon_label(icon, 14, box));
        auto* heading_label = new QLabel(heading, box);
        heading_label->setObjectName("batchRenamePreviewTitle");
        header->addWidget(heading_label);
        header->addStretch(1);
        box_layout->addLayout(header);
        auto* list = new QListWidget(box);
        list->setObjectName("batchRenameList");
        list->setSelectionMode(QAbstractItemView::NoSelection);
        box_layout->addWidget(list, 1);
        splitter->addWidget(box);
        return list;
    };
    old_list = preview_box(gettext("До переименования"), "file");
    new_list = preview_box(gettext("Станет"), "arrow-right");
    splitter->setSizes({ PREVIEW_BOX_WIDTH, PREVIEW_BOX_WIDTH });
    // Each list drives the other to keep old and new names level. The mutual connection ends by
    // itself, because a scroll bar emits valueChanged only when its value really changes.
    connect(old_list->verticalScrollBar(), &QScrollBar::valueChanged, new_list->verticalScrollBar(), &QScrollBar::setValue);
    connect(new_list->verticalScrollBar(), &QScrollBar::valueChanged, old_list->verticalScrollBar(), &QScrollBar::setValue);
    layout->addWidget(splitter, 1);

    validation = new QLabel(this);
    validation->setObjectName("batchRenameValidation");
    validation->setWordWrap(true);
    layout->addWidget(validation);

    progress = new BatchProgressBar(this);
    connect(progress, &BatchProgressBar::pauseToggled, this, &BatchRenameDialog::pauseToggled);
    connect(progress, &BatchProgressBar::stopRequested, this, &BatchRenameDialog::ask_stop);
    layout->addWidget(progress);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_button = new QPushButton(gettext("Отмена").toUpper(), this);
    cancel_button->setObjectName("batchRenameSecondaryButton");
    connect(cancel_button, &QPushButton::clicked, this, &BatchRenameDialog::reject);
    buttons->addWidget(cancel_button);
    scope_buttons = new ScopeButtons(gettext("Переименовать"), int(photos_.size()), int(selected_.size()),
                                     QStringLiteral("batchRename"), QStringLiteral("edit"), false, this);
    connect(scope_buttons, &ScopeButtons::startRequested, this, &BatchRenameDialog::_request_rename);
    buttons->addWidget(scope_buttons);
    layout->addLayout(buttons);

    // Codes are written without braces and have to match names that build_rename_name knows. It
    // also accepts {date}, {time} and {datetime}, which are not offered in this list.
    const QVariantList codes {
        QVariantMap { { "code", "year" }, { "value", gettext("Год") } },
        QVariantMap { { "code", "month" }, { "value", gettext("Месяц") } },
        QVariantMap { { "code", "day" }, { "value", gettext("День") } },
        QVariantMap { { "code", "hour" }, { "value", gettext("Час") } },
        QVariantMap { { "code", "minute" }, { "value", gettext("Минута") } },
        QVariantMap { { "code", "second" }, { "value", gettext("Секунда") } },
        QVariantMap { { "code", "counter:04" }, { "value", gettext("Счётчик (0001)") } },
    };
    template_edit->set_codes({ QVariantMap { { "id", 1 }, { "codes", codes } } }, 0);

    // Restored before the signals below are connected, so loading the saved values does not start
    // the preview timer.
    template_edit->setText(settings_.value("batch_rename/template", QStringLiteral("IMG_{counter:04}")).toString());
    counter_start->setValue(settings_.value("batch_rename/counter_start", 1).toInt());
    counter_digits->setValue(settings_.value("batch_rename/counter_digits", 4).toInt());

    preview_timer = new QTimer(this);
    preview_timer->setSingleShot(true);
    preview_timer->setInterval(RENAME_PREVIEW_DELAY_MS);
    connect(preview_timer, &QTimer::timeout, this, &BatchRenameDialog::_update_preview);
    // textEdited fires for typing but not for setText, so _insert_token has to schedule the
    // refresh itself.
    connect(template_edit, &QLineEdit::textEdited, this, &BatchRenameDialog::schedule_preview);
    connect(counter_start, &QSpinBox::valueChanged, this, &BatchRenameDialog::schedule_preview);
    connect(counter_digits, &QSpinBox::valueChanged, this, &BatchRenameDialog::schedule_preview);
    connect(counter_button, &QToolButton::clicked, this, [this] {
        _insert_token(QStringLiteral("{counter:0%1}").arg(counter_digits->value()));
    });

    // This first preview works with an empty set of folder names; the callback in list_folder
    // repeats it when the real ones arrive.
    _update_preview();
    list_folder();
}

void BatchRenameDialog::list_folder()
{
    if (photos_.isEmpty())
        return;
    // Worked out here and captured by value, so the listing lambda touches no member of the dialog
    // from the probe thread.
    const QString folder = QFileInfo(photos_.first()).absolutePath();
    probe_disk(
        this,
        [folder] {
            // Folders, hidden and system entries are listed too, because each of them can occupy a
            // name that a photo would get.
            QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
            return QVariant(names);
        },
        [this](const QVariant& names) {
            const QStringList list = names.toStringList();
            // Stored even during a rename, but the preview is then left alone so that plan_ stays
            // the one being carried out; rename_failed refreshes it later.
            folder_names_ = QSet<QString>(list.cbegin(), list.cend());
            if (!renaming_)
                _update_preview();
        });
}

// Starting a running QTimer begins its interval anew, so a burst of typing leads to one refresh
// 180 ms after the last change.
void BatchRenameDialog::schedule_preview()
{
    if (!renaming_)
        preview_timer->start();
}

// Rebuilds both lists, plan_, the button state and the validation line from the current inputs.
// Names are checked for the whole scope, even though the lists show just the first 300.
void BatchRenameDialog::_update_preview()
{
    const RenamePreview preview
        = build_rename_preview(scope_, details_, template_edit->text(), counter_start->value(), folder_names_);
    old_list->clear();
    new_list->clear();
    const int shown = std::min<int>(RENAME_PREVIEW_ROWS, int(scope_.size()));
    for (int row = 0; row < shown; ++row) {
        old_list->addItem(QFileInfo(scope_[row]).fileName());
        new_list->addItem(preview.new_names[row]);
    }
    // With 450 photos both lists get 300 rows and a closing line for the other 150, so they keep
    // the same length and scroll together.
    if (scope_.size() > RENAME_PREVIEW_ROWS) {
        const QString more = QString::number(scope_.size() - RENAME_PREVIEW_ROWS);
        old_list->addItem(gettext("… ещё {n} файлов").replace("{n}", more));
        new_list->addItem(gettext("… ещё {n} новых имён").replace("{n}", more));
    }
    plan_ = preview.plan;
    // A valid plan that changes no name keeps the buttons off. While a rename runs they are left
    // as set_renaming put them.
    if (!renaming_)
        scope_buttons->setEnabled(!plan_.isEmpty() && preview.changed > 0);
    const bool invalid = !preview.messages.isEmpty();
    show_validation(invalid ? preview.messages.first()
                            : gettext("Будет переименовано: {done} из {total}")
                                  .replace("{done}", QString::number(preview.changed))
                                  .replace("{total}", QString::number(scope_.size())),
                    invalid);
}

void BatchRenameDialog::show_validation(const QString& text, bool invalid)
{
    validation->setText(text);
    validation->setProperty("invalid", invalid);
    // The style sheet recolours the line only when its style is applied again.
    validation->style()->unpolish(validation);
    validation->style()->polish(validation);
}

void BatchRenameDialog::_insert_token(const QString& token)
{
    // The cursor is read before setText, which moves it to the end. Inserting "{day}" at 4 in
    // "IMG_" leaves the cursor at 9, behind the token.
    const int cursor = template_edit->cursorPosition();
    const QString text = template_edit->text();
    template_edit->setText(text.left(cursor) + token + text.mid(cursor));
    template_edit->setCursorPosition(int(cursor + token.size()));
    schedule_preview();
    template_edit->setFocus();
}

// The plan must belong to the scope that was asked for, so a switch between all photos and the
// selection rebuilds it first. The counter then runs over that scope: the first selected photo
// gets the start value.
void BatchRenameDialog::_request_rename(bool selected_only)
{
    if (renaming_)
        return;
    const QStringList requested = selected_only ? selected_ : photos_;
    if (requested != scope_) {
        scope_ = requested;
        preview_timer->stop();
        _update_preview();
    }
    if (!plan_.isEmpty())
        emit renameRequested(plan_);
}

// Cancel is switched off along with the inputs, so during a rename the stop question is reached
// from the progress bar, Esc or closing the window.
void BatchRenameDialog::set_inputs_enabled(bool enabled)
{
    for (QWidget* widget : std::initializer_list<QWidget*> { template_edit, counter_start, counter_digits, cancel_button })
        widget->setEnabled(enabled);
}

// The flag and the stopped timer together freeze the preview, so a late refresh cannot replace
// plan_ while the files are being renamed.
void BatchRenameDialog::set_renaming(int total)
{
    renaming_ = true;
    preview_timer->stop();
    set_inputs_enabled(false);
    scope_buttons->setEnabled(false);
    progress->start(total, gettext("Переименование: 0/%m"));
}

void BatchRenameDialog::update_rename_progress(int completed, int total)
{
    progress->set_progress(completed, total,
                           gettext("Переименование: {done}/{total}")
                               .replace("{done}", QString::number(completed))
                               .replace("{total}", QString::number(total)));
}

// renaming_ stays true in this phase, so Esc and closing are still intercepted.
void BatchRenameDialog::set_cache_updating()
{
    progress->set_indeterminate(gettext("Обновляю кэш…"));
    progress->pause_button->setEnabled(false);
    progress->stop_button->setEnabled(false);
}

void BatchRenameDialog::set_stopping()
{
    progress->set_stopping();
}

// The order matters: renaming_ is cleared first so that _update_preview may enable the buttons
// again, and the message is set last because the refresh writes its own text to the same line.
void BatchRenameDialog::rename_failed(const QString& message)
{
    renaming_ = false;
    progress->hide();
    set_inputs_enabled(true);
    _update_preview();
    show_validation(message, true);
}

// The template and counter values are saved here and not in reject, so a cancelled dialog leaves
// the previous ones for next time.
void BatchRenameDialog::accept()
{
    settings_.setValue("batch_rename/template", template_edit->text());
    settings_.setValue("batch_rename/counter_start", counter_start->value());
    settings_.setValue("batch_rename/counter_digits", counter_digits->value());
    renaming_ = false;
    QDialog::accept();
}

// During a rename this turns into a stop question and the dialog stays open; the owner ends the
// run later through accept or rename_failed.
void BatchRenameDialog::reject()
{
    if (renaming_) {
        ask_stop();
        return;
    }
    QDialog::reject();
}

void BatchRenameDialog::closeEvent(QCloseEvent* event)
{
    if (renaming_) {
        event->ignore();
        ask_stop();
        return;
    }
    QDialog::closeEvent(event);
}

// Emits a request and changes no state here: renaming_ stays set until the owner answers with
// rename_failed or accept.
void BatchRenameDialog::ask_stop()
{
    if (ask_stop_running_operation(this, gettext(TITLE), gettext("Переименование ещё выполняется. Остановить его?")))
        emit stopRequested();
}

} // namespace tsm
