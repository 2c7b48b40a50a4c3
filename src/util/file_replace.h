// Replacing a whole file so that it holds either its old text or the new one, also
// across a power cut: the new text goes into a file beside it, which is synced, renamed
// over it, and the folder synced. The file is never written in place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

// The system calls a replacement goes through; tests replace some of them to inject
// failures (an empty member keeps the real call). They follow the calls: -1 (or a short
// count) with errno set on failure.
struct FileReplaceOps {
    std::function<int(std::string& tmpl)> makeTemp;  // mkstemp on a "...XXXXXX" template
    std::function<ssize_t(int fd, const char* data, size_t len)> write;
    std::function<int(int fd)> fsync;
    std::function<int(int fd)> close;
    std::function<int(const std::string& from, const std::string& to)> rename;
    std::function<int(const std::string& folder)> syncDir;  // fsync of the folder
};

// How a replacement ended: the step that failed and its errno, or none.
struct FileReplaceResult {
    // "create" (no new file beside it), "write" (a write making no progress counts as
    // ENOSPC), "sync", "close", "rename", a step prepare named, or "folder sync" (the new
    // file is in place, but the rename may not survive a power cut); nullptr: done.
    const char* failed = nullptr;
    int err = 0;
    bool ok() const { return failed == nullptr; }
};

// Replaces path with the len bytes at data. When any step before the rename fails, the
// new file is removed and path stays as it was. prepare, when given, runs on the new
// file before the text goes in (to give it the old one's owner, say) and returns the
// name of the step that failed, with errno set, or nullptr.
FileReplaceResult sys_replaceFile(const std::string& path, const char* data, size_t len,
                                  const FileReplaceOps& ops = {},
                                  const std::function<const char*(int fd)>& prepare = {});

// What holds a path, as lstat sees it (a link is not followed).
struct FileHolder {
    bool exists = false;
    bool link = false;
    bool folder = false;
    uid_t owner = 0;
};
FileHolder sys_fileHolder(const std::string& path);
// Planted: a link, or anything another user than uid owns. In a shared folder (such as
// /dev/shm) another local user can put it where the daemon writes, and readers of the
// folder would take it for the daemon's.
bool sys_isPlanted(const FileHolder& holder, uid_t uid);
// "a symbolic link owned by nobody (uid 65534)"; "" when nothing is there.
std::string sys_describeHolder(const FileHolder& holder);
// For a file the daemon is about to replace: true when what is there is planted (by the
// daemon's own effective user's measure). Each such path is logged once, at error level
// and with the remedy given, until it is gone again.
bool sys_refusePlantedFile(const std::string& path, const char* remedy);
