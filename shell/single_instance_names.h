#pragma once

#include <QString>
#include <optional>

namespace tsm {

// Where the single-instance lock and local server of this user live. Both names carry the user's
// identity and sit in a folder only the user can enter, so other users can neither take the lock
// nor read the hand-off.
struct InstanceNames {
    QString lock_path;    // QLockFile path
    QString server_name;  // QLocalServer name (a socket path on Unix)
};

inline constexpr const char* LOCK_NAME = "zarvo-single-instance";
inline constexpr const char* SERVER_NAME = "zarvo-single-instance-v1";

// The names in the user's runtime folder ($XDG_RUNTIME_DIR, else a private 0700 folder in the
// temporary folder), or no value when no folder safe for the user exists.
std::optional<InstanceNames> per_user_instance_names();

// The names inside a given folder (which the caller has made private).
InstanceNames instance_names_in(const QString& folder);

} // namespace tsm
