#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTextEdit>
#include <QVariantList>

#include <optional>

class QComboBox;
class QCompleter;
class QListWidget;
class QStringListModel;

// Comments with replacement codes: a comment stays raw everywhere (cache, service, the editors'
// model) and known codes are only shown as chips with their values; the XMP export expands them.
//
// Thread contract: the scanners are plain functions for any thread; the widgets are GUI thread only.
namespace tsm {

// One marker of a raw comment: a code in braces, backslashes or equals signs, an @word code,
// or a #word hashtag (tag true).
struct CodeMarker {
    int start = 0;
    int length = 0;
    QString code;  // the code, or for a tag the tag's own text ("#" and the word)
    bool tag = false;
    QString raw(const QString& text) const { return text.mid(start, length); }
};

// The markers of a text, left to right; at each position the first form that matches wins.
QList<CodeMarker> scan_code_markers(const QString& text);

// Code to value, in the order the codes first appeared; a later entry of a code replaces its value.
class CodeLookup {
public:
    void insert(const QString& code, const QString& value);
    bool contains(const QString& code) const { return index_.contains(code); }
    QString value(const QString& code) const;
    const QList<QPair<QString, QString>>& entries() const { return entries_; }

private:
    QList<QPair<QString, QString>> entries_;
    QHash<QString, int> index_;
};

// The codes of every set (active id 0) or of the set with that id.
CodeLookup code_lookup(const QVariantList& sets, qint64 active_set_id);

// "{code} — {value}" as offered in the suggestion lists, and back.
QString suggestion_label(const QString& code, const QString& value);
QString code_of_label(const QString& label);

// An opener before the cursor that asks for suggestions.
struct CodeOffer {
    QChar opener;
    int position = 0;  // raw position of the opener
    QString fragment;  // text typed after it
};
// rich: the rich editor's rules (an empty @ fragment offers everything; a complete known @code
// offers nothing); otherwise the line edit's (an @ needs a word character; no line feeds).
std::optional<CodeOffer> find_code_offer(const QString& raw_before_cursor, const CodeLookup& lookup, bool rich);
// The labels of the codes whose label contains the fragment, case-insensitively.
QStringList matching_labels(const CodeLookup& lookup, const QString& fragment);
// Replaces opener..cursor by the opener, the code and its closer; cursor moves after it.
QString insert_code(const QString& raw, const CodeOffer& offer, int cursor, const QString& code, int& new_cursor);

// The one-line comment field of the mark bars and the comment dialog.
class RichCodeCommentEdit : public QTextEdit {
    Q_OBJECT
public:
    explicit RichCodeCommentEdit(QWidget* parent = nullptr);

    void set_codes(const QVariantList& sets, qint64 active_set_id);
    QString text() const;
    void setText(const QString& raw);
    // Display <-> raw cursor positions; a position inside a chip maps to after it.
    int raw_position(int display_position) const;
    int display_position(int raw_position) const;
    bool suggestions_visible() const;
    QListWidget* suggestion_list() const { return popup_; }
    void setPlaceholderText(const QString& text) { QTextEdit::setPlaceholderText(text); }

signals:
    void returnPressed();
    void editingFinished();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    void render(const QString& raw, std::optional<int> raw_cursor = std::nullopt);
    void contents_edited();
    void offer_codes();
    void insert_suggestion(const QString& label);
    void hide_suggestions();
    bool remove_chip_at(int display_position);

    CodeLookup lookup_;
    bool rendering_ = false;
    int chip_serial_ = 0;
    QListWidget* popup_ = nullptr;
    std::optional<CodeOffer> offer_;
};

// A line edit whose own text is the raw text, painted with chips; the batch rename template field.
class CodeCompletingLineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit CodeCompletingLineEdit(QWidget* parent = nullptr);

    void set_codes(const QVariantList& sets, qint64 active_set_id);
    QString text() const { return raw_; }
    void setText(const QString& raw);
    QCompleter* code_completer() const { return completer_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void user_edited(const QString& text);
    void offer_codes();
    void insert_suggestion(const QString& label);
    bool remove_markers(bool backward);

    QString raw_;
    CodeLookup lookup_;
    QCompleter* completer_ = nullptr;
    QStringListModel* completion_model_ = nullptr;
    std::optional<CodeOffer> offer_;
};

// The modal comment editor of one photo, with a set chooser when several sets are installed.
class CommentDialog : public QDialog {
    Q_OBJECT
public:
    CommentDialog(const QString& comment, const QVariantList& sets, qint64 active_set_id, QWidget* parent = nullptr);

    QString comment() const;
    RichCodeCommentEdit* editor() const { return editor_; }
    QComboBox* set_chooser() const { return chooser_; }

signals:
    // Another set was chosen; its codes are shown already.
    void activeSetChosen(qint64 set_id);

private:
    RichCodeCommentEdit* editor_ = nullptr;
    QComboBox* chooser_ = nullptr;
    QVariantList sets_;
};

} // namespace tsm
