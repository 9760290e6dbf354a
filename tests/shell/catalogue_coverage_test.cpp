// Every interface text the code translates must have its entry in each catalogue (data/po/en.po,
// de.po, zh.po), and no translation may lose a placeholder. The texts are collected from the
// sources: literals given to gettext, literals given to small helpers that pass their
// `const char*` parameter on to gettext, and every Cyrillic literal of a file that translates
// texts kept in a table (gettext of a variable).

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

#include <map>

namespace {

// One ordinary string literal on a single line. A backslash is taken together with the character
// after it, so an escaped quote does not end the match.
const QRegularExpression LITERAL(QStringLiteral(R"((?:u8)?"(?:[^"\\\n]|\\.)*")"));

// Comments become blanks, raw strings and character literals empty stand-ins, so that neither
// is mistaken for a call or a text.
QString strip_comments(const QString& source)
{
    // Captures the delimiter of a raw string, at most 16 characters, which is needed to find its
    // end.
    static const QRegularExpression raw_open(QStringLiteral(R"(^(?:u8|u|U|L)?R"([^(\s]{0,16})\()"));
    // Allows up to eight characters or escape pairs between the quotes, enough for a form such as
    // '\x41'.
    static const QRegularExpression char_literal(QStringLiteral(R"(^'(?:[^'\\\n]|\\.){1,8}')"));
    QString out;
    out.reserve(source.size());
    qsizetype i = 0;
    const qsizetype n = source.size();
    // Tells whether a position continues an identifier or number. The quote in 1'000 must not open
    // a character literal, nor the final R of a longer name a raw string.
    const auto identifier_before = [&](qsizetype at) {
        return at > 0 && (source[at - 1].isLetterOrNumber() || source[at - 1] == u'_');
    };
    while (i < n) {
        const QStringView rest = QStringView(source).mid(i);
        if (rest.startsWith(u"//")) {
            const qsizetype end = source.indexOf(u'\n', i);
            // Stops on the line break, not after it, so that the break is still copied to the
            // output.
            i = end < 0 ? n : end;
            continue;
        }
        if (rest.startsWith(u"/*")) {
            const qsizetype end = source.indexOf(QStringLiteral("*/"), i + 2);
            i = end < 0 ? n : end + 2;
            out += u' ';
            continue;
        }
        if (!identifier_before(i)) {
            // 24 characters hold the longest opening, a three-character prefix, the quote, 16 of
            // delimiter and the parenthesis, so the rest of the file need not be searched at every
            // position.
            const auto raw = raw_open.match(rest.left(24));
            if (raw.hasMatch()) {
                // For an opening R"x( the end is )x", so quotes inside the raw text do not close
                // it.
                const QString close = u')' + raw.captured(1) + u'"';
                const qsizetype end = source.indexOf(close, i + raw.capturedLength());
                i = end < 0 ? n : end + close.size();
                out += QStringLiteral("\"\"");
                continue;
            }
        }
        // An ordinary literal is copied whole, which keeps the // of a web address inside it from
        // being taken for a comment.
        if (source[i] == u'"') {
            qsizetype j = i + 1;
            // An escape is stepped over as a pair. With a backslash at the very end j can pass n,
            // which mid() tolerates and which ends the outer loop.
            while (j < n && source[j] != u'"' && source[j] != u'\n')
                j += source[j] == u'\\' ? 2 : 1;
            out += source.mid(i, j + 1 - i);
            i = j + 1;
            continue;
        }
        // Has to be recognised before copying: the quote in '"' would otherwise open a string and
        // swallow the code after it.
        if (source[i] == u'\'' && !identifier_before(i)) {
            const auto character = char_literal.match(rest.left(12));
            if (character.hasMatch()) {
                out += QStringLiteral("' '");
                i += character.capturedLength();
                continue;
            }
        }
        out += source[i];
        ++i;
    }
    return out;
}

// The text of one C++ literal with its quotes (and an optional u8 prefix).
QString literal_text(QString literal)
{
    if (literal.startsWith(QStringLiteral("u8")))
        literal.remove(0, 2);
    // Works on UTF-8 bytes because \x escapes give bytes, not characters: \xD0\x90 adds two bytes
    // that only together decode to the letter U+0410.
    const QByteArray body = literal.mid(1, literal.size() - 2).toUtf8();
    QByteArray bytes;
    for (qsizetype i = 0; i < body.size(); ++i) {
        if (body[i] != '\\' || i + 1 == body.size()) {
            bytes += body[i];
            continue;
        }
        const char escaped = body[++i];
        switch (escaped) {
        case 'n': bytes += '\n'; break;
        case 't': bytes += '\t'; break;
        case 'x': {
            // Here i stands on the x, and at most two digits after it are read. For \x41 end
            // becomes i + 3 and the value is 65; i is then set to the last digit, and the loop
            // steps past it.
            qsizetype end = i + 1;
            while (end < body.size() && end < i + 3 && std::isxdigit(static_cast<unsigned char>(body[end])))
                ++end;
            bytes += static_cast<char>(body.mid(i + 1, end - i - 1).toInt(nullptr, 16));
            i = end - 1;
            break;
        }
        // An escaped quote or backslash stands for itself.
        default: bytes += escaped;
        }
    }
    return QString::fromUtf8(bytes);
}

// Joins adjacent literals as the compiler does, so that a text split over several source lines is
// looked up as one identifier.
QString joined_literals(const QString& adjacent)
{
    QString text;
    for (const auto& match : LITERAL.globalMatch(adjacent))
        text += literal_text(match.captured());
    return text;
}

bool has_cyrillic(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x0400 && c.unicode() <= 0x04FF)
            return true;
    }
    return false;
}

// Translated text -> the file it was found in. `sources` maps file names to their text.
std::map<QString, QString> translated_texts(const std::map<QString, QString>& sources)
{
    // The lookbehind rejects longer names such as my_gettext, while tsm::gettext still matches
    // because a colon is allowed before the name.
    static const QRegularExpression call(QStringLiteral(R"((?<![A-Za-z0-9_])gettext\(\s*)"));
    // The argument of a call: adjacent literals, or a plain name, each followed by the closing
    // parenthesis; anything else is an expression.
    static const QRegularExpression literal_argument(
        QStringLiteral(R"(\G((?:(?:u8)?"(?:[^"\\\n]|\\.)*"\s*)+)\))"));
    // \G ties the match to the given offset, the point where the call pattern ended. The closing
    // parenthesis must follow the name, so an index or member access does not count as a plain
    // name.
    static const QRegularExpression identifier(QStringLiteral(R"(\G([A-Za-z_]\w*)\s*\))"));
    static const QRegularExpression function_head(
        QStringLiteral(R"((\w+)\s*\(([^()]*)\)\s*(?:const\s*)?(?:->\s*[\w:<>]+\s*)?\{)"));

    std::map<QString, QString> texts;
    QSet<QString> forwarders;
    QSet<QString> table_files;
    std::map<QString, QString> stripped;
    // Every file is stripped first, since the passes below work on these copies.
    for (const auto& [file, source] : sources)
        stripped[file] = strip_comments(source);

    for (const auto& [file, source] : stripped) {
        for (const auto& match : call.globalMatch(source)) {
            const auto literal = literal_argument.match(source, match.capturedEnd());
            if (literal.hasMatch()) {
                // emplace keeps an entry that is already there, so a text used in several files
                // stays with the file that was entered first.
                texts.emplace(joined_literals(literal.captured(1)), file);
                continue;
            }
            const auto name = identifier.match(source, match.capturedEnd());
            if (name.hasMatch()) {
                const QString argument = name.captured(1);
                // A helper whose own `const char*` parameter is translated: its callers' literals count.
                QRegularExpressionMatch head;
                // Looks only at the source before the call and keeps the last match, which is the
                // nearest function head above it.
                for (const auto& candidate : function_head.globalMatch(source.left(match.capturedStart())))
                    head = candidate;
                // The word boundary stops a parameter named source from matching one named
                // source_text.
                const QRegularExpression parameter(
                    QStringLiteral(R"(const\s+char\s*\*\s*%1\b)").arg(QRegularExpression::escape(argument)));
                if (head.hasMatch() && parameter.match(head.captured(2)).hasMatch()) {
                    forwarders.insert(head.captured(1));
                    continue;
                }
            }
            // Reached by an expression or by a name that is no such parameter. Its possible values
            // are unknown here, so the file's own literals are searched later.
            table_files.insert(file);
        }
    }
    // Runs only after every file has been scanned, because a helper may be called in a file that
    // comes before the one defining it.
    for (const QString& name : std::as_const(forwarders)) {
        // Takes a literal that opens the argument list and asks for nothing after it, so
        // done_of("...", 3) counts with its further argument.
        const QRegularExpression forwarded(QStringLiteral(R"((?<![A-Za-z0-9_])%1\(\s*((?:u8)?"(?:[^"\\\n]|\\.)*"))")
                                               .arg(QRegularExpression::escape(name)));
        for (const auto& [file, source] : stripped) {
            for (const auto& match : forwarded.globalMatch(source))
                texts.emplace(literal_text(match.captured(1)), file);
        }
    }
    for (const QString& file : std::as_const(table_files)) {
        for (const auto& match : LITERAL.globalMatch(stripped.at(file))) {
            const QString text = literal_text(match.captured());
            // A table file also holds literals that are no interface texts, such as "red"; the
            // Cyrillic letters tell them apart.
            if (has_cyrillic(text))
                texts.emplace(text, file);
        }
    }
    return texts;
}

// Expects a quote at both ends and removes them unseen. \n and \t are decoded, and another escaped
// character stands for itself.
QString po_unquote(const QString& quoted)
{
    QString text;
    const QString body = quoted.mid(1, quoted.size() - 2);
    for (qsizetype i = 0; i < body.size(); ++i) {
        if (body[i] != u'\\' || i + 1 == body.size()) {
            text += body[i];
            continue;
        }
        const QChar escaped = body[++i];
        text += escaped == u'n' ? QChar(u'\n') : escaped == u't' ? QChar(u'\t') : escaped;
    }
    return text;
}

// The entries of a catalogue that have a non-empty translation: identifier -> translation.
std::map<QString, QString> translated_entries(const QString& po_text)
{
    std::map<QString, QString> entries;
    QString id;
    QString translation;
    // Remembers which string a continuation line belongs to, since such a line is nothing but
    // quoted text.
    enum class Part { None, Id, Str } part = Part::None;
    // Stores the entry read so far. The empty identifier of the catalogue header and entries
    // without a translation are left out.
    const auto finish = [&] {
        if (part == Part::Str && !id.isEmpty() && !translation.isEmpty())
            entries[id] = translation;
    };
    for (QString line : po_text.split(u'\n')) {
        line = line.trimmed();
        if (line.startsWith(QStringLiteral("msgid "))) {
            // A new msgid is what ends the entry before it, so that one is stored before its
            // strings are overwritten.
            finish();
            id = po_unquote(line.mid(6).trimmed());
            translation.clear();
            part = Part::Id;
        } else if (line.startsWith(QStringLiteral("msgstr "))) {
            // Often empty at first, when the translation follows on continuation lines; these are
            // appended to it.
            translation = po_unquote(line.mid(7).trimmed());
            part = Part::Str;
        } else if (line.startsWith(u'"')) {
            (part == Part::Id ? id : translation) += po_unquote(line);
        }
    }
    // The last entry has no msgid after it and would be lost without this call.
    finish();
    return entries;
}

QSet<QString> translated_identifiers(const QString& po_text)
{
    QSet<QString> identifiers;
    for (const auto& entry : translated_entries(po_text))
        identifiers.insert(entry.first);
    return identifiers;
}

// The {name} placeholders of a text, sorted: a translation must keep every one of them.
QStringList placeholders(const QString& text)
{
    static const QRegularExpression placeholder(QStringLiteral(R"(\{\w+\})"));
    QStringList names;
    for (const auto& match : placeholder.globalMatch(text))
        names.append(match.captured());
    // A translation may change the order of placeholders, so sorting removes order from the
    // comparison. Repeats stay in the list, so their number has to agree too.
    names.sort();
    return names;
}

// A file that cannot be opened gives an empty text, not an error, so callers have to notice that
// themselves.
QString read_text(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

std::map<QString, QString> source_tree()
{
    const QDir root(qEnvironmentVariable("TSM_SOURCE_DIR"));
    std::map<QString, QString> sources;
    // Only these folders are searched. A new source folder has to be added here, or its texts go
    // unchecked.
    const QStringList folders = {"shell", "thumbgate", "imaging", "browser", "viewer", "ai", "files",
                                 "vornelix", "yandex", "retouch", "editor"};
    for (const QString& folder : folders) {
        QDirIterator files(root.filePath(folder), {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            // Names relative to the root keep the failure messages short and let the prefix test
            // below work wherever the tree lies.
            const QString name = root.relativeFilePath(path);
            // The catalogue lookup itself, not a caller.
            if (name.startsWith(QStringLiteral("shell/i18n.")))
                continue;
            sources[name] = read_text(path);
        }
    }
    return sources;
}

TEST(CatalogueScanner, FindsTheTextsOfEveryKindOfCall)
{
    // One small source for each way of collecting: direct calls, a forwarding helper and a table.
    // The first also holds a commented-out call and a quote character that could mislead the
    // scanner.
    const std::map<QString, QString> sources = {
        {"direct.cpp", QStringLiteral(R"(
            auto a = gettext("Открыть");
            auto b = tsm::gettext( "Длинный "
                                   "текст\n" );
            // gettext("В комментарии")
            /* gettext("В блоке") */
            auto c = QStringLiteral("Не переводится");
            char quote = '"';
            auto d = gettext("После кавычки");
        )")},
        {"helper.cpp", QStringLiteral(R"(
            QString done_of(const char* source, int done)
            {
                return gettext(source).replace("{done}", QString::number(done));
            }
            auto e = done_of("Анализ: {done}", 3);
        )")},
        {"table.cpp", QStringLiteral(R"(
            const char* colours[] = {"Красная", "Синяя", "red"};
            for (const char* colour : colours) list << gettext(colour);
        )")},
    };
    const std::map<QString, QString> texts = translated_texts(sources);
    QStringList found;
    for (const auto& entry : texts)
        found.append(entry.first);
    found.sort();
    // Missing on purpose are the two commented texts, the literal given to QStringLiteral and
    // "red", which has no Cyrillic letter.
    QStringList expected = {"Открыть", "Длинный текст\n", "После кавычки", "Анализ: {done}",
                            "Красная", "Синяя"};
    expected.sort();
    EXPECT_EQ(found, expected);
    EXPECT_EQ(texts.at("Синяя"), "table.cpp");
}

TEST(CatalogueScanner, ReadsOnlyTranslatedCatalogueEntries)
{
    // Covers the header, a one-line entry, an entry continued over lines, an untranslated one and
    // escaped quotes. The header and the untranslated entry must not be reported.
    const QSet<QString> ids = translated_identifiers(QStringLiteral(R"(msgid ""
msgstr "Content-Type: text/plain; charset=UTF-8\n"

msgid "Один"
msgstr "One"

msgid "Две "
"строки"
msgstr ""
"Two lines"

msgid "Без перевода"
msgstr ""

msgid "Кавычки \"в\" тексте"
msgstr "Quotes"
)"));
    EXPECT_EQ(ids, QSet<QString>({"Один", "Две строки", "Кавычки \"в\" тексте"}));
}

QString catalogue_path(const QString& code)
{
    return QDir(qEnvironmentVariable("TSM_SOURCE_DIR")).filePath(QStringLiteral("data/po/%1.po").arg(code));
}

// The parameter is the language code, which is also the catalogue's file name.
class Catalogue : public testing::TestWithParam<const char*> {};

TEST_P(Catalogue, HasEveryTranslatedTextOfTheCode)
{
    // With an empty value QDir would mean the current directory, and the test would search the
    // wrong tree.
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("TSM_SOURCE_DIR"));
    const QString code = QString::fromLatin1(GetParam());
    const std::map<QString, QString> sources = source_tree();
    // These lower limits keep the test from passing on nothing, for instance when the root is
    // wrong or the scanner finds no calls.
    ASSERT_GT(sources.size(), 20u);
    const std::map<QString, QString> texts = translated_texts(sources);
    ASSERT_GT(texts.size(), 50u);
    // An unreadable catalogue gives an empty set here, so every text is then listed as missing.
    const QSet<QString> catalogue = translated_identifiers(read_text(catalogue_path(code)));
    QStringList missing;
    for (const auto& [text, file] : texts) {
        if (!catalogue.contains(text))
            missing.append(file + QStringLiteral(": ") + text);
    }
    missing.sort();
    EXPECT_TRUE(missing.isEmpty()) << "Texts without an entry in data/po/" << GetParam() << ".po:\n"
                                   << missing.join(u'\n').toStdString();
}

TEST_P(Catalogue, KeepsEveryPlaceholderOfTheSourceText)
{
    const std::map<QString, QString> entries = translated_entries(read_text(catalogue_path(GetParam())));
    // Without entries the loop below would check nothing and the test would pass.
    ASSERT_FALSE(entries.empty());
    QStringList broken;
    for (const auto& [id, translation] : entries) {
        // "{done} of {total}" may become "{total}: {done}", but a dropped, renamed or added
        // placeholder makes the lists differ.
        if (placeholders(id) != placeholders(translation))
            broken.append(id + QStringLiteral(" -> ") + translation);
    }
    EXPECT_TRUE(broken.isEmpty()) << "Translations that lose or invent a placeholder:\n"
                                  << broken.join(u'\n').toStdString();
}

// The lambda makes the language code the test's suffix, so a failure names its catalogue instead
// of a number.
INSTANTIATE_TEST_SUITE_P(Languages, Catalogue, testing::Values("en", "de", "zh"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace
