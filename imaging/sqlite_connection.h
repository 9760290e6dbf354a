#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <chrono>
#include <stdexcept>

struct sqlite3;
struct sqlite3_stmt;

// A thin C++ face of the sqlite3 C API: prepared statements with bound values only, errors as
// exceptions that keep SQLite's result code so callers can tell a damaged file from a busy one.
//
// Thread contract: a connection and its statements belong to whoever holds the owner's lock;
// nothing here locks.
namespace tsm {

class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const QString& message);
    int code() const { return code_; }
    int primary_code() const { return code_ & 0xff; }
    // The file is damaged or is no database at all: the only errors that justify replacing it.
    bool is_damaged_file() const;

private:
    int code_;
};

class SqliteStatement {
public:
    SqliteStatement() = default;
    SqliteStatement(sqlite3* db, sqlite3_stmt* statement)
        : db_(db)
        , statement_(statement)
    {
    }
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement();

    // Parameters count from 1, as in SQLite.
    SqliteStatement& bind(int index, qint64 value);
    SqliteStatement& bind(int index, int value) { return bind(index, static_cast<qint64>(value)); }
    SqliteStatement& bind(int index, const QString& value);
    SqliteStatement& bind(int index, const char* value) { return bind(index, QString::fromUtf8(value)); }
    SqliteStatement& bind_blob(int index, const QByteArray& value);
    SqliteStatement& bind_null(int index);
    // An invalid QVariant binds null; integers, texts and byte arrays bind as themselves.
    SqliteStatement& bind_variant(int index, const QVariant& value);

    // Runs one step: true while a row is ready, false once done.
    bool step();
    // Steps to the end, for statements that return no rows.
    void run();
    void reset();

    bool is_null(int column) const;
    qint64 int64(int column) const;
    QString text(int column) const;
    QByteArray blob(int column) const;
    // Null as an invalid QVariant, integers as qint64.
    QVariant value(int column) const;

private:
    void check(int rc) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
};

class SqliteConnection {
public:
    enum class Mode { ReadWriteCreate, ReadWrite, ReadOnly };

    SqliteConnection() = default;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;
    ~SqliteConnection();

    void open(const QString& path, Mode mode, std::chrono::milliseconds busy_wait);
    void close();
    bool is_open() const { return db_ != nullptr; }

    void exec(const char* sql);
    void exec(const QString& sql);
    SqliteStatement prepare(const QString& sql);
    bool in_transaction() const;
    bool table_exists(const QString& table);
    bool column_exists(const QString& table, const QString& column);
    sqlite3* handle() const { return db_; }

private:
    [[noreturn]] void fail(int rc, const QString& context) const;

    sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE at construction, ROLLBACK unless commit() was called: one writer at a time,
// and an error half-way leaves nothing behind.
class SqliteTransaction {
public:
    explicit SqliteTransaction(SqliteConnection& connection);
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;
    ~SqliteTransaction();
    void commit();

private:
    SqliteConnection& connection_;
    bool done_ = false;
};

} // namespace tsm
