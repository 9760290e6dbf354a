/*
 * Wraps sqlite3 handles in owning C++ objects and turns failing result codes into SqliteError. A
 * SqliteConnection opens the database and prepares statements; a SqliteStatement is bound, stepped
 * and read column by column, and needs reset() before it is bound again after stepping. Error
 * details come from the connection handle, which keeps just the latest ones, so they are fetched
 * straight after the failing call. SqliteTransaction brackets several statements and rolls back at
 * its end if commit() did not succeed.
 */
#include "imaging/sqlite_connection.h"

#include "shell/private_files.h"

#include <sqlite3.h>
#include <utility>

namespace tsm {

SqliteError::SqliteError(int code, const QString& message)
    : std::runtime_error(message.toStdString())
    , code_(code)
{
}

bool SqliteError::is_damaged_file() const
{
    // Extended codes count too: SQLITE_CORRUPT_INDEX is 779, and 779 & 0xff is 11, SQLITE_CORRUPT.
    return primary_code() == SQLITE_CORRUPT || primary_code() == SQLITE_NOTADB;
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr))
    , statement_(std::exchange(other.statement_, nullptr))
{
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(statement_);
        db_ = std::exchange(other.db_, nullptr);
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

SqliteStatement::~SqliteStatement()
{
    sqlite3_finalize(statement_);
}

void SqliteStatement::check(int rc) const
{
    if (rc != SQLITE_OK)
        throw SqliteError(sqlite3_extended_errcode(db_), QString::fromUtf8(sqlite3_errmsg(db_)));
}

SqliteStatement& SqliteStatement::bind(int index, qint64 value)
{
    check(sqlite3_bind_int64(statement_, index, value));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, const QString& value)
{
    const QByteArray utf8 = value.toUtf8();
    // utf8 dies at the return, so SQLITE_TRANSIENT has SQLite take its own copy.
    check(sqlite3_bind_text(statement_, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT));
    return *this;
}

SqliteStatement& SqliteStatement::bind_blob(int index, const QByteArray& value)
{
    // A zero-length blob must stay a blob, never null: the columns are "not null".
    check(sqlite3_bind_blob64(statement_, index, value.isEmpty() ? "" : value.constData(),
        sqlite3_uint64(value.size()), SQLITE_TRANSIENT));
    return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index)
{
    check(sqlite3_bind_null(statement_, index));
    return *this;
}

SqliteStatement& SqliteStatement::bind_variant(int index, const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return bind_null(index);
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
        return bind(index, value.toLongLong());
    case QMetaType::Double:
        check(sqlite3_bind_double(statement_, index, value.toDouble()));
        return *this;
    case QMetaType::QByteArray:
        return bind_blob(index, value.toByteArray());
    default:
        return bind(index, value.toString());
    }
}

bool SqliteStatement::step()
{
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Code and message are copied before sqlite3_reset(), since the message buffer may be
    // overwritten by the next call on the connection. The reset ends the failed run, so that the
    // statement can be used again.
    const int code = sqlite3_extended_errcode(db_);
    const QString message = QString::fromUtf8(sqlite3_errmsg(db_));
    sqlite3_reset(statement_);
    throw SqliteError(code ? code : rc, message);
}

void SqliteStatement::run()
{
    while (step()) { }
}

void SqliteStatement::reset()
{
    // A reset alone keeps the bindings; clearing them to NULL stops one round's value from
    // slipping into the next. The reset's result merely repeats the last step's error, which
    // step() has thrown already.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

bool SqliteStatement::is_null(int column) const
{
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

qint64 SqliteStatement::int64(int column) const
{
    return sqlite3_column_int64(statement_, column);
}

QString SqliteStatement::text(int column) const
{
    // The order matters: sqlite3_column_text() may convert the value, and the byte count must be
    // that of the resulting UTF-8.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    return data ? QString::fromUtf8(data, size) : QString();
}

QByteArray SqliteStatement::blob(int column) const
{
    // SQLite gives a null pointer for a zero-length blob as well, so NULL and empty both come back
    // as a null QByteArray; is_null() tells them apart.
    const void* data = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return data ? QByteArray(static_cast<const char*>(data), size) : QByteArray();
}

QVariant SqliteStatement::value(int column) const
{
    switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_NULL:
        return {};
    case SQLITE_INTEGER:
        return QVariant(qint64(int64(column)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(statement_, column));
    case SQLITE_BLOB:
        return QVariant(blob(column));
    default:
        return QVariant(text(column));
    }
}

SqliteConnection::~SqliteConnection()
{
    close();
}

void SqliteConnection::fail(int rc, const QString& context) const
{
    const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    const QString message
        = db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QString::fromUtf8(sqlite3_errstr(rc));
    throw SqliteError(
        code ? code : rc, context.isEmpty() ? message : context + QStringLiteral(": ") + message);
}

void SqliteConnection::open(const QString& path, Mode mode, std::chrono::milliseconds busy_wait)
{
    close();
    const int access = mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY
        : mode == Mode::ReadWrite             ? SQLITE_OPEN_READWRITE
                                              : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const int flags = SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_FULLMUTEX | access;
    // The databases hold the user's thumbnails, places and faces: 0600 from the first byte; the
    // log and shared-memory files SQLite adds take the database's mode.
    if (mode == Mode::ReadWriteCreate && !path.isEmpty() && path != QStringLiteral(":memory:")) {
        make_private_files({path}, true);
        make_private_files({path + QStringLiteral("-wal"), path + QStringLiteral("-shm")}, false);
    }
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails. The error is read from it
        // before close() releases it and leaves is_open() false.
        const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
        const QString message
            = db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QString::fromUtf8(sqlite3_errstr(rc));
        close();
        throw SqliteError(code, message + QStringLiteral(": ") + path);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, int(busy_wait.count()));
}

void SqliteConnection::close()
{
    if (db_) {
        // With statements not yet finalized, sqlite3_close_v2() defers the release until the last
        // of them goes, so a SqliteStatement may outlive this call.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void SqliteConnection::exec(const char* sql)
{
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const QString message = error ? QString::fromUtf8(error) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_free(error);
        const int code = sqlite3_extended_errcode(db_);
        throw SqliteError(code ? code : rc, message);
    }
}

void SqliteConnection::exec(const QString& sql)
{
    exec(sql.toUtf8().constData());
}

SqliteStatement SqliteConnection::prepare(const QString& sql)
{
    const QByteArray utf8 = sql.toUtf8();
    sqlite3_stmt* statement = nullptr;
    // Only the first statement in the text is compiled, and no tail pointer is asked for that
    // would show the rest.
    const int rc = sqlite3_prepare_v2(db_, utf8.constData(), int(utf8.size()), &statement, nullptr);
    if (rc != SQLITE_OK)
        fail(rc, QString());
    return SqliteStatement(db_, statement);
}

bool SqliteConnection::in_transaction() const
{
    return db_ && !sqlite3_get_autocommit(db_);
}

bool SqliteConnection::table_exists(const QString& table)
{
    auto statement = prepare(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?"));
    statement.bind(1, table);
    return statement.step();
}

bool SqliteConnection::column_exists(const QString& table, const QString& column)
{
    auto statement = prepare(QStringLiteral("SELECT 1 FROM pragma_table_info(?) WHERE name=?"));
    statement.bind(1, table).bind(2, column);
    return statement.step();
}

SqliteTransaction::SqliteTransaction(SqliteConnection& connection)
    : connection_(connection)
{
    // Takes the write lock now, so waiting for another writer happens here and not midway. If this
    // throws, the destructor does not run, and there is nothing to roll back.
    connection_.exec("BEGIN IMMEDIATE");
}

SqliteTransaction::~SqliteTransaction()
{
    // Some errors, such as a full disk, can make SQLite roll back by itself, and a ROLLBACK would
    // then fail. An exception must not leave the destructor, which may be running because of
    // another one.
    if (!done_ && connection_.in_transaction()) {
        try {
            connection_.exec("ROLLBACK");
        } catch (const SqliteError&) {
            // The failing statement may have rolled back already.
        }
    }
}

void SqliteTransaction::commit()
{
    connection_.exec("COMMIT");
    // Set only once COMMIT has succeeded: if it throws, say because the database is busy, the
    // transaction may still be open and the destructor rolls it back.
    done_ = true;
}

} // namespace tsm
