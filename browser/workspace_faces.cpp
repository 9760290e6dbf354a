// The tab's faces: the person filter with its background search on the face-search thread, its
// chips, and the face library (the dialog, names, deletions, marks for a person).
#include "ai/face_search.h"
#include "browser/decode_bridge.h"
#include "browser/face_library.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/face_records.h"
#include "shell/constants.h"
#include "shell/i18n.h"
#include "shell/ui/theme.h"
#include "viewer/full_image_view.h"
#include "viewer/full_view.h"
#include "viewer/mark_writer.h"

#include <QBuffer>
#include <QDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace tsm {

namespace {

// What the face-search thread hands back: the task's serial tells a superseded search from the
// current one of the same generation (a search again after the details reloaded).
struct FaceSearchOutcome {
    int serial = 0;
    FaceSearchResult result;
    // Empty means success: _on_face_search_finished chooses between storing the result and
    // reporting a failure by this string alone.
    QString error;
};

} // namespace

} // namespace tsm

// Lets the outcome travel inside a QVariant, which is what the executor's future carries. The
// macro has to stand at global scope, so both namespaces are closed before it and opened again
// after it.
Q_DECLARE_METATYPE(tsm::FaceSearchOutcome)

namespace tsm {

namespace {

// The two keys are written together by _set_face_reference and removed together by
// _clear_face_search. The embedding is stored as a compact JSON array, the avatar as a base64 PNG.
constexpr const char* FILTER_EMBEDDING_KEY = "face_filter_embedding";
constexpr const char* FILTER_AVATAR_KEY = "face_filter_avatar";
constexpr int TOAST_MS = 3000;

QString unnamed()
{
    return gettext("Без имени");
}

// Judges the converted list, so a face whose key is present but yields no numbers counts as having
// no embedding.
bool has_embedding(const QVariantMap& face)
{
    return !face_embedding_list(face.value(QStringLiteral("embedding"))).isEmpty();
}

} // namespace

// --- Face filter ---

void Workspace::_connect_face_controls()
{
    // The signal is emitted by the done callback set in _apply_face_search_view and carries the
    // generation of the search it answers.
    connect(bridge, &DecodeBridge::faceSearchFinished, this, &Workspace::_on_face_search_finished);
    connect(face_clear_button, &QToolButton::clicked, this, &Workspace::_clear_face_search);
    connect(full_view, &FullView::faceFilterClearRequested, this, &Workspace::_clear_face_search);
    connect(full_view, &FullView::faceShowRequested, this, &Workspace::_filter_face_from_full_view);
    connect(full_view, &FullView::faceAddRequested, this, &Workspace::_add_face_to_set);
    connect(faces_panel_button, &QToolButton::clicked, this, [this] { _show_face_sets(); });
    connect(&FaceLibraryHub::instance(), &FaceLibraryHub::changed, this, [this] {
        if (!closing)
            _load_face_sets();
    });

    // A missing or malformed setting parses to a document that is not an array, and face_reference
    // is then left untouched.
    const QJsonDocument stored
        = QJsonDocument::fromJson(settings->value(QString::fromLatin1(FILTER_EMBEDDING_KEY)).toString().toUtf8());
    if (stored.isArray())
        face_reference = stored.array().toVariantList();
    // Wrapping the stored string in a one-key map lets the decoder for library entries serve here
    // too. Bad data gives a null pixmap, and the chip then shows the generic user icon.
    face_filter_avatar = _face_avatar_from_entry(
        { { QStringLiteral("avatar"), settings->value(QString::fromLatin1(FILTER_AVATAR_KEY)).toString() } });
    _load_face_sets();
    // Runs from the event loop, after the code that called this method has returned, so the
    // restored filter does not start in the middle of the setup.
    QTimer::singleShot(0, this, &Workspace::_restore_face_filter_chip);
}

// Turns a face picked in the full view into the filter. A person already in the library is
// searched by the stored embedding and avatar; an unknown face is searched by its own embedding,
// with an avatar cut from the photo.
void Workspace::_filter_face_from_full_view(const QVariantMap& face)
{
    if (closing || !has_embedding(face))
        return;
    const QVariant embedding = face.value(QStringLiteral("embedding"));
    const auto known = most_similar_face_set(face_sets, embedding);
    if (known && reaches(known->second, FACE_MATCH_THRESHOLD)) {
        // Every search for a known person starts from the same face.
        const QVariantMap entry = face_sets.at(known->first).toMap();
        _set_face_reference(entry.value(QStringLiteral("embedding")).toList(), _face_avatar_from_entry(entry, 40), true);
        return;
    }
    _set_face_reference(face_embedding_list(embedding), _current_face_avatar(face, 80), true);
}

// Every way of starting a filter ends here: a face from the full view, a row of the library
// dialog, and the restored settings. It drops the old search, records and persists the new
// reference, updates both indicators, and then starts the search either at once or from the event
// loop.
void Workspace::_set_face_reference(const QVariantList& embedding, const std::optional<QPixmap>& avatar,
                                    bool show_loading)
{
    if (closing)
        return;
    _cancel_face_search();
    face_reference = embedding;
    // Unset means that no answer has arrived yet. A failed search stores an empty set instead, so
    // the two states stay distinguishable.
    _face_match_names.reset();
    // Results still on their way carry the old number and are dropped by _on_face_search_finished:
    // after a step from 7 to 8, an answer marked 7 no longer passes.
    ++_face_search_generation;
    face_filter_avatar = avatar.value_or(QPixmap());

    settings->setValue(QString::fromLatin1(FILTER_EMBEDDING_KEY),
                       QString::fromUtf8(QJsonDocument(QJsonArray::fromVariantList(embedding))
                                             .toJson(QJsonDocument::Compact)));
    settings->setValue(QString::fromLatin1(FILTER_AVATAR_KEY), _pixmap_to_base64(face_filter_avatar));

    if (!face_filter_avatar.isNull())
        face_filter_avatar_label->setPixmap(
            face_filter_avatar.scaled(24, 24, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    else
        face_filter_avatar_label->setPixmap(fomantic_icon(QStringLiteral("user"), 13).pixmap(16, 16));
    face_filter_chip->show();
    full_view->set_face_filter(face_filter_avatar);

    if (show_loading) {
        // The indicator is painted before the work starts.
        _set_face_search_loading(true);
        QTimer::singleShot(0, this, &Workspace::_apply_face_search_view);
    } else {
        _apply_face_search_view();
    }
}

// Starts a search for the current reference. It does not raise the generation, so it can be
// repeated for the same filter when the data changes; the serial tells such repeats apart.
void Workspace::_apply_face_search_view()
{
    // The call may come from a zero timer, so the filter can have been cleared or the tab closed
    // since it was scheduled. The loading state is then taken back.
    if (!face_reference || closing) {
        _set_face_search_loading(false);
        return;
    }
    if (!cache_ready) {
        _set_face_search_loading(true);  // searched once the cache has loaded
        return;
    }
    _cancel_face_search();
    const int generation = _face_search_generation;
    // A reference that cannot be converted to numbers becomes an empty vector; the task is
    // submitted all the same.
    const std::vector<double> reference = embedding_numbers(*face_reference).value_or(std::vector<double>());
    std::optional<FaceSnapshot> snapshot;
    // The snapshot is needed only while there is no index. With one from an earlier search the
    // optional stays empty, and the task works from the index.
    if (!_face_search_index) {
        // The search thread never reads the live records: the face lists are copied here (shared
        // copies, so this costs no more than a list of names).
        snapshot.emplace();
        snapshot->reserve(size_t(all_paths.size()));
        for (const QString& path : all_paths) {
            const QString name = QFileInfo(path).fileName();
            // The details are keyed by file name, not by full path, so the names in the snapshot
            // and in the result are file names too. Photos without details or without faces are
            // left out.
            const auto detail = photo_details.constFind(name);
            if (detail == photo_details.cend())
                continue;
            const QVariantList faces = detail->value(QStringLiteral("faces")).toList();
            if (!faces.isEmpty())
                snapshot->push_back({ name, faces });
        }
    }
    // The flag is shared: the task keeps its own reference, so _cancel_face_search can set it and
    // drop the member while the search is still reading it.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    _face_search_cancel = cancel;
    // If search 4 is running and the same filter is searched again as 5, both have the same
    // generation, but an outcome with serial 4 no longer equals the member and is ignored.
    const int serial = ++_face_search_serial;
    try {
        // Everything the task uses is captured by value or moved in, and `this` is not captured.
        // Resetting the member index on the tab's side therefore does not take it away from a
        // running search.
        const Future<QVariant> task = pools.face_search_executor->submit(
            [snapshot = std::move(snapshot), reference, index = _face_search_index, cancel, serial] {
                FaceSearchOutcome outcome { serial, {}, {} };
                // Failures are caught inside the task so that the error text returns together with
                // the serial. An exception passed through the future would lose it, and an
                // outdated failure could not be told from a current one.
                try {
                    outcome.result = indexed_face_matches(snapshot, reference, index, cancel);
                } catch (const std::exception& failure) {
                    outcome.error = QString::fromUtf8(failure.what());
                } catch (...) {
                    outcome.error = QStringLiteral("unknown error");
                }
                return QVariant::fromValue(outcome);
            });
        _face_search_future = task;
        // The callback holds the link instead of the workspace and checks closing before it uses
        // the bridge. The generation is sent beside the future, so the slot can reject an old
        // answer without unpacking it.
        task.add_done_callback([link = link, generation](const Future<QVariant>& done) {
            if (link->closing)
                return;
            link->emit_on_bridge([&](DecodeBridge& b) { emit b.faceSearchFinished(generation, done); });
        });
    } catch (const ExecutorShutdownError&) {
        // The executor accepts no more work, so no completion will follow and the flag has no task
        // to stop. The future was already emptied by the cancel above.
        _face_search_cancel.reset();
    }
}

// Accepts only the answer to the latest search. The generation rejects answers for another filter,
// the empty future rejects those that were cancelled, and the serial rejects earlier runs for the
// same filter. Cancellation is tested before the result is requested.
void Workspace::_on_face_search_finished(int generation, const Future<QVariant>& task)
{
    if (closing || generation != _face_search_generation || !_face_search_future || task.cancelled())
        return;
    FaceSearchOutcome outcome;
    try {
        outcome = qvariant_cast<FaceSearchOutcome>(task.result());
    } catch (const std::exception& failure) {
        // No outcome came back, so there is no serial to compare. Using the current one lets the
        // failure pass the check below and be reported.
        outcome = { _face_search_serial, {}, QString::fromUtf8(failure.what()) };
    }
    if (outcome.serial != _face_search_serial)
        return;
    // The search is over; emptying both members keeps a later _cancel_face_search from acting on a
    // finished task.
    _face_search_future.reset();
    _face_search_cancel.reset();
    if (outcome.error.isEmpty()) {
        // Keeping the index spares the next search the snapshot, even when it looks for a
        // different person.
        _face_search_index = outcome.result.index;
        _face_match_names = outcome.result.names;
    } else {
        report_error(current_dir, outcome.error);
        _face_match_names = QSet<QString>();
    }
    _apply_view();
    if (full_view_shown() && current_path)
        _refresh_full_view_navigation(*current_path);
    _set_face_search_loading(false);
}

// Both members are emptied before the task is touched, so repeated calls do nothing. A completion
// that still arrives finds no pending future, or, if a new search has been submitted, a different
// serial or generation. The flag reaches a search that is already running.
void Workspace::_cancel_face_search()
{
    if (const auto cancel = std::exchange(_face_search_cancel, nullptr))
        cancel->store(true);
    if (auto task = std::exchange(_face_search_future, std::nullopt))
        task->cancel();
}

// Makes the next search take a fresh snapshot from photo_details, which is needed once the face
// lists have changed. It neither cancels a running search nor starts a new one.
void Workspace::_forget_face_search_index()
{
    _face_search_index.reset();
}

// The counterpart of _set_face_reference. The generation is raised here as well, so a late answer
// cannot bring the filter back, and the settings are removed so that it is not restored at the
// next start.
void Workspace::_clear_face_search()
{
    if (closing)
        return;
    _cancel_face_search();
    face_reference.reset();
    _face_match_names.reset();
    ++_face_search_generation;
    face_filter_avatar = QPixmap();
    settings->remove(QString::fromLatin1(FILTER_EMBEDDING_KEY));
    settings->remove(QString::fromLatin1(FILTER_AVATAR_KEY));
    face_filter_chip->hide();
    full_view->clear_face_filter();
    _set_face_search_loading(false);
    _update_analysis_controls();
    _apply_view();
    if (full_view_shown() && current_path)
        _refresh_full_view_navigation(*current_path);
}

// Passes the member itself by reference, so _set_face_reference must copy the embedding before it
// does anything that would reset face_reference. The search step is called directly here, without
// the deferred loading indicator.
void Workspace::_restore_face_filter_chip()
{
    if (face_reference && !face_reference->isEmpty())
        _set_face_reference(*face_reference, face_filter_avatar, false);
}

// The loader over the grid is shared by three users, in this order of precedence: a waiting file
// mutation, the face search, and the opening of a folder.
void Workspace::_set_face_search_loading(bool loading)
{
    if (closing)
        return;
    if (_file_mutation_waiting) {
        full_view->set_face_search_loading(false);  // the gate shows its own text
        return;
    }
    full_view->set_face_search_loading(loading);
    if (loading) {
        grid_restore_loader_timer->stop();
        grid_restore_loader_label->setText(gettext("Ищу похожие лица"));
        _set_grid_restore_loader_visible(true);
        return;
    }
    // Puts back the text for opening a folder, since the label is shared. If a folder's grid
    // context is still being restored, the loader stays visible and is only refitted to the
    // changed text.
    grid_restore_loader_label->setText(gettext("Папка открывается"));
    if (!view_context.restoring_folder_grid_context)
        _hide_grid_restore_loader();
    else
        _fit_grid_restore_loader();
}

// --- Face library ---

void Workspace::_load_face_sets()
{
    face_sets = FaceLibraryHub::instance().load(*settings);
}

void Workspace::_save_face_sets()
{
    FaceLibraryHub::instance().save(*settings, face_sets);
}

std::optional<QVariantMap> Workspace::_face_set_by_id(const QString& id) const
{
    return face_set_by_id(face_sets, id);
}

// A null pixmap becomes an empty string, which _face_avatar_from_entry turns back into a null
// pixmap, so a missing avatar survives the round trip.
QString Workspace::_pixmap_to_base64(const QPixmap& pixmap)
{
    if (pixmap.isNull())
        return {};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    pixmap.save(&buffer, "PNG");
    return QString::fromLatin1(bytes.toBase64());
}

QPixmap Workspace::_face_avatar_from_entry(const QVariantMap& entry, int size)
{
    const QString text = entry.value(QStringLiteral("avatar")).toString();
    if (text.isEmpty())
        return {};
    // Strict decoding: a damaged string gives no result instead of partly decoded bytes. Data that
    // decodes but is not an image is caught by loadFromData.
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    QPixmap pixmap;
    if (!decoded || !pixmap.loadFromData(*decoded))
        return {};
    // The size is a bounding square and the proportions are kept: an 80 by 60 avatar requested at
    // 40 comes out as 40 by 30. Smaller pictures are enlarged.
    return pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QPixmap Workspace::_current_face_avatar(const QVariantMap& face, int size) const
{
    if (current_path) {
        // The largest screen-sized frame of the photo held in memory (never the original).
        const DecodedImage* best = nullptr;
        int best_size = 0;
        // Only non-null frames of the current photo above thumbnail size compete. With frames of
        // 1200 and 2000 in memory, the 2000 one is used, whichever comes first in the iteration.
        for (const auto& [key, frame] : decode_cache->memory()) {
            if (key.media == *current_path && key.size > THUMB_SIZE && key.size != ORIGINAL_SIZE
                && key.size > best_size && !frame.image.isNull()) {
                best = &frame;
                best_size = key.size;
            }
        }
        if (best)
            return FullImageView::face_avatar_from_pixmap(QPixmap::fromImage(best->image), face, size);
    }
    // Without a current photo or a suitable frame in memory, the full view supplies the avatar.
    return full_view->face_avatar(face, size);
}

// Queues all images of the folder after a library change, without working out which photos show
// the person concerned. Does nothing when automatic XMP is off.
void Workspace::_queue_xmp_for_folder_images()
{
    if (!_xmp_auto_enabled())
        return;
    QList<MediaValue> images;
    for (const QString& image : _folder_images())
        images.append(MediaValue(image));
    _queue_xmp_paths(images);
}

void Workspace::_add_face_to_set(const QVariantMap& face)
{
    if (closing || !face.contains(QStringLiteral("embedding")))
        return;
    // A list of numbers as the stored records have them: the library is written as JSON.
    const QVariantList embedding = face_embedding_list(face.value(QStringLiteral("embedding")));
    QVariantMap entry;
    entry.insert(QStringLiteral("id"), face_set_id(embedding));
    entry.insert(QStringLiteral("name"), unnamed());
    entry.insert(QStringLiteral("embedding"), embedding);
    entry.insert(QStringLiteral("avatar"), _pixmap_to_base64(_current_face_avatar(face, 80)));
    // The box is optional: if none can be read from the face, the key is left out of the entry
    // instead of being stored empty.
    const QVariantMap box = face_box_map(face.value(QStringLiteral("bbox")));
    if (!box.isEmpty())
        entry.insert(QStringLiteral("bbox"), box);
    // The check runs on the stored library, so a person added meanwhile in another tab counts.
    if (!FaceLibraryHub::instance().add(*settings, entry)) {
        _show_face_sets(gettext("Это лицо уже есть в наборе."));
        return;
    }
    // The reload must come before the dialog opens, because its rows are built from face_sets.
    _load_face_sets();
    _update_analysis_controls();
    _queue_xmp_for_folder_images();
    _show_face_sets(gettext("Лицо добавлено в набор."));
}

namespace {

QToolButton* row_button(QWidget* parent, const QString& glyph, const QString& tooltip)
{
    auto* button = new QToolButton(parent);
    button->setIcon(fomantic_icon(glyph, 13));
    button->setFixedSize(34, 34);
    button->setToolTip(tooltip);
    return button;
}

} // namespace

// Builds the dialog anew on each call and closes the previous one first. The optional message is
// shown as a short toast over the rows.
void Workspace::_show_face_sets(const std::optional<QString>& message)
{
    if (closing)
        return;
    if (face_sets_dialog)
        face_sets_dialog->close();
    auto* dialog = new QDialog(window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("faceSetsDialog"));
    dialog->setWindowTitle(gettext("Наборы лиц"));
    dialog->resize(560, 420);
    dialog->setModal(true);
    face_sets_dialog = dialog;

    auto* layout = new QVBoxLayout(dialog);
    auto* title = new QLabel(gettext("Наборы лиц"), dialog);
    title->setObjectName(QStringLiteral("faceSetsTitle"));
    layout->addWidget(title);
    auto* scroll = new QScrollArea(dialog);
    scroll->setWidgetResizable(true);
    auto* body = new QWidget(scroll);
    auto* rows = new QVBoxLayout(body);
    rows->setContentsMargins(6, 6, 6, 6);
    rows->setSpacing(6);
    scroll->setWidget(body);
    layout->addWidget(scroll, 1);
    auto* close = new QPushButton(gettext("Закрыть"), dialog);
    close->setFixedHeight(34);
    connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    layout->addWidget(close, 0, Qt::AlignRight);

    // The function is shared because the delete buttons it creates must be able to call it again.
    // It captures itself only weakly: a strong reference would make it own itself and it would
    // never be freed.
    auto rebuild = std::make_shared<std::function<void()>>();
    *rebuild = [this, dialog, body, rows, weak = std::weak_ptr(rebuild)] {
        // takeAt hands over the layout item but not its widget, so each is disposed of separately.
        // The widget goes through deleteLater because a rebuild can be running inside the click of
        // a button in that very row.
        while (QLayoutItem* item = rows->takeAt(0)) {
            if (QWidget* widget = item->widget())
                widget->deleteLater();
            delete item;
        }
        if (face_sets.isEmpty()) {
            auto* empty = new QLabel(gettext("Добавьте лицо, нажав «В набор» на фотографии."), body);
            empty->setObjectName(QStringLiteral("faceSetsEmpty"));
            rows->addWidget(empty);
            rows->addStretch(1);
            return;
        }
        for (const QVariant& value : std::as_const(face_sets)) {
            const QVariantMap entry = value.toMap();
            const QString id = entry.value(QStringLiteral("id")).toString();
            auto* row = new QFrame(body);
            row->setObjectName(QStringLiteral("faceSetRow"));
            auto* row_layout = new QHBoxLayout(row);
            auto* avatar = new QLabel(row);
            avatar->setObjectName(QStringLiteral("faceSetAvatar"));
            avatar->setFixedSize(44, 44);
            avatar->setAlignment(Qt::AlignCenter);
            const QPixmap picture = _face_avatar_from_entry(entry, 40);
            avatar->setPixmap(picture.isNull() ? fomantic_icon(QStringLiteral("user"), 18).pixmap(22, 22) : picture);
            row_layout->addWidget(avatar);
            auto* name = new QLineEdit(entry.value(QStringLiteral("name")).toString(), row);
            name->setObjectName(QStringLiteral("faceSetName"));
            name->setPlaceholderText(gettext("Имя"));
            name->setFixedHeight(34);
            // editingFinished comes on Enter and also when the field loses focus, so the same name
            // may be submitted more than once. Renaming does not rebuild the rows, so the field
            // being edited stays in place.
            connect(name, &QLineEdit::editingFinished, this, [this, id, name] { _rename_face_set(id, name->text()); });
            row_layout->addWidget(name, 1);
            auto* mark = new QToolButton(row);
            mark->setObjectName(QStringLiteral("faceSetMark"));
            mark->setText(gettext("Быстрая метка"));
            mark->setIcon(fomantic_icon(QStringLiteral("bookmark"), 13));
            mark->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
            mark->setFixedHeight(34);
            connect(mark, &QToolButton::clicked, this, [this, mark, id] { _show_face_mark_menu(mark, id); });
            row_layout->addWidget(mark);
            auto* show = row_button(row, QStringLiteral("images"), gettext("Показать фото с этим лицом"));
            show->setObjectName(QStringLiteral("faceSetShow"));
            connect(show, &QToolButton::clicked, this, [this, id, dialog] { _show_face_set(id, dialog); });
            row_layout->addWidget(show);
            auto* remove = row_button(row, QStringLiteral("trash"), gettext("Удалить из набора"));
            remove->setObjectName(QStringLiteral("faceSetDelete"));
            // Locking keeps the function alive for the whole call; if it is already gone, the
            // click does nothing.
            connect(remove, &QToolButton::clicked, this, [this, id, weak] {
                if (const auto again = weak.lock())
                    _delete_face_set(id, *again);
            });
            row_layout->addWidget(remove);
            rows->addWidget(row);
        }
        rows->addStretch(1);
    };
    // The dialog owns the rebuild step (until it is destroyed); its buttons hold a weak reference.
    connect(dialog, &QObject::destroyed, this, [rebuild] {});
    (*rebuild)();

    if (message) {
        auto* toast = new QLabel(*message, dialog);
        toast->setObjectName(QStringLiteral("faceSetsToast"));
        toast->setAlignment(Qt::AlignCenter);
        toast->setWordWrap(true);
        toast->setFixedWidth(300);
        toast->setMinimumHeight(38);
        toast->hide();
        // The toast is outside the layout and is placed by hand, once the event loop runs and the
        // dialog has its size. At a width of 560 and a toast width of 300, the left edge lies at
        // (560 - 300) / 2 = 130. Both timers use the toast as context, so they do not fire if the
        // dialog is destroyed first.
        QTimer::singleShot(0, toast, [toast, dialog] {
            toast->adjustSize();
            toast->move((dialog->width() - toast->width()) / 2, 48);
            toast->raise();
            toast->show();
        });
        QTimer::singleShot(TOAST_MS, toast, &QObject::deleteLater);
    }
    // show() returns at once although the dialog is modal, so the code after a call to
    // _show_face_sets does not wait for it to close.
    dialog->show();
}

// The id check covers an edit that ends after its person has been deleted. Surrounding spaces are
// cut, and a name made of spaces only becomes the default name.
void Workspace::_rename_face_set(const QString& id, const QString& text)
{
    if (closing || !_face_set_by_id(id))
        return;
    const QString name = text.trimmed().isEmpty() ? unnamed() : text.trimmed();
    FaceLibraryHub::instance().rename(*settings, id, name);
    _load_face_sets();
    _queue_xmp_for_folder_images();
}

void Workspace::_delete_face_set(const QString& id, const std::function<void()>& rebuild)
{
    if (closing)
        return;
    FaceLibraryHub::instance().remove(*settings, id);
    _load_face_sets();
    _queue_xmp_for_folder_images();
    // Runs last, since the rows are drawn from the list reloaded above. An empty function is
    // allowed and skips the redraw.
    if (rebuild)
        rebuild();
}

void Workspace::_show_face_set(const QString& id, QDialog* dialog)
{
    const auto entry = _face_set_by_id(id);
    if (closing || !entry)
        return;
    // Uses the same embedding and avatar size as the known-person branch of
    // _filter_face_from_full_view, so both routes start the same search.
    _set_face_reference(entry->value(QStringLiteral("embedding")).toList(), _face_avatar_from_entry(*entry, 40), true);
    if (dialog)
        dialog->close();
}

void Workspace::_show_face_mark_menu(QToolButton* button, const QString& id)
{
    if (closing)
        return;
    auto* menu = new QMenu(button);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName(QStringLiteral("faceMarkMenu"));
    // The helper captures by reference and is used only during this call. The triggered handler
    // outlives the call, so it copies the id, kind and value.
    const auto add = [&](const QIcon& icon, const QString& text, const QString& kind, const QVariant& value) {
        QAction* action = menu->addAction(icon, text);
        connect(action, &QAction::triggered, this, [this, id, kind, value] { _apply_mark_to_face(id, kind, value); });
    };
    for (int stars = 5; stars >= 1; --stars)
        add({}, QString(stars, QChar(0x2605)), QStringLiteral("rating"), stars);
    menu->addSeparator();
    for (const auto& [text, color] : { std::pair { "Красная", "red" }, std::pair { "Жёлтая", "yellow" },
                                       std::pair { "Зелёная", "green" }, std::pair { "Синяя", "blue" },
                                       std::pair { "Фиолетовая", "purple" } })
        add(color_swatch_icon(QString::fromLatin1(color)), gettext(text), QStringLiteral("color_label"),
            QString::fromLatin1(color));
    menu->addSeparator();
    // Clearing uses the same path as setting: an invalid QVariant stands for no rating, an empty
    // string for no colour label.
    add(fomantic_icon(QStringLiteral("ban"), 12), gettext("Убрать рейтинг"), QStringLiteral("rating"), QVariant());
    add(fomantic_icon(QStringLiteral("ban"), 12), gettext("Убрать метку"), QStringLiteral("color_label"), QString());
    face_mark_menu = menu;
    // popup() does not wait for a choice, which is why the menu lives on the heap and deletes
    // itself on closing. It opens at the button's lower left corner.
    menu->popup(button->mapToGlobal(QPoint(0, button->height())));
}

// Marks the photos in all_paths that show this person, whatever filter is active. The faces are
// compared directly with the stored embedding, independently of the search index and of
// _face_match_names.
void Workspace::_apply_mark_to_face(const QString& id, const QString& kind, const QVariant& value)
{
    const auto entry = _face_set_by_id(id);
    if (closing || !entry)
        return;
    const QVariant person = entry->value(QStringLiteral("embedding"));
    QList<MediaValue> photos;
    for (const QString& path : all_paths) {
        if (!folder.scan.is_file(path))
            continue;
        const PhotoDetail detail = photo_details.value(QFileInfo(path).fileName());
        // One matching face is enough, and the break keeps a photo with two matching faces from
        // being listed twice. Face entries that are not maps are skipped.
        for (const QVariant& face : detail.value(QStringLiteral("faces")).toList()) {
            if (face.typeId() == QMetaType::QVariantMap
                && reaches(_face_similarity(face.toMap().value(QStringLiteral("embedding")), person),
                           FACE_SAME_PERSON_THRESHOLD)) {
                photos.append(MediaValue(path));
                break;
            }
        }
    }
    // Like any other mark: edit stamp, folder cache, sidecar and service queue, so a later sidecar
    // merge does not take it back.
    marks->write_marks(photos, { { kind, value } });
    grid->viewport()->update();
    _apply_view();
}

} // namespace tsm
