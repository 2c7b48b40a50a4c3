/*
 * Replaces whole files through a temporary sibling, and tells whether a path is held by something
 * that is not the daemon's. In sys_replaceFile the failed field steers the chain: once a step has
 * named itself there, the later steps up to the rename are skipped, apart from the close, and the
 * temporary file is removed. The replacement does not look at who holds the path, so a caller
 * writing into a shared folder has to ask sys_refusePlantedFile first.
 */
#include "util/file_replace.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "log/log.h"

namespace {

// Fills every empty member, so the replacement can call each one without a test; calling an empty
// std::function would throw.
FileReplaceOps withRealCalls(const FileReplaceOps& given) {
    FileReplaceOps ops = given;
    // mkstemp puts the chosen name into the string itself, which is how the later rename and
    // unlink know it. It creates the file with mode 0600, and the replaced file keeps that mode
    // unless prepare changes it.
    if (!ops.makeTemp) ops.makeTemp = [](std::string& tmpl) { return mkstemp(tmpl.data()); };
    if (!ops.write) ops.write = [](int fd, const char* data, size_t len) { return ::write(fd, data, len); };
    if (!ops.fsync) ops.fsync = [](int fd) { return ::fsync(fd); };
    if (!ops.close) ops.close = [](int fd) { return ::close(fd); };
    if (!ops.rename)
        ops.rename = [](const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); };
    if (!ops.syncDir)
        ops.syncDir = [](const std::string& dir) {
            int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return -1;
            int rc = ::fsync(fd);
            int saved = errno;
            ::close(fd);
            // close may overwrite errno, and the caller reports the one fsync left.
            errno = saved;
            return rc;
        };
    return ops;
}

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

FileReplaceResult sys_replaceFile(const std::string& path, const char* data, size_t len,
                                  const FileReplaceOps& given, const std::function<const char*(int fd)>& prepare) {
    FileReplaceOps ops = withRealCalls(given);
    FileReplaceResult r;
    // In the same folder as path, because rename cannot cross file systems.
    std::string tmp = path + ".XXXXXX";
    int fd = ops.makeTemp(tmp);
    if (fd < 0) {
        r.failed = "create";
        r.err = errno;
        return r;
    }
    if (prepare && (r.failed = prepare(fd)) != nullptr) r.err = errno;
    size_t done = 0;
    while (!r.failed && done < len) {
        ssize_t n = ops.write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno and would repeat forever, so it ends the loop as a full
        // disk.
        if (n <= 0) {
            r.err = n < 0 ? errno : ENOSPC;
            r.failed = "write";
            break;
        }
        // A short write is normal: if 600 of 1000 bytes go in, the next round offers the remaining
        // 400.
        done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename, or a power cut could leave the new name on an
    // incomplete file.
    if (!r.failed && ops.fsync(fd) != 0) {
        r.err = errno;
        r.failed = "sync";
    }
    // Runs after a failure too, so the descriptor is not leaked, but then the first error is the
    // one kept.
    if (ops.close(fd) != 0 && !r.failed) {
        r.err = errno;
        r.failed = "close";
    }
    if (!r.failed && ops.rename(tmp, path) != 0) {
        r.err = errno;
        r.failed = "rename";
    }
    if (r.failed) {
        unlink(tmp.c_str());
        return r;
    }
    // The rename itself must reach the disk too, or a power cut may bring the old file back.
    if (ops.syncDir(folderOf(path)) != 0) {
        r.err = errno;
        r.failed = "folder sync";
    }
    return r;
}

FileHolder sys_fileHolder(const std::string& path) {
    FileHolder h;
    struct stat st {};
    // Any lstat failure, not just a missing file, reads as nothing there.
    if (lstat(path.c_str(), &st) != 0) return h;
    h.exists = true;
    h.link = S_ISLNK(st.st_mode);
    h.folder = S_ISDIR(st.st_mode);
    h.owner = st.st_uid;
    return h;
}

bool sys_isPlanted(const FileHolder& holder, uid_t uid) { return holder.exists && (holder.link || holder.owner != uid); }

std::string sys_describeHolder(const FileHolder& holder) {
    if (!holder.exists) return "";
    std::string owner = "uid " + std::to_string(holder.owner);
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[1024];
    // An unknown uid also returns 0 but leaves found null; the text then keeps the bare number.
    if (getpwuid_r(holder.owner, &pw, buf, sizeof buf, &found) == 0 && found)
        owner = std::string(found->pw_name) + " (" + owner + ")";
    const char* kind = holder.link ? "a symbolic link" : holder.folder ? "a folder" : "a file";
    return std::string(kind) + " owned by " + owner;
}

bool sys_refusePlantedFile(const std::string& path, const char* remedy) {
    static std::mutex mu;
    static std::set<std::string> logged;
    const FileHolder h = sys_fileHolder(path);
    const bool planted = sys_isPlanted(h, geteuid());
    std::lock_guard<std::mutex> lk(mu);
    if (!planted) {
        // Forgetting the path lets a later plant at the same place be logged again.
        logged.erase(path);
        return false;
    }
    // insert reports true just for a path not yet in the set, which limits the log to one line per
    // plant while the return value stays true on each call.
    if (logged.insert(path).second)
        log_message(LogPriority::Err,
                    "%s is %s, not this daemon's: nothing is written over it, and readers should not trust it. "
                    "%s\n",
                    path.c_str(), sys_describeHolder(h).c_str(), remedy);
    return true;
}
