#pragma once

#include <QString>
#include <memory>
#include <optional>

// The platform's credential store (the Secret Service here, through QtKeychain): one entry per
// credential, named by the settings key it replaces. Never a plain-text fallback: without a store
// writes fail and nothing is written anywhere.
//
// The store's jobs run on a thread of its own with an event loop, so no caller spins on D-Bus or
// an unlock prompt. Each entry's value is kept in memory after its first answer, so pool threads
// renewing or sending a token make no D-Bus round trip per request.
//
// Thread contract: every member is safe from any thread. The blocking calls (read, write, remove)
// wait for the store's thread: pool threads only; on the GUI thread they fail at once.
namespace tsm {

struct CredentialRead {
    std::optional<QString> value;  // none when the entry does not exist (or on error)
    QString error;                 // the store could not be asked
    bool ok() const { return error.isEmpty(); }
};

class CredentialStore {
public:
    // The program's store, made on first use (an application object must exist); its thread ends
    // when the application object is destroyed.
    static CredentialStore& instance();

    explicit CredentialStore(const QString& service);
    ~CredentialStore();
    CredentialStore(const CredentialStore&) = delete;
    CredentialStore& operator=(const CredentialStore&) = delete;

    CredentialRead read(const QString& key);
    // Empty when stored; otherwise why not (then the in-memory copy is unchanged).
    QString write(const QString& key, const QString& value);
    // Empty when the entry is gone (a missing one included).
    QString remove(const QString& key);
    // The GUI thread's removal: returns at once; the in-memory copy forgets the value at once.
    void remove_later(const QString& key);

    // Drops every in-memory copy, so the next reads ask the store again.
    void forget_cached();

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace tsm
