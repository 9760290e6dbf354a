#pragma once

#include <QString>
#include <optional>

// The program's version text, "major.minor.build". A release build carries it in the generated
// _build_version.h (CMake option TSM_BUILD_VERSION); a development build composes it from the
// source root's VERSION file and git's revision count.
namespace tsm {

// The version of this program, resolved once. In a development build a missing or malformed
// VERSION file throws std::runtime_error. Thread-safe.
const QString& app_version();

// "major.minor" as read from a VERSION file's text; throws std::runtime_error naming `path`
// when it is not exactly two dot-separated groups of decimal digits.
QString parse_base_version(const QString& text, const QString& path);

// git's count of revisions reachable from HEAD in `source_root`, or no value when git cannot be
// started, fails, or prints no non-negative integer.
std::optional<int> git_revision_count(const QString& source_root, const QString& git_program = "git");

// The development version: VERSION of `source_root` plus "." plus the revision count (0 without).
QString compose_version(const QString& source_root, const QString& git_program = "git");

} // namespace tsm
