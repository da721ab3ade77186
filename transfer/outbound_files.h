#pragma once
// File helpers of the outbound folder. Files that another step picks up by
// name (mail files, control messages, "outbound.Mail", the batches) are first
// written under a hidden temporary name that holds none of ".eml", ".xeml" or
// ".bz2", then renamed into place, so no step ever sees half a file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zintar::outbound {

// A fresh hidden name in `dir` for a file being written (".zpart-<pid>-<n>").
std::string temporaryPath(const std::string& dir);
// Whether a name is one of those temporary names.
bool isTemporaryName(const std::string& name);

// Renames `from` to `to` (replacing it) and, with `syncFolder`, flushes the folder to the
// disk; false with errno's reason.
bool publish(const std::string& from, const std::string& to, std::string* error = nullptr,
             bool syncFolder = true);

// The names of the regular files in `dir` (no symlinks, folders or devices), sorted.
std::vector<std::string> regularFiles(const std::string& dir);

// Size of a regular file (not following a symlink); none for anything else.
std::optional<std::uint64_t> regularFileSize(const std::string& path);
bool isRegularFile(const std::string& path);
bool exists(const std::string& path);  // anything at that name, a dangling symlink included

bool removeFile(const std::string& path, std::string* error = nullptr);

// "temp<i>.eml" or "temp<i>.xeml" (i may be negative): a converted message, not a control
// message.
bool isMessageFileName(const std::string& name);

// A batch whose requests to the service could not be put back into the folder (a full
// disk) is kept under a held name until a later recovery can: "held-requests-<n>.Mail"
// for a plain batch, "held-requests-<n>.bzip2" for a compressed one. No step that builds
// or sends a batch picks such a name up (it holds no ".eml", ".xeml" or ".bz2").
bool isHeldRequestsName(const std::string& name);
// Whether a held file is a plain batch (else a compressed one).
bool isPlainHeldName(const std::string& name);
// Renames `path` to a free held name in its folder, never replacing a file; the new path,
// or none with errno's reason in `error`.
std::optional<std::string> holdForPutBack(const std::string& path, bool compressed,
                                          int* error = nullptr);

// What must outlive a crash of the batch build and of the upload, kept in the user defaults
// (written to disk at once):
// - the number of the batch being built, from the moment its number is taken until its
//   batch file is whole and "outbound.Mail" is gone (or the build was cleaned up);
// - the batches the server acknowledged whose messages have not yet been saved as sent.
inline constexpr const char* kBatchInProgressKey = "outboundBatchInProgress";
inline constexpr const char* kAcknowledgedBatchesKey = "acknowledgedOutboundBatches";

std::optional<std::int64_t> batchInProgress();
void setBatchInProgress(std::optional<std::int64_t> number);
std::vector<std::int64_t> acknowledgedBatches();
// Any thread.
void recordAcknowledgedBatch(std::int64_t number);
void forgetAcknowledgedBatch(std::int64_t number);

}  // namespace zintar::outbound
