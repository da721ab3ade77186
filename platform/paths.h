#pragma once
// Where the program keeps its files.
//   Application Support: $XDG_DATA_HOME/zintar   (or DIR/data with --data-dir DIR / ZINTAR_HOME)
//   Defaults:            $XDG_CONFIG_HOME/zintar (or DIR/config)
//   Documents:           the user's XDG documents folder (or DIR/Documents)
// Folders are created 0700, files written 0600.
#include <string>
#include <string_view>

namespace zintar::paths {

// Puts everything under one folder (for tests and trials). Empty restores the default.
void setDataDir(const std::string& dir);
// Reads ZINTAR_HOME when no data dir was set.
std::string applicationSupportDirectory();  // created when missing
std::string configDirectory();              // created when missing
std::string defaultsFile();                 // configDirectory()/defaults.plist
std::string logFile();                      // applicationSupportDirectory()/zintar.log
// The user's documents: attachments are saved here and offered for attaching.
// XDG_DOCUMENTS_DIR of user-dirs.dirs, else $HOME/Documents; created when missing.
std::string documentsDirectory();

bool ensureDirectory(const std::string& path);  // mkdir -p with 0700

// Where a file written into `dir` is written first, under a temporary name: beside it,
// except in Application Support, which holds a folder for every message with attachments.
// There it is the hidden folder kStagingFolderName, so that the start-up finds what a
// stopped process left without listing Application Support whole.
inline constexpr const char* kStagingFolderName = ".partial";
std::string temporaryFolderFor(const std::string& dir);

// Writes under a temporary name (in temporaryFolderFor() the target's folder), fsyncs and
// renames into place.
bool atomicWriteFile(const std::string& path, std::string_view bytes, std::string* error = nullptr);
// Copies a regular file the same way (the copy is 0600). Without `replace` an entry
// already at `dest` is kept and the copy fails. An entry at `dest` is replaced, never
// written through: a symlink there is not followed.
bool atomicCopyFile(const std::string& source, const std::string& dest, bool replace,
                    std::string* error = nullptr);
bool readFile(const std::string& path, std::string& out, std::size_t maxBytes = SIZE_MAX);

// True when `path` lies strictly inside `dir` after resolving "." and ".." and symlinks of
// existing components.
bool isStrictlyInside(const std::string& path, const std::string& dir);

}  // namespace zintar::paths
