/*
 * Shows markers such as {code} or #tag as coloured chips and offers matching codes while the user
 * types. scan_code_markers finds the markers, CodeLookup supplies the values, and find_code_offer,
 * matching_labels and insert_code serve the suggestions of both editors. The rich editor redraws
 * its document from the raw text after an edit and reads the raw text back from the character
 * formats, so shown and raw positions differ and have to be converted. The line edit holds the raw
 * text itself and only paints chips over it. CommentDialog wraps the rich editor and lets the user
 * switch sets.
 */
#include "viewer/comment_editors.h"

#include "shell/i18n.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCompleter>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QListWidget>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStringListModel>
#include <QStyleOptionFrame>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tsm {

namespace {

// The raw marker of a chip rides in its characters' format, so the raw text is always rebuilt
// from what is shown; the serial keeps two equal chips side by side from merging into one.
constexpr int CODE_TOKEN_RAW = QTextFormat::UserProperty + 1;  // 1025
constexpr int CODE_TOKEN_SERIAL = QTextFormat::UserProperty + 2;

const QString CODE_CHIP_COLOR = QStringLiteral("#3867a8");
const QString TAG_CHIP_COLOR = QStringLiteral("#765b9a");
const QString CHIP_TEXT_COLOR = QStringLiteral("#f7fbff");
const QString LABEL_SEPARATOR = QStringLiteral(" \u2014 ");
// '#' is absent on purpose of these lookups: tags become chips but no codes are offered for them.
const QString OPENERS = QStringLiteral("{\\=@");

bool is_word_char(QChar c)
{
    // Letters of every script count, so Cyrillic codes and tags work after '@' and '#'.
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

QChar closer_of(QChar opener)
{
    // A backslash and '=' close with themselves, as in =ab=, while '{' needs '}'.
    return opener == QLatin1Char('{') ? QLatin1Char('}') : opener;
}

QString closer_text(QChar opener)
{
    // An '@' marker has no closer; it ends at the first character that is not a word character.
    return opener == QLatin1Char('@') ? QString() : QString(closer_of(opener));
}

// One run of the shown document: plain text, or a chip standing for a raw marker.
struct Segment {
    // Display offsets are document positions, raw offsets index the rebuilt text. If x stands for
    // "Value", the raw text "a {x} b" gives "a " at 0 in both, a chip at display 2 with length 5
    // and raw 2 with length 3, and " b" at display 7 and raw 5.
    int display_start = 0;
    int display_length = 0;
    int raw_start = 0;
    int raw_length = 0;
    bool chip = false;
    // The marker for a chip; for plain text the same characters that are shown.
    QString raw;
};

QList<Segment> segments_of(const QTextDocument& document)
{
    QList<Segment> segments;
    int raw = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        // The break between two blocks belongs to no fragment, yet it takes one document position.
        // It gets a segment of its own, or positions on later lines would be off and the raw text
        // would lose its line breaks.
        if (block != document.begin()) {
            segments.append({ block.position() - 1, 1, raw, 1, false, QStringLiteral("\n") });
            raw += 1;
        }
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            Segment segment;
            segment.display_start = fragment.position();
            segment.display_length = fragment.length();
            // A fragment is a run of characters with one format, so the property marks the whole
            // run as one chip.
            segment.chip = format.hasProperty(CODE_TOKEN_RAW);
            segment.raw = segment.chip ? format.property(CODE_TOKEN_RAW).toString() : fragment.text();
            segment.raw_start = raw;
            segment.raw_length = segment.raw.length();
            raw += segment.raw_length;
            segments.append(segment);
        }
    }
    return segments;
}

bool word_only(const QString& text)
{
    // True for an empty text as well, which is why find_code_offer tests for that separately.
    return std::all_of(text.cbegin(), text.cend(), is_word_char);
}

QTextCharFormat plain_format()
{
    // Without the raw marker property, text in this format is read back as plain text.
    return QTextCharFormat();
}

} // namespace

// --- Markers and lookups ---

QList<CodeMarker> scan_code_markers(const QString& text)
{
    // One pass from left to right, so markers come in rising order and do not overlap; callers
    // rely on this when they copy the text between them. "{ab} #x" gives a code "ab" at 0 with
    // length 4 and a tag "#x" at 5 with length 2.
    QList<CodeMarker> markers;
    const int size = text.size();
    int i = 0;
    while (i < size) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('{') || c == QLatin1Char('\\') || c == QLatin1Char('=')) {
            const int end = text.indexOf(closer_of(c), i + 1);
            // end is -1 without a closer and i + 1 for an empty pair such as "{}". In both cases
            // the opener counts as ordinary text and the scan moves on by one character: "==a="
            // yields the marker "=a=" at 1.
            if (end > i + 1) {
                markers.append({ i, end - i + 1, text.mid(i + 1, end - i - 1), false });
                // Resuming behind the closer keeps it from opening a marker: "=a=b=" holds one
                // marker, and "b=" stays plain.
                i = end + 1;
                continue;
            }
        } else if (c == QLatin1Char('@') || c == QLatin1Char('#')) {
            int end = i + 1;
            while (end < size && is_word_char(text.at(end)))
                ++end;
            if (end > i + 1) {
                const bool tag = c == QLatin1Char('#');
                // A tag keeps its '#', since that is the text its chip shows; an '@' code drops
                // the sign, since it is looked up by its bare name.
                markers.append({ i, end - i, tag ? text.mid(i, end - i) : text.mid(i + 1, end - i - 1), tag });
                i = end;
                continue;
            }
        }
        ++i;
    }
    return markers;
}

void CodeLookup::insert(const QString& code, const QString& value)
{
    // A repeated code takes the later value but keeps its first place in the list.
    if (const auto found = index_.constFind(code); found != index_.cend()) {
        entries_[found.value()].second = value;
        return;
    }
    // index_ holds positions in entries_, which keeps the order of insertion for the suggestion
    // list.
    index_.insert(code, static_cast<int>(entries_.size()));
    entries_.append({ code, value });
}

QString CodeLookup::value(const QString& code) const
{
    // An unknown code and a code with an empty value both give an empty string; contains() tells
    // them apart.
    const auto found = index_.constFind(code);
    return found == index_.cend() ? QString() : entries_.at(found.value()).second;
}

CodeLookup code_lookup(const QVariantList& sets, qint64 active_set_id)
{
    // With id 0 the sets are merged in order, so a later set's value replaces an earlier one for
    // the same code. An id that matches no set gives an empty lookup.
    CodeLookup lookup;
    for (const QVariant& set : sets) {
        const QVariantMap map = set.toMap();
        if (active_set_id != 0 && map.value(QStringLiteral("id")).toLongLong() != active_set_id)
            continue;
        for (const QVariant& entry : map.value(QStringLiteral("codes")).toList()) {
            if (entry.typeId() != QMetaType::QVariantMap)
                continue;
            const QVariantMap code = entry.toMap();
            lookup.insert(code.value(QStringLiteral("code")).toString(), code.value(QStringLiteral("value")).toString());
        }
    }
    return lookup;
}

QString suggestion_label(const QString& code, const QString& value)
{
    return code + LABEL_SEPARATOR + value;
}

QString code_of_label(const QString& label)
{
    // The first separator ends the code, so a value may contain another: "x — a — b" gives "x". A
    // label without one is returned whole.
    const int separator = label.indexOf(LABEL_SEPARATOR);
    return separator < 0 ? label : label.left(separator);
}

std::optional<CodeOffer> find_code_offer(const QString& raw_before_cursor, const CodeLookup& lookup, bool rich)
{
    // The nearest opener before the cursor starts the offer, and the text after it is the
    // fragment. "see {ab" gives '{' at 4 with the fragment "ab"; once '}' is typed, the fragment
    // contains the closer and nothing is offered.
    int position = -1;
    for (const QChar opener : OPENERS)
        position = std::max(position, static_cast<int>(raw_before_cursor.lastIndexOf(opener)));
    if (position < 0)
        return std::nullopt;
    const QChar opener = raw_before_cursor.at(position);
    const QString fragment = raw_before_cursor.mid(position + 1);
    if (!rich && fragment.contains(QLatin1Char('\n')))
        return std::nullopt;
    if (opener == QLatin1Char('@')) {
        // A space or other sign after '@' ends the offer. A bare '@' lists the codes in the rich
        // editor but not in the line edit.
        if (!word_only(fragment) || (!rich && fragment.isEmpty()))
            return std::nullopt;
        // In the rich editor a complete known code ends the offer.
        if (rich && lookup.contains(fragment))
            return std::nullopt;
    } else if (fragment.contains(closer_of(opener))) {
        return std::nullopt;
    }
    return CodeOffer { opener, position, fragment };
}

QStringList matching_labels(const CodeLookup& lookup, const QString& fragment)
{
    QStringList labels;
    for (const auto& [code, value] : lookup.entries()) {
        const QString label = suggestion_label(code, value);
        // The whole label is searched, so typing part of a value finds its code too. An empty
        // fragment matches every entry.
        if (label.contains(fragment, Qt::CaseInsensitive))
            labels.append(label);
    }
    return labels;
}

QString insert_code(const QString& raw, const CodeOffer& offer, int cursor, const QString& code, int& new_cursor)
{
    // Replaces the text from the opener up to the cursor. For "a {x b" with the opener at 2, the
    // cursor at 4 and the code "xy", the result is "a {xy} b" and the new cursor is 6, behind the
    // closer.
    const QString inserted = QString(offer.opener) + code + closer_text(offer.opener);
    new_cursor = offer.position + static_cast<int>(inserted.size());
    // If the cursor now stands before the opener, the larger position is used, so text ahead of
    // the opener is not repeated.
    return raw.left(offer.position) + inserted + raw.mid(std::max(cursor, offer.position));
}

// --- Rich editor ---

RichCodeCommentEdit::RichCodeCommentEdit(QWidget* parent)
    : QTextEdit(parent)
{
    setAcceptRichText(false);
    setLineWrapMode(QTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(true);
    document()->setDocumentMargin(2);
    connect(this, &QTextEdit::textChanged, this, &RichCodeCommentEdit::contents_edited);
    connect(this, &QTextEdit::cursorPositionChanged, this, [this] {
        // Text typed next to a chip is plain text, never part of the chip. (With a selection
        // this would re-format the selected characters instead.)
        if (!rendering_ && !textCursor().hasSelection() && textCursor().charFormat().hasProperty(CODE_TOKEN_RAW))
            setCurrentCharFormat(plain_format());
    });

    popup_ = new QListWidget(this);
    popup_->setObjectName(QStringLiteral("codeSuggestionPopup"));
    // A tooltip-type window floats over everything and is never activated, so the editor
    // keeps the keyboard while the list shows.
    popup_->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    popup_->setAttribute(Qt::WA_ShowWithoutActivating);
    // Clicking the list must not take the focus from the editor: focusOutEvent drops offer_, and
    // insert_suggestion does nothing without it.
    popup_->setFocusPolicy(Qt::NoFocus);
    popup_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    popup_->hide();
    connect(popup_, &QListWidget::itemClicked, this,
        [this](QListWidgetItem* item) { insert_suggestion(item->text()); });
}

void RichCodeCommentEdit::set_codes(const QVariantList& sets, qint64 active_set_id)
{
    // The chips go back to their markers and are drawn again with the new values, so the raw text
    // survives a change of set. The cursor moves to the end.
    const QString raw = text();
    lookup_ = code_lookup(sets, active_set_id);
    render(raw);
}

QString RichCodeCommentEdit::text() const
{
    QString raw;
    for (const Segment& segment : segments_of(*document()))
        raw += segment.raw;
    return raw;
}

void RichCodeCommentEdit::setText(const QString& raw)
{
    // offer_ holds a position in the old text and would be wrong for the new one.
    hide_suggestions();
    render(raw);
}

int RichCodeCommentEdit::raw_position(int display_position) const
{
    // The first segment that touches the position decides, both ends included. A position inside a
    // chip maps to the end of its marker. With x shown as "Value" in "a {x} b", display 4 gives
    // raw 5, while display 2 still belongs to "a " and gives raw 2.
    for (const Segment& segment : segments_of(*document())) {
        const int end = segment.display_start + segment.display_length;
        if (display_position < segment.display_start || display_position > end)
            continue;
        return segment.chip ? segment.raw_start + segment.raw_length
                            : segment.raw_start + display_position - segment.display_start;
    }
    return static_cast<int>(text().size());
}

int RichCodeCommentEdit::display_position(int raw_position) const
{
    // The reverse of raw_position: a raw position inside a marker lands behind its chip. In the
    // same example raw 4 gives display 7 and raw 2 gives display 2. Positions past the end go to
    // the end, and an empty document gives 0.
    const QList<Segment> segments = segments_of(*document());
    for (const Segment& segment : segments) {
        const int end = segment.raw_start + segment.raw_length;
        if (raw_position < segment.raw_start || raw_position > end)
            continue;
        return segment.chip ? segment.display_start + segment.display_length
                            : segment.display_start + raw_position - segment.raw_start;
    }
    return segments.isEmpty() ? 0 : segments.last().display_start + segments.last().display_length;
}

bool RichCodeCommentEdit::suggestions_visible() const
{
    return popup_->isVisible();
}

void RichCodeCommentEdit::render(const QString& raw, std::optional<int> raw_cursor)
{
    // Keeps contents_edited from answering this rewrite with another render, which would not end.
    // The flag has to stay set beyond endEditBlock, as the document reports its changes there.
    rendering_ = true;
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.removeSelectedText();
    cursor.setCharFormat(plain_format());
    int done = 0;
    for (const CodeMarker& marker : scan_code_markers(raw)) {
        // The gap since the previous marker is copied unchanged, which together with the markers
        // themselves keeps the raw text complete.
        cursor.insertText(raw.mid(done, marker.start - done), plain_format());
        const QString shown = marker.tag ? marker.code : lookup_.value(marker.code);
        // A code without a value would leave an empty chip, and its marker with it: shown raw.
        if ((marker.tag || lookup_.contains(marker.code)) && !shown.isEmpty()) {
            QTextCharFormat chip;
            chip.setBackground(QColor(marker.tag ? TAG_CHIP_COLOR : CODE_CHIP_COLOR));
            chip.setForeground(QColor(CHIP_TEXT_COLOR));
            chip.setFontWeight(QFont::DemiBold);
            // Stores the exact marker text, opener and closer included, since the value shown
            // cannot be turned back into it.
            chip.setProperty(CODE_TOKEN_RAW, marker.raw(raw));
            chip.setProperty(CODE_TOKEN_SERIAL, ++chip_serial_);
            cursor.insertText(shown, chip);
        } else {
            cursor.insertText(marker.raw(raw), plain_format());
        }
        done = marker.start + marker.length;
    }
    cursor.insertText(raw.mid(done), plain_format());
    cursor.endEditBlock();
    QTextCursor placed = textCursor();
    // The conversion reads the finished document, so it has to follow the inserts. Without a given
    // cursor the end of the raw text is used.
    placed.setPosition(display_position(raw_cursor.value_or(static_cast<int>(raw.size()))));
    setTextCursor(placed);
    // Otherwise text typed after a chip at the end would take over the chip's format and be lost
    // from the raw text.
    setCurrentCharFormat(plain_format());
    setToolTip(raw);
    rendering_ = false;
}

void RichCodeCommentEdit::contents_edited()
{
    if (rendering_)
        return;
    const QString raw = text();
    // The cursor is converted to a raw position before render clears the document. Drawing again
    // is what turns a marker into a chip as its closing character is typed.
    render(raw, raw_position(textCursor().position()));
    // The offer waits until the current event is done, so it works with the final text and cursor.
    QTimer::singleShot(0, this, &RichCodeCommentEdit::offer_codes);
}

void RichCodeCommentEdit::offer_codes()
{
    // The text may change while another widget has the focus; a list floating there would be out
    // of place.
    if (!hasFocus()) {
        hide_suggestions();
        return;
    }
    const QString raw = text();
    const int cursor = raw_position(textCursor().position());
    offer_ = find_code_offer(raw.left(cursor), lookup_, true);
    const QStringList labels = offer_ ? matching_labels(lookup_, offer_->fragment) : QStringList();
    if (labels.isEmpty()) {
        hide_suggestions();
        return;
    }
    popup_->clear();
    popup_->addItems(labels);
    popup_->setCurrentRow(0);
    const int row_height = std::max(1, popup_->sizeHintForRow(0));
    // The list is at least 240 pixels wide and at most 180 high, and scrolls beyond that: with
    // rows of 20 pixels, 3 labels give 64, while 10 would need 204 and get 180.
    popup_->resize(std::max(width(), 240), std::min(row_height * static_cast<int>(labels.size()) + 4, 180));
    // The list is a window of its own, so it is placed in screen coordinates.
    popup_->move(mapToGlobal(cursorRect().bottomLeft()));
    popup_->show();
}

void RichCodeCommentEdit::insert_suggestion(const QString& label)
{
    if (!offer_)
        return;
    const QString raw = text();
    const int cursor = raw_position(textCursor().position());
    int new_cursor = 0;
    const QString updated = insert_code(raw, *offer_, cursor, code_of_label(label), new_cursor);
    // This resets offer_, so it has to come after insert_code has used it.
    hide_suggestions();
    // render keeps contents_edited quiet, so inserting a code does not open the list again.
    render(updated, new_cursor);
    QTimer::singleShot(0, this, [this] { setFocus(); });
}

void RichCodeCommentEdit::hide_suggestions()
{
    if (popup_)
        popup_->hide();
    offer_.reset();
}

bool RichCodeCommentEdit::remove_chip_at(int display_position)
{
    // Takes the index of a character, not a gap between characters: a chip at 2 with length 5 is
    // hit from 2 to 6. The removal counts as an edit, so contents_edited draws the text again.
    for (const Segment& segment : segments_of(*document())) {
        if (!segment.chip || display_position < segment.display_start
            || display_position >= segment.display_start + segment.display_length)
            continue;
        QTextCursor cursor = textCursor();
        cursor.setPosition(segment.display_start);
        cursor.setPosition(segment.display_start + segment.display_length, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        return true;
    }
    return false;
}

void RichCodeCommentEdit::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    if (popup_->isVisible()) {
        if (key == Qt::Key_Down || key == Qt::Key_Up) {
            const int row = popup_->currentRow() + (key == Qt::Key_Down ? 1 : -1);
            // The selection stops at both ends of the list instead of wrapping around.
            popup_->setCurrentRow(std::clamp(row, 0, popup_->count() - 1));
            return;
        }
        if (key == Qt::Key_Tab) {
            if (QListWidgetItem* item = popup_->currentItem())
                insert_suggestion(item->text());
            return;
        }
        if (key == Qt::Key_Escape) {
            hide_suggestions();
            return;
        }
        // Enter does not take the suggestion; it closes the list and goes on as a normal Enter
        // below.
        if (enter)
            hide_suggestions();
    }
    // Reached only when no list is open, so the first Escape closes the list and the next one the
    // dialog.
    if (key == Qt::Key_Escape) {
        if (auto* dialog = qobject_cast<QDialog*>(window())) {
            dialog->reject();
            return;
        }
    }
    // Enter is not passed on to QTextEdit, so the key adds no line break.
    if (enter) {
        emit returnPressed();
        emit editingFinished();
        return;
    }
    // A chip is deleted as a whole. Backspace looks at the character before the cursor, Delete at
    // the one after it: for a chip from 2 to 7, Backspace works at 7 and Delete at 2. A selection
    // is left to QTextEdit.
    if ((key == Qt::Key_Backspace || key == Qt::Key_Delete) && !textCursor().hasSelection()) {
        const int position = textCursor().position();
        if (remove_chip_at(key == Qt::Key_Backspace ? position - 1 : position))
            return;
    }
    if (!event->text().isEmpty() && event->text().at(0).isPrint()) {
        // Typed over a selection: remove it first, so that the new text never takes a chip's format.
        if (textCursor().hasSelection())
            textCursor().removeSelectedText();
        setCurrentCharFormat(plain_format());
    }
    QTextEdit::keyPressEvent(event);
}

void RichCodeCommentEdit::focusOutEvent(QFocusEvent* event)
{
    hide_suggestions();
    QTextEdit::focusOutEvent(event);
    // Enter emits this signal too, so a listener may get it twice for one edit.
    emit editingFinished();
}

void RichCodeCommentEdit::insertFromMimeData(const QMimeData* source)
{
    if (source && source->hasText()) {
        QTextCursor cursor = textCursor();
        // Replaces the selection, if there is one. Pasted text goes in unformatted, and the redraw
        // that follows turns its markers into chips. Data without text is ignored.
        cursor.insertText(source->text(), plain_format());
    }
}

// --- Line edit ---

CodeCompletingLineEdit::CodeCompletingLineEdit(QWidget* parent)
    : QLineEdit(parent)
{
    completion_model_ = new QStringListModel(this);
    completer_ = new QCompleter(completion_model_, this);
    completer_->setCaseSensitivity(Qt::CaseInsensitive);
    completer_->setFilterMode(Qt::MatchContains);
    completer_->setCompletionMode(QCompleter::PopupCompletion);
    // Not installed as the field's own completer: only our insertion may change the text.
    completer_->setWidget(this);
    connect(completer_, qOverload<const QString&>(&QCompleter::activated), this,
        &CodeCompletingLineEdit::insert_suggestion);
    // textEdited reports typing but not setText, so code that changes the text for the user has to
    // emit it itself.
    connect(this, &QLineEdit::textEdited, this, &CodeCompletingLineEdit::user_edited);
}

void CodeCompletingLineEdit::set_codes(const QVariantList& sets, qint64 active_set_id)
{
    lookup_ = code_lookup(sets, active_set_id);
    // The text stays the same, but which markers are drawn as chips depends on the lookup.
    update();
}

void CodeCompletingLineEdit::setText(const QString& raw)
{
    // raw_ and the field's text are the same string, so cursorPosition() is a raw position and
    // needs no conversion here.
    raw_ = raw;
    QLineEdit::setText(raw);
    setToolTip(raw);
    update();
}

void CodeCompletingLineEdit::user_edited(const QString& text)
{
    raw_ = text;
    setToolTip(text);
    offer_codes();
}

void CodeCompletingLineEdit::offer_codes()
{
    offer_ = find_code_offer(raw_.left(cursorPosition()), lookup_, false);
    const QStringList labels = offer_ ? matching_labels(lookup_, offer_->fragment) : QStringList();
    if (labels.isEmpty()) {
        completer_->popup()->hide();
        return;
    }
    completion_model_->setStringList(labels);
    // The completer filters the labels again by the same rule as matching_labels, contained and
    // ignoring case, so none of them drops out.
    completer_->setCompletionPrefix(offer_->fragment);
    completer_->complete(cursorRect());
}

void CodeCompletingLineEdit::insert_suggestion(const QString& label)
{
    if (!offer_)
        return;
    int new_cursor = 0;
    const QString updated = insert_code(raw_, *offer_, cursorPosition(), code_of_label(label), new_cursor);
    offer_.reset();
    completer_->popup()->hide();
    setText(updated);
    // The cursor is placed before the signal, because user_edited reads its position to look for
    // the next offer.
    setCursorPosition(new_cursor);
    emit textEdited(updated);
    QTimer::singleShot(0, this, [this] { setFocus(); });
}

bool CodeCompletingLineEdit::remove_markers(bool backward)
{
    // Deletes whole markers and returns false if there was nothing to do, so the key gets its
    // normal handling. Markers of unknown codes count as well, although they are painted as plain
    // text.
    int start = 0;
    int end = 0;
    const QList<CodeMarker> markers = scan_code_markers(raw_);
    if (hasSelectedText()) {
        start = selectionStart();
        end = start + static_cast<int>(selectedText().size());
        // A selection grows to cover the markers it cuts into. In "ab{cd}e" the marker spans 2 to
        // 6, so a selection from 1 to 4 becomes 1 to 6 and leaves "ae". Markers do not overlap, so
        // the growth cannot pull in a neighbour.
        for (const CodeMarker& marker : markers)
            if (marker.start < end && marker.start + marker.length > start) {
                start = std::min(start, marker.start);
                end = std::max(end, marker.start + marker.length);
            }
    } else {
        const int cursor = cursorPosition();
        const auto found = std::find_if(markers.cbegin(), markers.cend(), [&](const CodeMarker& marker) {
            const int marker_end = marker.start + marker.length;
            // For a marker from 2 to 6, Backspace hits it with the cursor at 3 to 6 and Delete at
            // 2 to 5.
            return backward ? marker.start < cursor && cursor <= marker_end
                            : marker.start <= cursor && cursor < marker_end;
        });
        if (found == markers.cend())
            return false;
        start = found->start;
        end = found->start + found->length;
    }
    const QString updated = raw_.left(start) + raw_.mid(end);
    setText(updated);
    setCursorPosition(start);
    emit textEdited(updated);
    return true;
}

void CodeCompletingLineEdit::keyPressEvent(QKeyEvent* event)
{
    if (completer_->popup()->isVisible()) {
        // The completer's popup takes Enter, Tab and the arrows itself.
        switch (event->key()) {
        case Qt::Key_Enter:
        case Qt::Key_Return:
        case Qt::Key_Escape:
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            event->ignore();
            return;
        default:
            break;
        }
    }
    if ((event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete)
        && remove_markers(event->key() == Qt::Key_Backspace))
        return;
    QLineEdit::keyPressEvent(event);
}

void CodeCompletingLineEdit::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    update();
}

void CodeCompletingLineEdit::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    // Brings raw_ back in line with the field when editing ends.
    raw_ = QLineEdit::text();
    update();
}

void CodeCompletingLineEdit::paintEvent(QPaintEvent* event)
{
    QLineEdit::paintEvent(event);
    // An empty field keeps the normal painting, including its placeholder and caret.
    if (raw_.isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect area = contentsRect().adjusted(10, 1, -10, -1);
    // Covers the text and caret that QLineEdit has just painted; both are drawn again below, with
    // chips in place of markers.
    painter.fillRect(area, palette().base());
    painter.setClipRect(area);
    const QFontMetrics metrics = fontMetrics();
    // Centres the text vertically: with a height of 20, an ascent of 12 and a descent of 4 the
    // baseline lies 14 below the top, which leaves 2 pixels on either side.
    const int baseline = area.top() + (area.height() + metrics.ascent() - metrics.descent()) / 2;
    const int chip_height = std::max(18, area.height() - 4);
    const int cursor = cursorPosition();
    int x = area.left();
    std::optional<int> caret_x;
    // Draws a plain run, moves x past it and notes where the caret goes if the cursor lies in the
    // run, both ends included.
    const auto plain = [&](const QString& text, int raw_start) {
        if (cursor >= raw_start && cursor <= raw_start + text.size())
            caret_x = x + metrics.horizontalAdvance(text.left(cursor - raw_start));
        painter.setPen(palette().color(QPalette::Text));
        painter.drawText(x, baseline, text);
        x += metrics.horizontalAdvance(text);
    };
    int done = 0;
    for (const CodeMarker& marker : scan_code_markers(raw_)) {
        // Called even for an empty gap, because this run is what places the caret when the cursor
        // stands right before a marker.
        plain(raw_.mid(done, marker.start - done), done);
        if (marker.tag || lookup_.contains(marker.code)) {
            const QString shown = marker.tag ? marker.code : lookup_.value(marker.code);
            // Leaves 5 pixels on each side: a value 40 pixels wide makes a chip of 50, and the
            // next run starts 52 further on.
            const int chip_width = metrics.horizontalAdvance(shown) + 10;
            QPainterPath chip;
            chip.addRoundedRect(QRectF(x, area.top() + 2, chip_width, chip_height), 4, 4);
            painter.fillPath(chip, QColor(marker.tag ? TAG_CHIP_COLOR : CODE_CHIP_COLOR));
            painter.setPen(QColor(CHIP_TEXT_COLOR));
            painter.drawText(x + 5, baseline, shown);
            x += chip_width + 2;
            // A chip has no caret places inside, so a cursor within the marker is drawn behind the
            // chip.
            if (cursor > marker.start && cursor <= marker.start + marker.length)
                caret_x = x;
        } else {
            plain(marker.raw(raw_), marker.start);
        }
        done = marker.start + marker.length;
    }
    plain(raw_.mid(done), done);
    if (hasFocus() && caret_x)
        painter.fillRect(QRect(*caret_x, area.top() + 4, 1, std::max(1, area.height() - 8)), QColor("#f4f7fb"));
}

// --- Comment dialog ---

CommentDialog::CommentDialog(const QString& comment, const QVariantList& sets, qint64 active_set_id, QWidget* parent)
    : QDialog(parent)
    , sets_(sets)
{
    setWindowTitle(gettext("Комментарий"));
    setModal(true);
    setMinimumWidth(520);
    auto* layout = new QVBoxLayout(this);
    editor_ = new RichCodeCommentEdit(this);
    editor_->setObjectName(QStringLiteral("fullComment"));
    editor_->setFixedHeight(34);
    // The codes come first, so that the comment is drawn with its chips at once.
    editor_->set_codes(sets, active_set_id);
    editor_->setText(comment);
    layout->addWidget(editor_);
    connect(editor_, &RichCodeCommentEdit::returnPressed, this, &QDialog::accept);

    if (sets.size() > 1) {
        chooser_ = new QComboBox(this);
        for (const QVariant& set : sets) {
            const QVariantMap map = set.toMap();
            const QString name = map.value(QStringLiteral("name")).toString();
            chooser_->addItem(name.isEmpty() ? gettext("Без названия") : name, map.value(QStringLiteral("id")));
        }
        const int active = chooser_->findData(active_set_id);
        // An id that is not in the list, such as 0, shows the first set.
        chooser_->setCurrentIndex(active >= 0 ? active : 0);
        layout->addWidget(chooser_);
        // Connected after the first selection, so opening the dialog does not emit
        // activeSetChosen.
        connect(chooser_, &QComboBox::currentIndexChanged, this, [this] {
            const qint64 id = chooser_->currentData().toLongLong();
            // Only the values shown change; the raw comment stays the same.
            editor_->set_codes(sets_, id);
            emit activeSetChosen(id);
        });
    }
    QTimer::singleShot(0, editor_, [editor = editor_] { editor->setFocus(); });
}

QString CommentDialog::comment() const
{
    // Returns the text with its markers, not the values shown in the chips.
    return editor_->text();
}

} // namespace tsm
