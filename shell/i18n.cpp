/*
 * Chooses the interface language and serves translated texts from one process-wide state. activate
 * settles a code from the explicit choice, the stored setting or the system locale, loads the
 * matching catalogue and puts both into the state under a mutex. gettext copies that state under
 * the same mutex and looks the message up outside it, so a lookup keeps its catalogue alive even
 * if activate replaces it meanwhile. Until activate has run there is no catalogue and messages
 * come back as written.
 */
#include "shell/i18n.h"

#include "shell/mo_catalogue.h"
#include "shell/runtime_paths.h"
#include "shell/settings.h"

#include <QDir>
#include <QLocale>
#include <QSettings>
#include <memory>
#include <mutex>

namespace tsm {

namespace {

struct ActiveLanguage {
    QString code = QStringLiteral("ru");
    std::shared_ptr<const MoCatalogue> catalogue; // none: every message stands as written
};

// Guards both fields together, so a reader never pairs the code of one language with the catalogue
// of another.
std::mutex active_mutex;
ActiveLanguage active_state;

ActiveLanguage snapshot()
{
    std::lock_guard lock(active_mutex);
    return active_state;
}

std::shared_ptr<const MoCatalogue> load_catalogue(const QString& code, const QString& directory)
{
    // The source messages are Russian already, so a null catalogue is the normal state for ru.
    if (code == QStringLiteral("ru"))
        return nullptr;
    const QString path = QDir(directory).filePath(code + QStringLiteral("/LC_MESSAGES/") + DOMAIN
                                                  + QStringLiteral(".mo"));
    auto catalogue = MoCatalogue::load(path);
    // A missing or malformed file is not reported: the language still becomes active and its texts
    // appear in Russian.
    if (!catalogue)
        return nullptr;
    return std::make_shared<const MoCatalogue>(std::move(*catalogue));
}

} // namespace

const std::vector<std::pair<QString, QString>>& supported_languages()
{
    static const std::vector<std::pair<QString, QString>> languages{
        {QStringLiteral("ru"), QStringLiteral("Русский")},
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("de"), QStringLiteral("Deutsch")},
        {QStringLiteral("zh"), QStringLiteral("中文")},
    };
    return languages;
}

QString gettext(const char* source_message)
{
    const auto catalogue = snapshot().catalogue;
    if (catalogue) {
        const QString translated = catalogue->translate(QByteArray(source_message));
        if (!translated.isNull())
            return translated;
    }
    return QString::fromUtf8(source_message);
}

QString gettext(const QString& source_message)
{
    const auto catalogue = snapshot().catalogue;
    if (catalogue) {
        const QString translated = catalogue->translate(source_message.toUtf8());
        if (!translated.isNull())
            return translated;
    }
    return source_message;
}

QString locale_directory()
{
    return data_path(QStringLiteral("locale"));
}

QSet<QString> supported_codes()
{
    QSet<QString> codes;
    for (const auto& [code, name] : supported_languages())
        codes.insert(code);
    return codes;
}

QString stored_language(const QSettings& settings)
{
    const QVariant value = settings.value(LANGUAGE_SETTING_KEY, QString::fromLatin1(SYSTEM_LANGUAGE));
    const QString text = value.toString();
    // An unsupported stored code counts as the system choice and is not passed on.
    if (text == QLatin1String(SYSTEM_LANGUAGE) || supported_codes().contains(text))
        return text;
    return QString::fromLatin1(SYSTEM_LANGUAGE);
}

QString stored_language()
{
    const auto settings = open_settings_for_reading(runtime_layout());
    if (settings->status() != QSettings::NoError)
        return QString::fromLatin1(SYSTEM_LANGUAGE);
    return stored_language(*settings);
}

QString language_of_locale(const QString& locale_name)
{
    // "de_AT" gives "de"; a name without an underscore, such as "C", is taken whole, becomes "c"
    // and falls back to "en".
    const QString language = locale_name.section(QLatin1Char('_'), 0, 0).toLower();
    return supported_codes().contains(language) ? language : QString::fromLatin1(FALLBACK_LANGUAGE);
}

QString resolve_language(const QString& choice, const QString& system_locale_name)
{
    if (choice != QLatin1String(SYSTEM_LANGUAGE) && supported_codes().contains(choice))
        return choice;
    return language_of_locale(system_locale_name);
}

QString resolve_language(const QString& choice)
{
    return resolve_language(choice, QLocale::system().name());
}

QString active_language()
{
    return snapshot().code;
}

QString qt_translation_name(const std::optional<QString>& code)
{
    const QString language = code.value_or(active_language());
    // Qt names its own simplified Chinese translations zh_CN; the other codes pass unchanged.
    if (language == QStringLiteral("zh"))
        return QStringLiteral("zh_CN");
    return language;
}

QString activate(const std::optional<QString>& choice, const QString& system_locale_name,
                 const QString& catalogue_directory)
{
    // With no choice given, "system" in the settings and the locale "de_AT", this gives "de".
    const QString code = resolve_language(choice.value_or(stored_language()), system_locale_name);
    // The file is read before the lock is taken, so gettext on other threads does not wait for the
    // disk.
    auto catalogue = load_catalogue(code, catalogue_directory);
    std::lock_guard lock(active_mutex);
    active_state.code = code;
    active_state.catalogue = std::move(catalogue);
    return code;
}

QString activate(const std::optional<QString>& choice)
{
    return activate(choice, QLocale::system().name(), locale_directory());
}

} // namespace tsm
