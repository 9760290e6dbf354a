/*
 * Builds small .mo catalogues in memory and checks how they are parsed, how an interface language
 * is chosen, and how texts and capture dates come out in it. The catalogue bytes go either
 * straight to the parser or into a temporary locale folder, from which activation loads them by
 * language code. A stored choice is first reduced to a supported value or "system", and "system"
 * is then resolved against the locale name. Activation replaces state shared by the whole process,
 * so its checks depend on the order in which they run.
 */
#include "shell/constants.h"
#include "shell/i18n.h"
#include "shell/mo_catalogue.h"
#include "tests/support/fixtures.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtEndian>
#include <utility>
#include <vector>
#include <gtest/gtest.h>

namespace {

// A little-endian .mo file of the given pairs (the first pair may be the empty header).
QByteArray mo_bytes(const std::vector<std::pair<QByteArray, QByteArray>>& pairs)
{
    // The layout is a 28-byte header, two tables of 8 bytes per pair, then the strings. With the
    // single pair "Да" and "Yes" the tables start at 28 and 36 and the strings at 44.
    const quint32 count = quint32(pairs.size());
    const quint32 originals = 28;
    const quint32 translations = originals + count * 8;
    quint32 offset = translations + count * 8;
    QByteArray tables;
    QByteArray strings;
    QByteArray original_table;
    QByteArray translation_table;
    auto word = [](QByteArray& out, quint32 value) {
        char bytes[4];
        qToLittleEndian(value, bytes);
        out.append(bytes, 4);
    };
    // The first pass lays out the originals and the second the translations, while one running
    // offset covers both. In the one-pair example "Да" takes 4 bytes plus its NUL, so "Yes" lands
    // at 49 and the file is 53 bytes long.
    for (int side = 0; side < 2; ++side) {
        for (const auto& pair : pairs) {
            const QByteArray& text = side == 0 ? pair.first : pair.second;
            word(side == 0 ? original_table : translation_table, quint32(text.size()));
            word(side == 0 ? original_table : translation_table, offset);
            // The terminating NUL is stored but not counted in the table's length, hence the extra
            // 1 in the offset.
            strings += text + '\0';
            offset += quint32(text.size()) + 1;
        }
    }
    QByteArray file;
    // Seven 32-bit words: magic, revision 0, pair count, the two table offsets, and an empty hash
    // table. Changing their number would make the constant 28 wrong.
    for (quint32 value : {0x950412deu, 0u, count, originals, translations, 0u, 0u})
        word(file, value);
    return file + original_table + translation_table + strings;
}

TEST(MoCatalogue, TranslatesSingularAndPluralEntries)
{
    // Plural entries keep their forms in one string separated by NUL. The explicit sizes are
    // needed because a QByteArray made from a plain literal stops at the first NUL; the 1 taken
    // off is the literal's own terminator.
    const auto catalogue = tsm::MoCatalogue::parse(mo_bytes({
        {"", "Content-Type: text/plain; charset=UTF-8\n"},
        {"Закрыть", "Close"},
        {QByteArray("%n файл\0%n файла", sizeof("%n файл\0%n файла") - 1),
         QByteArray("%n file\0%n files", sizeof("%n file\0%n files") - 1)},
    }));
    ASSERT_TRUE(catalogue.has_value());
    EXPECT_EQ(catalogue->translate("Закрыть"), "Close");
    // The singular form alone is the key of a plural entry, and the first translated form is the
    // answer.
    EXPECT_EQ(catalogue->translate("%n файл"), "%n file");
    // A null result tells the caller that there is no translation. The empty text gives null too,
    // although the header entry is stored under it.
    EXPECT_TRUE(catalogue->translate("Нет такого").isNull());
    EXPECT_TRUE(catalogue->translate("").isNull());
}

TEST(MoCatalogue, BigEndianFilesAreRead)
{
    QByteArray bytes = mo_bytes({{"Да", "Yes"}});
    // Swaps the 28 header bytes and the two 8-byte table entries of the single pair, 11 words in
    // all. The strings begin at 44 and stay as they are, since byte order concerns only the
    // numbers.
    for (int i = 0; i + 4 <= 28 + 16; i += 4)
        std::reverse(bytes.begin() + i, bytes.begin() + i + 4);
    const auto catalogue = tsm::MoCatalogue::parse(bytes);
    ASSERT_TRUE(catalogue.has_value());
    EXPECT_EQ(catalogue->translate("Да"), "Yes");
}

TEST(MoCatalogue, MalformedFilesAreRefusedWithoutCrashing)
{
    const QByteArray good = mo_bytes({{"Да", "Yes"}});
    QByteArray huge_count = good;
    // Byte 8 holds the pair count. Multiplied by the 8 bytes of a table entry, this value no
    // longer fits in 32 bits, so a bounds check done in 32 bits could wrap.
    qToLittleEndian<quint32>(0x7fffffff, huge_count.data() + 8);
    QByteArray string_outside = good;
    // The first original's entry is its length at 28 and its offset at 32; only the offset is
    // changed, to a place far past the end.
    qToLittleEndian<quint32>(0xfffffff0, string_outside.data() + 28 + 4);
    QByteArray future_revision = good;
    // The upper 16 bits of the revision are the major number, here 2.
    qToLittleEndian<quint32>(0x00020000, future_revision.data() + 4);
    // The lengths matter: 27 bytes is one short of a header, while 64 zero bytes are enough for
    // one but lack the magic.
    for (const QByteArray& bytes : {QByteArray(), QByteArray("short"), good.left(27), huge_count,
                                    string_outside, future_revision, QByteArray(64, '\0')}) {
        QString error;
        EXPECT_FALSE(tsm::MoCatalogue::parse(bytes, &error).has_value());
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(Language, StoredChoiceFallsBackToSystem)
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath("tsmaro.ini"), QSettings::IniFormat);
    EXPECT_EQ(tsm::stored_language(settings), "system");
    // Only exact codes are kept, so "DE" in capitals counts as unknown just like "fr".
    for (const auto& [stored, expected] : std::vector<std::pair<QString, QString>>{
             {"de", "de"}, {"zh", "zh"}, {"system", "system"}, {"fr", "system"}, {"DE", "system"}, {"", "system"}}) {
        settings.setValue("interface/language", stored);
        EXPECT_EQ(tsm::stored_language(settings), expected) << stored.toStdString();
    }
}

TEST(Language, SystemLocaleResolvesToSupportedCode)
{
    struct Case {
        QString choice, locale, expected;
    };
    // A supported choice wins over the locale. Otherwise the language part of the locale decides,
    // whatever its region, and English is the last resort: "fr" with de_DE gives "de", "system"
    // with pt_BR gives "en".
    for (const Case& c : std::vector<Case>{{"system", "pt_BR", "en"},
                                           {"system", "de_AT", "de"},
                                           {"system", "zh_TW", "zh"},
                                           {"system", "ru_RU", "ru"},
                                           {"system", "", "en"},
                                           {"system", "C", "en"},
                                           {"fr", "de_DE", "de"},
                                           {"zh", "de_DE", "zh"},
                                           {"ru", "en_US", "ru"}}) {
        EXPECT_EQ(tsm::resolve_language(c.choice, c.locale), c.expected)
            << c.choice.toStdString() << " " << c.locale.toStdString();
    }
}

TEST(Language, QtCatalogueSuffix)
{
    // Only Chinese needs a region in the name here; the other codes pass through, even "pt", which
    // is not an interface language.
    EXPECT_EQ(tsm::qt_translation_name(QString("zh")), "zh_CN");
    EXPECT_EQ(tsm::qt_translation_name(QString("de")), "de");
    EXPECT_EQ(tsm::qt_translation_name(QString("pt")), "pt");
}

// Activation changes process-wide state: these cases run in order within one test.
TEST(Language, ActivationLoadsCatalogueOrKeepsSourceTexts)
{
    QTemporaryDir locale;
    tsm::test::write_file(locale.filePath("de/LC_MESSAGES/zarvo.mo"), mo_bytes({{"Закрыть", "Schließen"}}));

    EXPECT_EQ(tsm::activate(QString("system"), "de_AT", locale.path()), "de");
    EXPECT_EQ(tsm::active_language(), "de");
    EXPECT_EQ(tsm::gettext("Закрыть"), "Schließen");
    EXPECT_EQ(tsm::gettext(QString("Закрыть")), "Schließen");
    // An entry missing from the loaded catalogue gives back its source text, not the null that the
    // catalogue itself reports.
    EXPECT_EQ(tsm::gettext("Нет перевода"), "Нет перевода");
    EXPECT_EQ(tsm::qt_translation_name(), "de");

    // No English catalogue: Russian texts, but the active language is still English.
    EXPECT_EQ(tsm::activate(QString("en"), "de_AT", locale.path()), "en");
    EXPECT_EQ(tsm::active_language(), "en");
    // The German translation must be gone by now, or a failed load would leave the previous
    // language's texts on screen.
    EXPECT_EQ(tsm::gettext("Закрыть"), "Закрыть");

    EXPECT_EQ(tsm::activate(QString("zh"), "de_AT", locale.path()), "zh");
    EXPECT_EQ(tsm::qt_translation_name(), "zh_CN");

    EXPECT_EQ(tsm::activate(QString("ru"), "de_AT", locale.path()), "ru");
}

TEST(Language, ShippedCataloguesCompile)
{
    // Russian is not listed because the source texts are themselves Russian.
    for (const auto& [code, expected] : std::vector<std::pair<QString, QString>>{
             {"en", "Error log"}, {"de", "Fehlerprotokoll"}, {"zh", "错误日志"}}) {
        const auto catalogue =
            tsm::MoCatalogue::load(tsm::test::build_dir() + "/data/locale/" + code + "/LC_MESSAGES/zarvo.mo");
        ASSERT_TRUE(catalogue.has_value()) << code.toStdString();
        EXPECT_EQ(catalogue->translate("Лог ошибок"), expected);
    }
}

TEST(CaptureDate, DisplayPerLanguage)
{
    struct Case {
        QVariant value;
        QString language, expected;
    };
    // The clock reading is shown as written: a +03:00 or Z suffix shifts nothing, and fractions
    // are dropped. Missing seconds or a missing time become zeros, while an impossible date or
    // hour gives an empty text, not a neighbouring valid moment.
    for (const Case& c : std::vector<Case>{
             {"2024-05-03T14:07:09", "ru", "14:07:09 3 мая 2024"},
             {"2024-05-03T14:07:09", "de", "14:07:09 3 Mai 2024"},
             {"2024-05-03T14:07:09", "zh", "14:07:09 2024年5月3日"},
             {"2024-05-03T14:07:09", "en", "14:07:09 3 May 2024"},
             {"2024-03-03T14:07:09", "de", "14:07:09 3 Mär 2024"},
             {"2024-12-31T23:59:59.123456+03:00", "en", "23:59:59 31 Dec 2024"},
             {"2024-01-09T08:05:00Z", "ru", "08:05:00 9 янв 2024"},
             {"2024-01-09T08:05", "en", "08:05:00 9 Jan 2024"},
             {"2024-05-03", "en", "00:00:00 3 May 2024"},
             {"", "en", ""},
             {QVariant(), "en", ""},
             {"not a date", "en", ""},
             {"2024-02-30T10:00:00", "en", ""},
             {"2024-05-03T25:00:00", "en", ""},
         }) {
        EXPECT_EQ(tsm::capture_datetime_display(c.value, c.language), c.expected)
            << c.value.toString().toStdString() << " " << c.language.toStdString();
    }
}

} // namespace
